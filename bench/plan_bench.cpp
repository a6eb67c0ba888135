// Planning a pass over a large folder in which nothing changed, beside its
// floor measured in the same run: the scan alone. Planning an unchanged folder
// must read no file's content, so it should cost little more than the scan
// plus reading `base` and the mirror.
//
// DRAVIK_BENCH_FILES sets the number of files (default 100000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "dravik/engine/engine.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/local/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravik;

// A synced folder made once for the whole run: folders of 100 files, every
// file agreed in `base` and present in the mirror. The agreed hashes are not
// the files' own: a planner that read an unchanged file would plan a step.
class Folder {
public:
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "dravik-plan-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        top_ = tmpl;
        const char* env = std::getenv("DRAVIK_BENCH_FILES");
        files_ = env ? std::strtoul(env, nullptr, 10) : 100000;

        Config config;
        config.root = top_ / "Dravik";
        config.server = "http://127.0.0.1:9/k/bench";
        config.account = "http://127.0.0.1:9/account";
        config.device = "Bench";
        config.lang = "en";
        config.when = default_when();
        config.state_dir = top_ / "state";
        if (!save_config(config)) std::abort();
        fs::create_directories(config.root);

        auto opened = open_engine(config);
        if (!opened) std::abort();
        engine_.emplace(std::move(*opened));
        if (!check_folder_identity(*engine_)) std::abort();

        const std::string sha(64, '0');
        auto transaction = Transaction::begin(engine_->db);
        if (!transaction) std::abort();
        for (std::size_t i = 0; i < files_; ++i) {
            const std::string rel = "folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
            const fs::path abs = config.root / rel;
            if (i % 100 == 0) fs::create_directories(abs.parent_path());
            std::ofstream(abs) << i;
            const auto stat = file_size_mtime(abs);
            if (!stat) std::abort();
            const std::string id = "id-" + std::to_string(i);
            if (!base_upsert(engine_->db, BaseRow{rel, id, sha, static_cast<std::int64_t>(stat->size), stat->mtime}))
                std::abort();
            if (!remote_upsert(engine_->db, RemoteRow{id, rel, static_cast<std::int64_t>(stat->size), 1.0e9, sha}))
                std::abort();
        }
        if (!transaction->commit()) std::abort();
    }
    ~Folder() {
        engine_.reset();
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    Engine& engine() { return *engine_; }
    std::size_t files() const { return files_; }

private:
    fs::path top_;
    std::size_t files_ = 0;
    std::optional<Engine> engine_;
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_ScanFloor(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        auto scan = scan_tree(f.engine().config.root, {});
        if (!scan || scan->files.size() != f.files()) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(scan);
    }
    state.counters["files"] = static_cast<double>(f.files());
}

void BM_PlanUnchangedFolder(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        auto plan = plan_folder(f.engine());
        if (!plan || !plan->actions.empty() || plan->same != f.files()) state.SkipWithError("unexpected plan");
        benchmark::DoNotOptimize(plan);
    }
    state.counters["files"] = static_cast<double>(f.files());
}

}  // namespace

BENCHMARK(BM_ScanFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanUnchangedFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
