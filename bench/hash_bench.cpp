// Hashing a gigabyte in files of mixed sizes (`file_sha256`) beside its floor
// measured in the same rounds: `sha256sum` over the same files, and the bare read
// of them with no hashing at all.
//
// Sizes (DRAVIK_BENCH_SIZE): full 1 GiB; quick 256 MiB; tiny 8 MiB. A quarter of
// the bytes each in files of 4, 16 and 64 KiB; of 1 MiB; of 16 MiB; of 64 MiB
// (at most a quarter of the whole).
#include "bench_support.hpp"
#include "dravik/local/scanner.hpp"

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

// The bytes read per run.
double bytes() { return static_cast<double>(files().bytes()); }

void BM_Hash(benchmark::State& state) {
    files();  // made before the clock runs
    const fs::path sums = files().scratch() / "sums";
    const auto buffer = std::make_unique<char[]>(1 << 20);
    run_rounds(state, rounds(3, 5),
               {{"hash.sha256sum",
                 [&] -> Outcome {
                     auto sample = process_sample({"xargs", "-0", "-a", files().list().string(), "sha256sum", "--"},
                                                  output_to(sums));
                     // Both must hash the same bytes for the comparison to mean anything.
                     std::string first;
                     std::ifstream(sums) >> first;
                     if (sample && first != dravik::file_sha256(files().paths().front()).value_or("")) {
                         return std::unexpected("sha256sum and file_sha256 disagree");
                     }
                     return sample;
                 }},
                {"hash.read",
                 [&] -> Outcome {
                     const Stopwatch clock;
                     for (const auto& path : files().paths()) {
                         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                         while (::read(fd, buffer.get(), 1 << 20) > 0) {}
                         ::close(fd);
                     }
                     return Sample{clock.seconds()};
                 }},
                {"hash.file_sha256", [&] -> Outcome {
                     const Stopwatch clock;
                     for (const auto& path : files().paths()) {
                         auto sha = dravik::file_sha256(path);
                         if (!sha) return std::unexpected("file_sha256 failed");
                         benchmark::DoNotOptimize(sha);
                     }
                     return Sample{clock.seconds()};
                 }}});
}

BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return run_with_table(argc, argv, [] {
        const std::string size = human_bytes(bytes());
        Row hash;
        hash.order = 910;
        hash.figure = "hash " + size + " mixed sizes (file_sha256)";
        hash.dravik = time_cell("hash.file_sha256", bytes(), "bytes");
        hash.floor = time_cell("hash.sha256sum", bytes(), "bytes");
        hash.floor_label = "sha256sum";
        hash.goal = "keep it ahead (0.29x; at most 0.35x)";
        hash.met = ratio_at_most(0.35);
        Row read;
        read.order = 911;
        read.figure = "  hashing beside reading the same bytes";
        read.dravik = hash.dravik;
        read.floor = time_cell("hash.read", bytes(), "bytes");
        read.floor_label = "bare read";
        return std::vector<Row>{hash, read};
    });
}
