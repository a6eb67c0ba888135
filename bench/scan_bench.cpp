// The scan of a large folder beside its floor measured in the same rounds: the
// bare walk, one listing per folder and one metadata read per entry, nothing kept.
//
// Sizes (DRAVIK_BENCH_SIZE): full 100,000 files in 1,000 folders; quick 20,000; tiny 200.
#include "bench_support.hpp"
#include "dravik/local/scanner.hpp"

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

void BM_Scan(benchmark::State& state) {
    const dravik::Rules rules;
    tree();  // made before the clock runs
    run_rounds(state, rounds(5, 7),
               {{"scan.walk",
                 [] -> Outcome {
                     const Stopwatch clock;
                     const std::size_t n = bare_walk(tree().root());
                     const double seconds = clock.seconds();
                     if (n != tree().files()) return std::unexpected("the walk missed files");
                     return Sample{seconds};
                 }},
                {"scan.scan_tree", [&] -> Outcome {
                     const Stopwatch clock;
                     auto scan = dravik::scan_tree(tree().root(), rules);
                     const double seconds = clock.seconds();
                     if (!scan || scan->files.size() != tree().files()) return std::unexpected("the scan missed files");
                     return Sample{seconds};
                 }}});
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return run_with_table(argc, argv, [] {
        const double files = static_cast<double>(pick(200, 20000, 100000));
        Row scan;
        scan.order = 500;
        scan.figure = "scan alone, " + grouped(files) + " files (scan_tree)";
        scan.dravik = time_cell("scan.scan_tree", files, "files");
        scan.floor = time_cell("scan.walk", files, "files");
        scan.floor_label = "bare walk";
        scan.goal = "at most 1.3x";
        scan.met = ratio_at_most(1.3);
        return std::vector<Row>{scan};
    });
}
