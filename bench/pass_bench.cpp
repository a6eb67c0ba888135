// Whole sync passes (`sync_pass`) against the local stand-in of the service on
// 127.0.0.1, each beside its floor measured in the same run:
//   - a pass with nothing to do over a folder already in sync (mirror current,
//     change feed empty): wall time and peak memory beside the bare walk of the
//     same folder, and the memory per tracked file;
//   - a first pass that sends a folder of small files to an empty service, and
//     one that fetches them into an empty folder, beside the transfer layer
//     alone moving the same files on four threads (`file_sha256` and
//     `upload_file`; `download_file`), with no planning and no state.
//
// Sizes (DRAVIK_BENCH_SIZE): full 100,000 files in sync and 10,000 files of
// 4 KiB sent and fetched; quick 20,000 and 2,000; tiny 200 and 50.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "bench_support.hpp"
#include "dravik/apply.hpp"
#include "dravik/client.hpp"
#include "dravik/engine.hpp"
#include "dravik/scanner.hpp"
#include "dravik/settings.hpp"
#include "dravik/transfers.hpp"
#include "dravik_test/stand_in.hpp"

// For profiling only: DRAVIK_BENCH_NO_FSYNC=1 turns every fsync of this
// program into a no-op, to show how much of a pass waits on the disk.
extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    static const bool skip = std::getenv("DRAVIK_BENCH_NO_FSYNC") != nullptr;
    return skip ? 0 : next(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace dravik::bench;
using dravik::test::StandIn;

const std::uint64_t kInSync = pick(200, 20000, 100000);
const std::uint64_t kSmallFiles = pick(50, 2000, 10000);
constexpr std::size_t kSmallSize = 4096;
// An hour ago: settled, so no pass holds a file back as still being written.
const std::int64_t kOldSeconds = std::time(nullptr) - 3600;

// Folders of 100 files, ten folders to a parent.
std::string relative_path(std::uint64_t i) {
    return "group " + std::to_string(i / 1000) + "/folder-" + std::to_string(i / 100) + "/file-" +
           std::to_string(i) + ".txt";
}

std::string content_of(std::uint64_t i, std::size_t size) {
    std::string content(size, '\0');
    fill_pattern(content.data(), size, static_cast<std::uint32_t>(i));
    return content;
}

void write_file(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    const struct timespec times[2] = {{kOldSeconds, 0}, {kOldSeconds, 0}};
    ::futimens(fd, times);
    ::close(fd);
}

// One synced folder with its own stand-in (key mode), state folder and engine.
class Folder {
public:
    explicit Folder(std::string_view label) : scratch_(label) {
        StandIn::Options options;
        options.data_dir = scratch_.path() / "service";
        service_ = std::make_unique<StandIn>(options);
        service_->start();
        config_.root = scratch_.path() / "Dravik";
        config_.server = service_->key_url();
        config_.account = service_->account_url();
        config_.device = "Bench Computer";
        config_.lang = "en";
        config_.when = dravik::default_when();
        config_.state_dir = scratch_.path() / "state";
        fs::create_directories(config_.root);
        if (!dravik::save_config(config_)) std::abort();
    }

    // Local files 0..n-1 (with an old time), and the same in the service when asked.
    void make_files(std::uint64_t n, std::size_t size, bool local, bool remote) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string rel = relative_path(i);
            const std::string content = content_of(i, size);
            if (local) {
                if (i % 100 == 0) fs::create_directories((root() / rel).parent_path());
                write_file(root() / rel, content);
            }
            if (remote) service_->put_file(rel, content, static_cast<double>(kOldSeconds));
        }
        if (local) age_folders();
    }

    // Folders dated an hour back too, as a folder long in use would be.
    void age_folders() {
        const struct timespec times[2] = {{kOldSeconds, 0}, {kOldSeconds, 0}};
        for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory()) ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        ::utimensat(AT_FDCWD, root().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    dravik::Result<void> open() {
        auto opened = dravik::open_engine(config_);
        if (!opened) return std::unexpected(opened.error());
        engine_.emplace(std::move(*opened));
        return {};
    }

    dravik::Result<dravik::SyncReport> pass() {
        return dravik::sync_pass(*engine_, [](std::string_view) {});
    }

    // Passes until one has nothing left to settle (at most five).
    dravik::Result<dravik::SyncReport> settle() {
        dravik::Result<dravik::SyncReport> last = pass();
        for (int i = 0; i < 4 && last && last->again; ++i) last = pass();
        return last;
    }

    dravik::ApiClient client() const { return dravik::make_api_client(config_).value(); }
    const fs::path& root() const { return config_.root; }
    const fs::path& scratch() const { return scratch_.path(); }
    StandIn& service() { return *service_; }

private:
    TempFolder scratch_;
    std::unique_ptr<StandIn> service_;
    dravik::Config config_;
    std::optional<dravik::Engine> engine_;
};

std::string text_of(const dravik::Result<dravik::SyncReport>& report) {
    if (!report) return dravik::error_text(report.error());
    std::string text = "sent " + std::to_string(report->sent) + ", fetched " + std::to_string(report->fetched) +
                       ", same " + std::to_string(report->same) + ", problems " +
                       std::to_string(report->problems.size()) + ", odd " + std::to_string(report->odd.size());
    if (!report->problems.empty()) text += " (" + report->problems.front().first + ": " + report->problems.front().second + ")";
    return text;
}

// ---- a pass with nothing to do

// The folder in sync, made once: files on both sides, then passes until settled.
Folder& in_sync() {
    static Folder* folder = [] {
        auto* f = new Folder("noop");
        f->make_files(kInSync, 16, true, true);
        if (!f->open()) std::abort();
        auto settled = f->settle();
        if (!settled || settled->again) {
            std::cerr << "the folder did not settle: " << text_of(settled) << "\n";
            std::abort();
        }
        return f;
    }();
    return *folder;
}

void count_memory(benchmark::State& state, std::uint64_t peak) {
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["bytes_per_file"] = static_cast<double>(peak) / static_cast<double>(kInSync);
    state.counters["files"] = static_cast<double>(kInSync);
}

void BM_NoopPass(benchmark::State& state) {
    auto& folder = in_sync();
    std::uint64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        folder.service().reset_counts();
        const Memory before = reset_peak();
        state.ResumeTiming();
        auto report = folder.pass();
        const Memory after = memory_now();
        if (!report || report->sent || report->fetched || report->again || !report->problems.empty()) {
            state.SkipWithError(("the pass had work: " + text_of(report)).c_str());
            break;
        }
        peak = std::max(peak, after.peak - std::min(after.peak, before.rss));
    }
    count_memory(state, peak);
    // What the last pass asked the service: a pass with a cursor reads the
    // change feed and never lists the whole account again.
    using dravik::test::Endpoint;
    state.counters["list_requests"] = static_cast<double>(folder.service().requests(Endpoint::List));
    state.counters["changes_requests"] = static_cast<double>(folder.service().requests(Endpoint::Changes));
    state.counters["folders_requests"] = static_cast<double>(folder.service().requests(Endpoint::Folders));
}

void BM_NoopFloor(benchmark::State& state) {
    auto& folder = in_sync();
    std::uint64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Memory before = reset_peak();
        state.ResumeTiming();
        // The marker is a regular file of the folder too.
        if (bare_walk(folder.root()) < kInSync) state.SkipWithError("the walk missed files");
        const Memory after = memory_now();
        peak = std::max(peak, after.peak - std::min(after.peak, before.rss));
    }
    count_memory(state, peak);
}

// ---- first passes of small files

// Runs `body(i)` for every file on four threads; the first error stops it.
template <typename Body>
std::string on_four_threads(std::uint64_t n, const Body& body) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::string error;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t i = next++; i < n && !failed; i = next++) {
                if (std::string e = body(i); !e.empty()) {
                    std::lock_guard lock(mutex);
                    failed = true;
                    error = e;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    return error;
}

void BM_FirstSend(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>("send");
        folder->make_files(kSmallFiles, kSmallSize, true, false);
        if (!folder->open()) std::abort();
        state.ResumeTiming();
        auto report = folder->pass();
        if (!report || report->sent != kSmallFiles) {
            state.SkipWithError(("not everything was sent: " + text_of(report)).c_str());
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(kSmallFiles);
}

void BM_SendFloor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>("send-floor");
        folder->make_files(kSmallFiles, kSmallSize, true, false);
        const dravik::ApiClient client = folder->client();
        state.ResumeTiming();
        const std::string error = on_four_threads(kSmallFiles, [&](std::uint64_t i) -> std::string {
            const std::string rel = relative_path(i);
            const fs::path path = folder->root() / rel;
            auto sha = dravik::file_sha256(path);
            if (!sha) return "hash failed";
            auto sent = dravik::upload_file(client, rel, path, static_cast<double>(kOldSeconds), kSmallSize, *sha,
                                            std::nullopt);
            if (!sent || !std::holds_alternative<dravik::Uploaded>(*sent)) return "upload failed";
            return "";
        });
        if (!error.empty()) state.SkipWithError(error.c_str());
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(kSmallFiles);
}

void BM_FirstFetch(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>("fetch");
        folder->make_files(kSmallFiles, kSmallSize, false, true);
        if (!folder->open()) std::abort();
        state.ResumeTiming();
        auto report = folder->pass();
        if (!report || report->fetched != kSmallFiles) {
            state.SkipWithError(("not everything was fetched: " + text_of(report)).c_str());
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(kSmallFiles);
}

void BM_FetchFloor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>("fetch-floor");
        folder->make_files(kSmallFiles, kSmallSize, false, true);
        const dravik::ApiClient client = folder->client();
        std::vector<dravik::test::StandInFile> files = folder->service().files(false);
        for (std::uint64_t i = 0; i < kSmallFiles; i += 100) {
            fs::create_directories((folder->root() / relative_path(i)).parent_path());
        }
        state.ResumeTiming();
        const std::string error = on_four_threads(files.size(), [&](std::uint64_t i) -> std::string {
            const auto& file = files[i];
            auto done = dravik::download_file(client, file.id, folder->root() / file.path, file.sha, file.size);
            return done && *done ? "" : "download failed";
        });
        if (!error.empty()) state.SkipWithError(error.c_str());
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(kSmallFiles);
}

const benchmark::IterationCount kPasses = repeats(3);
const benchmark::IterationCount kFirstPasses = repeats(2);

BENCHMARK(BM_NoopFloor)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_NoopPass)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_SendFloor)->Unit(benchmark::kMillisecond)->Iterations(kFirstPasses);
BENCHMARK(BM_FirstSend)->Unit(benchmark::kMillisecond)->Iterations(kFirstPasses);
BENCHMARK(BM_FetchFloor)->Unit(benchmark::kMillisecond)->Iterations(kFirstPasses);
BENCHMARK(BM_FirstFetch)->Unit(benchmark::kMillisecond)->Iterations(kFirstPasses);

}  // namespace

int main(int argc, char** argv) {
    const std::string in_sync = std::to_string(kInSync);
    const std::string small = std::to_string(kSmallFiles);
    return run_with_table(
        argc, argv,
        {{"pass with nothing to do, " + in_sync + " files", "BM_NoopPass", "BM_NoopFloor", "bare walk", "files"},
         {"  its peak memory", "BM_NoopPass", "BM_NoopFloor", "bare walk", "", true},
         {"first pass sending " + small + " x 4 KiB", "BM_FirstSend", "BM_SendFloor", "4 x upload_file", "files"},
         {"first pass fetching " + small + " x 4 KiB", "BM_FirstFetch", "BM_FetchFloor", "4 x download_file",
          "files"}},
        [](const TableReporter& reporter) {
            const auto* run = reporter.find("BM_NoopPass");
            if (!run || run->error_occurred) return std::string();
            return "  memory per tracked file                     " +
                   human_bytes(TableReporter::counter(*run, "bytes_per_file")) + "\n";
        });
}
