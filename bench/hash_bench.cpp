// Hashing a gigabyte in files of mixed sizes (`file_sha256`) beside its floor
// measured in the same run: `sha256sum` over the same files, and the bare read
// of them with no hashing at all.
//
// Sizes (DRAVIK_BENCH_SIZE): full 1 GiB; quick 256 MiB; tiny 8 MiB. A quarter of
// the bytes each in files of 4, 16 and 64 KiB; of 1 MiB; of 16 MiB; of 64 MiB
// (at most a quarter of the whole).
#include "bench_support.hpp"
#include "dravik/scanner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravik::bench;

class Files {
public:
    Files() : folder_("hash") {
        const std::uint64_t total = pick(8u << 20, 256u << 20, 1u << 30);
        const std::uint64_t quarter = total / 4;
        const std::vector<std::vector<std::uint64_t>> bands = {
            {4u << 10, 16u << 10, 64u << 10}, {1u << 20}, {16u << 20}, {64u << 20}};
        std::uint32_t seed = 0;
        for (const auto& sizes : bands) {
            std::uint64_t made = 0;
            for (std::size_t k = 0; made < quarter; ++k) {
                const std::uint64_t size = std::min(sizes[k % sizes.size()], quarter - made);
                const fs::path dir = folder_.path() / ("folder-" + std::to_string(paths_.size() / 500));
                if (paths_.size() % 500 == 0) fs::create_directories(dir);
                paths_.push_back(dir / ("file-" + std::to_string(paths_.size()) + ".bin"));
                write_pattern_file(paths_.back(), size, ++seed);
                made += size;
            }
            bytes_ += made;
        }
        list_ = folder_.path() / "list";
        std::ofstream list(list_, std::ios::binary);
        for (const auto& p : paths_) list << p.string() << '\0';
    }
    const std::vector<fs::path>& paths() const { return paths_; }
    const fs::path& list() const { return list_; }
    const fs::path& scratch() const { return folder_.path(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    TempFolder folder_;
    std::vector<fs::path> paths_;
    fs::path list_;
    std::uint64_t bytes_ = 0;
};

Files& files() {
    static Files f;
    return f;
}

void count(benchmark::State& state) {
    state.counters["bytes"] = static_cast<double>(files().bytes());
    state.counters["files"] = static_cast<double>(files().paths().size());
}

void BM_HashFiles(benchmark::State& state) {
    files();  // made before the clock runs
    for (auto _ : state) {
        for (const auto& path : files().paths()) {
            auto sha = dravik::file_sha256(path);
            if (!sha) state.SkipWithError("file_sha256 failed");
            benchmark::DoNotOptimize(sha);
        }
    }
    count(state);
}

void BM_HashFloor(benchmark::State& state) {
    const fs::path sums = files().scratch() / "sums";
    for (auto _ : state) {
        if (run_program({"xargs", "-0", "-a", files().list().string(), "sha256sum", "--"}, sums) != 0) {
            state.SkipWithError("sha256sum failed");
        }
    }
    // Both must have hashed the same bytes for the comparison to mean anything.
    std::string first;
    std::ifstream(sums) >> first;
    if (first != dravik::file_sha256(files().paths().front()).value_or("")) {
        state.SkipWithError("sha256sum and file_sha256 disagree");
    }
    count(state);
}

void BM_ReadFloor(benchmark::State& state) {
    const auto buffer = std::make_unique<char[]>(1 << 20);
    files();
    for (auto _ : state) {
        for (const auto& path : files().paths()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            while (::read(fd, buffer.get(), 1 << 20) > 0) {
            }
            ::close(fd);
        }
    }
    count(state);
}

BENCHMARK(BM_HashFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string size = human_bytes(static_cast<double>(pick(8u << 20, 256u << 20, 1u << 30)));
    return run_with_table(argc, argv,
                          {{"hash " + size + " mixed sizes (file_sha256)", "BM_HashFiles", "BM_HashFloor",
                            "sha256sum", "bytes"},
                           {"hash " + size + " beside reading it", "BM_HashFiles", "BM_ReadFloor", "bare read",
                            "bytes"}});
}
