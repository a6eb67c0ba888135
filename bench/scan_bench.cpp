// The scan of a large folder and the hashing of a large file, each beside its
// floor measured in the same run: the bare walk (one listing per folder, one
// metadata read per file, nothing kept) and the bare read of the file.
//
// DRAVIK_BENCH_FILES sets the number of files (default 100000).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dravik/scanner.hpp"

namespace {

namespace fs = std::filesystem;

// A tree made once for the whole run and removed at its end: folders of 100
// files, ten folders to a parent, a third of the names with an accent.
class Tree {
public:
    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "dravik-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        const char* env = std::getenv("DRAVIK_BENCH_FILES");
        files_ = env ? std::strtoul(env, nullptr, 10) : 100000;
        for (std::size_t i = 0; i < files_; ++i) {
            const fs::path dir = root_ / ("group " + std::to_string(i / 1000)) / ("folder-" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(dir);
            const std::string name = "file-" + std::to_string(i) + (i % 3 == 0 ? "-caf\xC3\xA9.txt" : ".dat");
            std::ofstream(dir / name) << i;
        }
        big_ = root_ / "big.bin";
        std::ofstream out(big_, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int k = 0; k < 64; ++k) out << block;
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    const fs::path& big() const { return big_; }
    std::size_t files() const { return files_; }

private:
    fs::path root_;
    fs::path big_;
    std::size_t files_ = 0;
};

Tree& tree() {
    static Tree t;
    return t;
}

std::size_t bare_walk(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) return 0;
    std::size_t files = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
            const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) files += bare_walk(fd);
        } else if (e->d_type == DT_REG) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++files;
        }
    }
    ::closedir(dir);
    return files;
}

void BM_ScanFloor(benchmark::State& state) {
    tree();  // made before the clock runs
    for (auto _ : state) {
        const std::size_t n = bare_walk(::open(tree().root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        benchmark::DoNotOptimize(n);
    }
    state.counters["files"] = static_cast<double>(tree().files());
}

void BM_ScanTree(benchmark::State& state) {
    const dravik::Rules rules;
    tree();
    for (auto _ : state) {
        auto scan = dravik::scan_tree(tree().root(), rules);
        if (!scan || scan->files.size() != tree().files() + 1) state.SkipWithError("scan missed files");
        benchmark::DoNotOptimize(scan);
    }
    state.counters["files"] = static_cast<double>(tree().files());
}

void BM_ReadFloor(benchmark::State& state) {
    const auto buffer = std::make_unique<char[]>(1 << 20);
    tree();
    for (auto _ : state) {
        const int fd = ::open(tree().big().c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buffer.get(), 1 << 20) > 0) {
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}

void BM_FileSha256(benchmark::State& state) {
    tree();
    for (auto _ : state) benchmark::DoNotOptimize(dravik::file_sha256(tree().big()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}

BENCHMARK(BM_ScanFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
