// The scan of a large folder beside its floor measured in the same run: the
// bare walk, one listing per folder and one metadata read per entry, nothing kept.
//
// Sizes (DRAVIK_BENCH_SIZE): full 100,000 files in 1,000 folders; quick 20,000; tiny 200.
#include "bench_support.hpp"
#include "dravik/scanner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravik::bench;

// A tree made once for the whole run and removed at its end: folders of 100
// files, ten folders to a parent, a third of the names with an accent.
class Tree {
public:
    Tree() : folder_("scan"), files_(pick(200, 20000, 100000)) {
        for (std::size_t i = 0; i < files_; ++i) {
            const fs::path dir =
                folder_.path() / ("group " + std::to_string(i / 1000)) / ("folder-" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(dir);
            const std::string name = "file-" + std::to_string(i) + (i % 3 == 0 ? "-caf\xC3\xA9.txt" : ".dat");
            std::ofstream(dir / name) << i;
        }
    }
    const fs::path& root() const { return folder_.path(); }
    std::size_t files() const { return files_; }

private:
    TempFolder folder_;
    std::size_t files_ = 0;
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_ScanFloor(benchmark::State& state) {
    tree();  // made before the clock runs
    for (auto _ : state) {
        const std::size_t n = bare_walk(tree().root());
        if (n != tree().files()) state.SkipWithError("the walk missed files");
        benchmark::DoNotOptimize(n);
    }
    state.counters["files"] = static_cast<double>(tree().files());
}

void BM_ScanTree(benchmark::State& state) {
    const dravik::Rules rules;
    tree();
    for (auto _ : state) {
        auto scan = dravik::scan_tree(tree().root(), rules);
        if (!scan || scan->files.size() != tree().files()) state.SkipWithError("the scan missed files");
        benchmark::DoNotOptimize(scan);
    }
    state.counters["files"] = static_cast<double>(tree().files());
}

BENCHMARK(BM_ScanFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string files = std::to_string(pick(200, 20000, 100000));
    return run_with_table(argc, argv,
                          {{"scan " + files + " files (scan_tree)", "BM_ScanTree", "BM_ScanFloor", "bare walk",
                            "files"}});
}
