// Whole sync passes (`sync_pass`) against the local stand-in of the service on
// 127.0.0.1, each beside its floor and, where Debian has one, a peer doing the
// same work, measured in the same interleaved rounds:
//   - a pass with nothing to do over a folder already in sync (mirror current,
//     change feed empty), in a fresh process that opens the engine and in a
//     process that already ran passes, beside `find -printf '%s %T@'` over the
//     same folder; peers: a `unison` run with nothing to do against a local
//     replica of the folder, and `rclone sync --dry-run` to that replica;
//   - a later pass that sends one changed file, beside the pass with nothing
//     to do;
//   - its peak memory per tracked file (the growth of this process during the
//     pass; the peers' and the fresh process's whole peak);
//   - its time per file from small folders to large ones, beside the bare walk;
//   - a first pass that sends a folder of small files to an empty service, and
//     one that fetches them into an empty folder (each file flushed before its
//     row), beside the transfer layer alone moving the same files on four
//     threads (`file_sha256` and `upload_file`; `download_file`), with no
//     planning and no state; peer of the fetch: `rclone copy` from
//     `rclone serve http` of the same files (which flushes nothing);
//   - the pass that applies folders moved in the service (5,000 files), beside
//     the pass that fetched the same files and the pass that sends the same
//     rename made here;
//   - the first pass over files already on both sides, with no state yet,
//     beside a walk and the hash of every file; at full size over a large
//     folder too, where the cost per file shows rather than the pass's fixed
//     costs.
//
// The tree is of short English names, or like a person's with
// DRAVIK_BENCH_TREE=realistic (`realistic_path`).
//
// Sizes (DRAVIK_BENCH_SIZE): full 100,000 files in sync, 10,000 to 300,000 for
// the time per file, 10,000 files of 4 KiB sent and fetched and 5,000 moved;
// quick 20,000, 2,000 to 20,000, 2,000 and 1,000; tiny 200, 50 to 200, 50 and 50.
// The first adoption takes the size of the files sent and fetched, or
// DRAVIK_BENCH_ADOPT files (to measure or profile it at a larger size); at
// full size it is measured over 100,000 files as well.
//
// `pass_bench --pass-once STATE_DIR` is the fresh process: it opens the engine
// of that state folder, runs one pass and fails unless the pass had nothing to do.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "bench_support.hpp"
#include "dravik/engine/apply.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/transfers.hpp"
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

// DRAVIK_BENCH_IN_SYNC gives another size for the folder in sync (scripts/bench --million).
const std::uint64_t kInSync = [] {
    const char* files = std::getenv("DRAVIK_BENCH_IN_SYNC");
    return files && *files ? std::stoull(files) : pick(200, 20000, 100000);
}();
const std::uint64_t kSmallFiles = pick(50, 2000, 10000);
// DRAVIK_BENCH_ADOPT gives another size for the first adoption (to profile it at scale).
const std::uint64_t kAdoptFiles = [] {
    const char* files = std::getenv("DRAVIK_BENCH_ADOPT");
    return files && *files ? std::stoull(files) : kSmallFiles;
}();
// The first adoption over a large folder, at full size only: beside the one
// above (unless that is the same size), under keys of its own.
constexpr std::uint64_t kLargeAdoption = 100000;
const std::vector<std::uint64_t> kAdoptions = [] {
    std::vector<std::uint64_t> sizes = {kAdoptFiles};
    if (size_mode() == Size::Full && kAdoptFiles != kLargeAdoption) sizes.push_back(kLargeAdoption);
    return sizes;
}();
constexpr std::size_t kSmallSize = 4096;
// An hour ago: settled, so no pass holds a file back as still being written.
const std::int64_t kOldSeconds = std::time(nullptr) - 3600;

// Folders of 100 files: ten folders to a parent with short English names, or
// the realistic tree (DRAVIK_BENCH_TREE).
std::string relative_path(std::uint64_t i) {
    if (tree_mode() == Tree::Realistic) return realistic_path(i);
    return "group " + std::to_string(i / 1000) + "/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) +
           ".txt";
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

    void close() { engine_.reset(); }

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
    const fs::path& state_dir() const { return config_.state_dir; }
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
    if (!report->problems.empty())
        text += " (" + report->problems.front().first + ": " + report->problems.front().second + ")";
    return text;
}

// ---- a pass with nothing to do

// `n` files in sync: on both sides, then passes until settled.
std::unique_ptr<Folder> settled_folder(std::uint64_t n) {
    auto f = std::make_unique<Folder>("noop");
    f->make_files(n, 16, true, true);
    if (!f->open()) std::abort();
    auto settled = f->settle();
    if (!settled || settled->again) {
        std::cerr << "the folder did not settle: " << text_of(settled) << "\n";
        std::abort();
    }
    return f;
}

// The folder in sync, made once and removed at the end of main.
std::unique_ptr<Folder> in_sync_folder;

Folder& in_sync() {
    if (!in_sync_folder) in_sync_folder = settled_folder(kInSync);
    return *in_sync_folder;
}

bool had_work(const dravik::Result<dravik::SyncReport>& report) {
    return !report || report->sent || report->fetched || report->again || !report->problems.empty();
}

// The child of the fresh-process figure (see the top of this file).
int pass_once(const fs::path& state_dir) {
    auto config = dravik::load_config(state_dir);
    if (!config) {
        std::cerr << dravik::error_text(config.error()) << "\n";
        return 1;
    }
    auto engine = dravik::open_engine(*config);
    if (!engine) {
        std::cerr << dravik::error_text(engine.error()) << "\n";
        return 1;
    }
    auto report = dravik::sync_pass(*engine, [](std::string_view) {});
    if (had_work(report)) {
        std::cerr << "the pass had work: " << text_of(report) << "\n";
        return 1;
    }
    return 0;
}

fs::path self_program;

// One in-process pass with nothing to do: its time and how much this process grew.
Outcome noop_pass(Folder& folder) {
    const Memory before = reset_peak();
    const Stopwatch clock;
    auto report = folder.pass();
    const double seconds = clock.seconds();
    const Memory after = memory_now();
    if (had_work(report)) return std::unexpected("the pass had work: " + text_of(report));
    return Sample{seconds, static_cast<double>(after.peak - std::min(after.peak, before.rss))};
}

Outcome bare_walk_sample(const Folder& folder, std::uint64_t files) {
    const Stopwatch clock;
    // The marker is a regular file of the folder too.
    const std::size_t found = bare_walk(folder.root());
    const double seconds = clock.seconds();
    if (found < files) return std::unexpected("the walk missed files");
    return Sample{seconds};
}

Outcome find_sample(const Folder& folder) {
    return process_sample({"find", folder.root().string(), "-printf", "%s %T@\n"});
}

// The peers' own copy of the folder and their state beside it, made once:
// a replica of the folder made with `cp -a` (times kept) and, when unison is
// installed, its first run, which records both sides as agreed.
struct Replica {
    fs::path replica, unison_home, rclone_config, out, err;
    std::string failed;  // why the peers cannot run
};

const Replica& replica_of(const Folder& folder) {
    static Replica r = [&] {
        Replica made;
        made.replica = folder.scratch() / "replica";
        made.unison_home = folder.scratch() / "unison";
        made.rclone_config = folder.scratch() / "rclone.conf";
        made.out = folder.scratch() / "peer.out";
        made.err = folder.scratch() / "peer.err";
        fs::create_directories(made.unison_home);
        std::ofstream(made.rclone_config).flush();
        if (run_program({"cp", "-a", folder.root().string(), made.replica.string()}) != 0) {
            made.failed = "the replica could not be made";
        }
        return made;
    }();
    return r;
}

ProcessOptions unison_options(const Replica& r) {
    ProcessOptions options = output_to(r.out, r.err);
    options.env = {"UNISON=" + r.unison_home.string(), "HOME=" + r.unison_home.string()};
    return options;
}

Outcome unison_noop(const Folder& folder) {
    const Replica& r = replica_of(folder);
    if (!r.failed.empty()) return std::unexpected(r.failed);
    static const bool agreed = [&] {
        return run_process({"unison", folder.root().string(), r.replica.string(), "-batch"}, unison_options(r))
                   .status == 0;
    }();
    if (!agreed) return std::unexpected("its first run failed: " + tail_of(r.err));
    auto sample = process_sample({"unison", folder.root().string(), r.replica.string(), "-batch"}, unison_options(r));
    // It says so on its standard error.
    if (sample && tail_of(r.err, 2000).find("Nothing to do") == std::string::npos) {
        return std::unexpected("it found work: " + tail_of(r.err));
    }
    return sample;
}

Outcome rclone_dry_run(const Folder& folder) {
    const Replica& r = replica_of(folder);
    if (!r.failed.empty()) return std::unexpected(r.failed);
    return process_sample({"rclone", "--config", r.rclone_config.string(), "sync", "--dry-run", folder.root().string(),
                           r.replica.string()},
                          output_to(r.out, r.err));
}

// Fresh processes, one after another in each round: find, a whole dravik
// process that opens the engine and runs one pass, unison, rclone. The
// engine of this process is closed meanwhile (one engine per folder).
void BM_NoopFresh(benchmark::State& state) {
    auto& folder = in_sync();
    folder.close();
    const fs::path err = folder.scratch() / "pass-once.err";
    run_rounds(state, rounds(5, 7),
               {{"noop.find", [&] { return find_sample(folder); }},
                {"noop.fresh",
                 [&] {
                     return process_sample({self_program.string(), "--pass-once", folder.state_dir().string()},
                                           output_to(std::nullopt, err));
                 }},
                peer("noop.unison", "unison", [&] { return unison_noop(folder); }),
                peer("noop.rclone", "rclone", [&] { return rclone_dry_run(folder); })});
    if (!folder.open()) state.SkipWithError("the engine did not open again");
}

std::optional<std::string> requests_per_pass;

// A pass after one file of 2 KiB changed here: it sends that file. Each round
// changes it again (another content, another old time).
Outcome one_change_pass(Folder& folder, int round) {
    const std::string rel = relative_path(kInSync / 2);
    write_file(folder.root() / rel, content_of(static_cast<std::uint64_t>(round) + kInSync, 2048));
    const struct timespec times[2] = {{kOldSeconds + round + 1, 0}, {kOldSeconds + round + 1, 0}};
    ::utimensat(AT_FDCWD, (folder.root() / rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    const Stopwatch clock;
    auto report = folder.pass();
    const double seconds = clock.seconds();
    if (!report || report->sent != 1 || report->fetched || report->again || !report->problems.empty())
        return std::unexpected("the pass did not send the one file: " + text_of(report));
    return Sample{seconds};
}

// Later passes in a process that already ran one, beside find and the bare
// walk in this process.
void BM_NoopPass(benchmark::State& state) {
    auto& folder = in_sync();
    if (had_work(folder.pass())) {
        state.SkipWithError("the first pass had work");
        return;
    }
    // What the passes with nothing to do asked the service: a pass with a
    // cursor reads the change feed and never lists the whole account again.
    using dravik::test::Endpoint;
    std::map<Endpoint, std::size_t> asked;
    const auto counted = [&] {
        folder.service().reset_counts();
        auto sample = noop_pass(folder);
        for (const Endpoint e : {Endpoint::Changes, Endpoint::List, Endpoint::Folders})
            asked[e] += folder.service().requests(e);
        return sample;
    };
    int round = 0;
    run_rounds(state, rounds(5, 7),
               {{"noop.later.find", [&] { return find_sample(folder); }},
                {"noop.walk", [&] { return bare_walk_sample(folder, kInSync); }},
                {"noop.later", counted},
                {"noop.one", [&] { return one_change_pass(folder, round++); }}});
    const double passes = static_cast<double>(std::max<std::size_t>(1, measurements()["noop.later"].seconds.size()));
    auto per_pass = [&](Endpoint e) { return fixed(static_cast<double>(asked[e]) / passes, 1); };
    requests_per_pass = per_pass(Endpoint::Changes) + " change-feed requests, " + per_pass(Endpoint::List) +
                        " listings, " + per_pass(Endpoint::Folders) + " folder lists";
}

// The time per file of a pass with nothing to do at each size, beside the walk.
const std::vector<std::uint64_t> kScale = size_mode() == Size::Full
                                              ? std::vector<std::uint64_t>{10000, 30000, 100000, 300000}
                                          : size_mode() == Size::Quick ? std::vector<std::uint64_t>{2000, 6000, 20000}
                                                                       : std::vector<std::uint64_t>{50, 200};

std::string scale_key(std::uint64_t n, std::string_view what) {
    return "scale." + std::to_string(n) + "." + std::string(what);
}

void BM_NoopScale(benchmark::State& state, std::uint64_t n) {
    std::unique_ptr<Folder> own;
    if (n != kInSync) own = settled_folder(n);
    Folder& folder = own ? *own : in_sync();
    if (had_work(folder.pass())) {
        state.SkipWithError("the first pass had work");
        return;
    }
    run_rounds(state, rounds(3, 5),
               {{scale_key(n, "walk"), [&] { return bare_walk_sample(folder, n); }},
                {scale_key(n, "pass"), [&] { return noop_pass(folder); }}});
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
    threads.reserve(4);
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

// The files of a first send, on this side only.
std::unique_ptr<Folder> files_to_send() {
    auto folder = std::make_unique<Folder>("send");
    folder->make_files(kSmallFiles, kSmallSize, true, false);
    return folder;
}

// The files of a first fetch, in the service only, and an empty folder.
std::unique_ptr<Folder> files_to_fetch(std::uint64_t n = kSmallFiles) {
    auto folder = std::make_unique<Folder>("fetch");
    folder->make_files(n, kSmallSize, false, true);
    return folder;
}

Outcome first_send() {
    auto folder = files_to_send();
    if (!folder->open()) return std::unexpected("the engine did not open");
    const Stopwatch clock;
    auto report = folder->pass();
    const double seconds = clock.seconds();
    if (!report || report->sent != kSmallFiles) return std::unexpected("not everything was sent: " + text_of(report));
    return Sample{seconds};
}

Outcome send_floor() {
    auto folder = files_to_send();
    const dravik::ApiClient client = folder->client();
    const Stopwatch clock;
    const std::string error = on_four_threads(kSmallFiles, [&](std::uint64_t i) -> std::string {
        const std::string rel = relative_path(i);
        const fs::path path = folder->root() / rel;
        auto sha = dravik::file_sha256(path);
        if (!sha) return "hash failed";
        auto sent =
            dravik::upload_file(client, rel, path, static_cast<double>(kOldSeconds), kSmallSize, *sha, std::nullopt);
        if (!sent || !std::holds_alternative<dravik::Uploaded>(*sent)) return "upload failed";
        return "";
    });
    const double seconds = clock.seconds();
    if (!error.empty()) return std::unexpected(error);
    return Sample{seconds};
}

void BM_FirstSend(benchmark::State& state) {
    run_rounds(state, rounds(3, 3), {{"send.floor", send_floor}, {"send.dravik", first_send}});
}

// One timed pass that is to fetch `n` files.
Outcome timed_fetches(Folder& folder, std::uint64_t n) {
    const Stopwatch clock;
    auto report = folder.pass();
    const double seconds = clock.seconds();
    if (!report || report->fetched != n) {
        return std::unexpected("not everything was fetched: " + text_of(report));
    }
    return Sample{seconds};
}

Outcome first_fetch(std::uint64_t n = kSmallFiles) {
    auto folder = files_to_fetch(n);
    if (!folder->open()) return std::unexpected("the engine did not open");
    return timed_fetches(*folder, n);
}

Outcome fetch_floor() {
    auto folder = files_to_fetch();
    const dravik::ApiClient client = folder->client();
    std::vector<dravik::test::StandInFile> files = folder->service().files(false);
    for (std::uint64_t i = 0; i < kSmallFiles; i += 100) {
        fs::create_directories((folder->root() / relative_path(i)).parent_path());
    }
    const Stopwatch clock;
    const std::string error = on_four_threads(files.size(), [&](std::uint64_t i) -> std::string {
        const auto& file = files[i];
        auto done = dravik::download_file(client, file.id, folder->root() / file.path, file.sha, file.size);
        return done && *done == dravik::Downloaded::Done ? "" : "download failed";
    });
    const double seconds = clock.seconds();
    if (!error.empty()) return std::unexpected(error);
    return Sample{seconds};
}

// The same files in sync on both sides, then changed by another computer:
// the pass that fetches them puts each in the place of the file here.
Outcome replacing_fetch() {
    auto folder = std::make_unique<Folder>("replace");
    folder->make_files(kSmallFiles, kSmallSize, true, true);
    if (!folder->open()) return std::unexpected("the engine did not open");
    if (auto settled = folder->settle(); !settled || settled->again)
        return std::unexpected("the files did not settle: " + text_of(settled));
    for (std::uint64_t i = 0; i < kSmallFiles; ++i) {
        folder->service().put_file(relative_path(i), content_of(i + kSmallFiles, kSmallSize),
                                   static_cast<double>(kOldSeconds + 60));
    }
    return timed_fetches(*folder, kSmallFiles);
}

// The same files served by `rclone serve http` on 127.0.0.1, for `rclone copy`
// to fetch: made once, and the server stopped at the end of the run.
class RcloneServer {
public:
    RcloneServer() : folder_("rclone") {
        config_ = folder_.path() / "rclone.conf";
        std::ofstream(config_).flush();
        const fs::path served = folder_.path() / "served";
        for (std::uint64_t i = 0; i < kSmallFiles; ++i) {
            const fs::path path = served / relative_path(i);
            if (i % 100 == 0) fs::create_directories(path.parent_path());
            write_file(path, content_of(i, kSmallSize));
        }
        server_ =
            std::make_unique<Background>(std::vector<std::string>{"rclone", "--config", config_.string(), "serve",
                                                                  "http", served.string(), "--addr", "127.0.0.1:0"},
                                         output_to(std::nullopt, folder_.path() / "serve.err"));
        if (auto port = server_->listening_port()) url_ = "http://127.0.0.1:" + std::to_string(*port) + "/";
    }

    Outcome copy(int round) const {
        if (url_.empty())
            return std::unexpected("rclone serve http did not start: " + tail_of(folder_.path() / "serve.err"));
        const fs::path into = folder_.path() / ("copy-" + std::to_string(round));
        auto sample = process_sample(
            {"rclone", "--config", config_.string(), "copy", ":http:", into.string(), "--http-url", url_},
            output_to(std::nullopt, folder_.path() / "copy.err"));
        const std::size_t copied = bare_walk(into);
        std::error_code ec;
        fs::remove_all(into, ec);
        if (sample && copied != kSmallFiles) {
            return std::unexpected("it copied " + std::to_string(copied) + " files");
        }
        return sample;
    }

private:
    TempFolder folder_;
    fs::path config_;
    std::unique_ptr<Background> server_;
    std::string url_;
};

void BM_FirstFetch(benchmark::State& state) {
    std::unique_ptr<RcloneServer> rclone;
    if (find_program("rclone")) rclone = std::make_unique<RcloneServer>();
    int round = 0;
    run_rounds(state, rounds(3, 3),
               {{"fetch.floor", fetch_floor},
                {"fetch.dravik", [] { return first_fetch(); }},
                {"fetch.replace", replacing_fetch},
                peer("fetch.rclone", "rclone", [&] { return rclone->copy(round++); })});
}

// ---- a folder moved in the service, and the same rename made here

const std::uint64_t kMoveFiles = pick(50, 1000, 5000);

// The top folders of the tree go into a folder "moved".
std::string moved_path(std::uint64_t i) { return "moved/" + relative_path(i); }

// The files in sync on both sides, the engine open.
dravik::Result<std::unique_ptr<Folder>> folder_to_move() {
    auto folder = std::make_unique<Folder>("move");
    folder->make_files(kMoveFiles, kSmallSize, true, true);
    if (auto opened = folder->open(); !opened) return std::unexpected(opened.error());
    auto settled = folder->settle();
    if (!settled) return std::unexpected(settled.error());
    return folder;
}

Outcome timed_moves(Folder& folder) {
    const Stopwatch clock;
    auto report = folder.pass();
    const double seconds = clock.seconds();
    if (!report || report->moved != kMoveFiles || report->sent || report->fetched) {
        return std::unexpected("moved " + std::to_string(report ? report->moved : 0) + ": " + text_of(report));
    }
    return Sample{seconds};
}

// Another computer moved the folders: the pass that moves them here.
Outcome move_here() {
    auto folder = folder_to_move();
    if (!folder) return std::unexpected(dravik::error_text(folder.error()));
    for (std::uint64_t i = 0; i < kMoveFiles; ++i) {
        if (!(*folder)->service().move_file(relative_path(i), moved_path(i))) return std::unexpected("no move");
    }
    return timed_moves(**folder);
}

// The same folders renamed here: the pass that sends the moves.
Outcome move_there() {
    auto folder = folder_to_move();
    if (!folder) return std::unexpected(dravik::error_text(folder.error()));
    const fs::path root = (*folder)->root();
    std::vector<fs::path> tops;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory() && !entry.path().filename().string().starts_with(".dravik"))
            tops.push_back(entry.path());
    }
    fs::create_directories(root / "moved");
    for (const fs::path& top : tops) fs::rename(top, root / "moved" / top.filename());
    (*folder)->age_folders();
    return timed_moves(**folder);
}

void BM_ServiceMove(benchmark::State& state) {
    run_rounds(
        state, rounds(3, 3),
        {{"move.fetch", [] { return first_fetch(kMoveFiles); }}, {"move.here", move_here}, {"move.there", move_there}});
}

// ---- the first pass over files that are already on both sides

// The first adoption's figure `what` ("dravik" or "floor") at `n` files: the
// size asked for first goes under the short keys (adopt.dravik), a further one
// with its size in the key (adopt.100000.dravik).
std::string adopt_key(std::uint64_t n, std::string_view what) {
    if (n == kAdoptions.front()) return "adopt." + std::string(what);
    return "adopt." + std::to_string(n) + "." + std::string(what);
}

Outcome first_adoption(std::uint64_t n) {
    auto folder = std::make_unique<Folder>("adopt");
    folder->make_files(n, kSmallSize, true, true);
    if (!folder->open()) return std::unexpected("the engine did not open");
    const Memory before = reset_peak();
    const Stopwatch clock;
    auto report = folder->pass();
    const double seconds = clock.seconds();
    const Memory after = memory_now();
    if (!report || report->same != n || report->sent || report->fetched)
        return std::unexpected("not every file was adopted: " + text_of(report));
    return Sample{seconds, static_cast<double>(after.peak - std::min(after.peak, before.rss))};
}

// A walk of the same files and the hash of every one, on one thread.
Outcome adoption_floor(std::uint64_t n) {
    auto folder = std::make_unique<Folder>("adopt");
    folder->make_files(n, kSmallSize, true, false);
    const Stopwatch clock;
    if (bare_walk(folder->root()) < n) return std::unexpected("the walk missed files");
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!dravik::file_sha256(folder->root() / relative_path(i))) return std::unexpected("hash failed");
    }
    return Sample{clock.seconds()};
}

void BM_FirstAdoption(benchmark::State& state, std::uint64_t n) {
    run_rounds(state, rounds(3, 3),
               {{adopt_key(n, "floor"), [n] { return adoption_floor(n); }},
                {adopt_key(n, "dravik"), [n] { return first_adoption(n); }}});
}

BENCHMARK(BM_NoopFresh)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoopPass)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstSend)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstFetch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ServiceMove)->Unit(benchmark::kMillisecond)->Iterations(1);

// The rows of the pass with nothing to do.
std::vector<Row> noop_rows() {
    const double files = static_cast<double>(kInSync);
    const std::string unison_label = "unison, no-op run";
    const std::string rclone_label = "rclone sync --dry-run";
    std::vector<Row> rows;

    Row fresh;
    fresh.order = 100;
    fresh.figure = "pass with nothing to do, " + grouped(files) + " files, fresh process";
    fresh.dravik = time_cell("noop.fresh", files, "files");
    fresh.floor = time_cell("noop.find", files, "files");
    fresh.floor_label = "find -printf";
    fresh.peers = {{unison_label, time_cell("noop.unison", files, "files")},
                   {rclone_label, time_cell("noop.rclone", files, "files")}};
    fresh.goal = "at most 2x";
    fresh.met = ratio_at_most(2);
    fresh.details = {
        "the whole process: start, open the engine, one pass; unison and rclone compare the folder "
        "with a local replica of it"};
    rows.push_back(fresh);

    Row later;
    later.order = 200;
    later.figure = "  the same, a later pass in the same process";
    later.dravik = time_cell("noop.later", files, "files");
    later.floor = time_cell("noop.later.find", files, "files");
    later.floor_label = "find -printf";
    later.goal = "at most 1.5x";
    later.met = ratio_at_most(1.5);
    if (requests_per_pass) later.details = {"each pass asked the service: " + *requests_per_pass};
    rows.push_back(later);

    Row one;
    one.order = 205;
    one.figure = "  a pass that sends one changed 2 KiB file";
    one.dravik = time_cell("noop.one", files, "files");
    one.floor = later.dravik;
    one.floor_label = "the pass with nothing to do";
    one.goal = "at most 1.1x";
    one.met = ratio_at_most(1.1);
    rows.push_back(one);

    Row walk;
    walk.order = 210;
    walk.figure = "  that pass beside the walk in this process";
    walk.dravik = later.dravik;
    walk.floor = time_cell("noop.walk", files, "files");
    walk.floor_label = "bare walk";
    rows.push_back(walk);

    Row memory;
    memory.order = 300;
    memory.figure = "  peak memory of that pass, per tracked file";
    memory.dravik = memory_per_file_cell("noop.later", files);
    memory.floor = memory_per_file_cell("noop.find", files);
    memory.floor_label = "find -printf, whole";
    memory.peers = {{unison_label, memory_per_file_cell("noop.unison", files)},
                    {rclone_label, memory_per_file_cell("noop.rclone", files)}};
    memory.goal = "at most 400 B";
    memory.met = value_at_most(400);
    memory.details = {"dravik: what the process grows by during the pass; find and the peers: their whole peak"};
    rows.push_back(memory);

    Row whole;
    whole.order = 310;
    whole.figure = "  the whole fresh process, per tracked file";
    whole.dravik = memory_per_file_cell("noop.fresh", files);
    whole.floor = memory.floor;
    whole.floor_label = memory.floor_label;
    rows.push_back(whole);

    // Time per file from the smallest folder to the largest.
    Row scale;
    scale.order = 400;
    scale.figure = "  time per file of that pass, " + grouped(static_cast<double>(kScale.front())) + " to " +
                   grouped(static_cast<double>(kScale.back())) + " files";
    auto per_file = [](std::uint64_t n, std::string_view what) -> std::optional<double> {
        const Measured* m = measured(scale_key(n, what));
        if (!m || !m->ok()) return std::nullopt;
        return m->median_seconds() / static_cast<double>(n);
    };
    auto growth_cell = [&](std::string_view what) -> Cell {
        const auto first = per_file(kScale.front(), what);
        const auto last = per_file(kScale.back(), what);
        const Measured* m = measured(scale_key(kScale.back(), what));
        if (!first || !last) return {std::nullopt, m && !m->word.empty() ? m->word : "not measured"};
        const double growth = *last / *first;
        return {growth, human_time(*first) + " -> " + human_time(*last) + " (" + fixed(growth, 2) + "x)"};
    };
    scale.dravik = growth_cell("pass");
    scale.floor = growth_cell("walk");
    scale.floor_label = "bare walk";
    scale.goal = "flat (grows at most 1.2x the walk's growth)";
    scale.met = ratio_at_most(1.2);
    for (const std::uint64_t n : kScale) {
        const auto pass = per_file(n, "pass");
        const auto walk = per_file(n, "walk");
        if (!pass || !walk) continue;
        const Measured* m = measured(scale_key(n, "pass"));
        const double peak = m->median_peak();
        scale.details.push_back(grouped(static_cast<double>(n)) + " files: pass " + human_time(m->median_seconds()) +
                                ", " + human_time(*pass) + " per file (" + fixed(*pass / *walk, 2) + "x the walk's " +
                                human_time(*walk) + "), peak " + human_bytes(peak) + ", " +
                                human_bytes(peak / static_cast<double>(n)) + " per file");
    }
    rows.push_back(scale);
    return rows;
}

std::vector<Row> first_pass_rows() {
    const double files = static_cast<double>(kSmallFiles);
    std::vector<Row> rows;

    Row fetch;
    fetch.order = 800;
    fetch.figure = "first fetch of " + grouped(files) + " x 4 KiB, each flushed";
    fetch.dravik = time_cell("fetch.dravik", files, "files");
    fetch.floor = time_cell("fetch.floor", files, "files");
    fetch.floor_label = "4 x download_file";
    fetch.peers = {{"rclone copy from rclone serve http", time_cell("fetch.rclone", files, "files")}};
    fetch.details = {"rclone flushes nothing; dravik flushes each file and its folder before the file's row"};
    fetch.goal = "faster than rclone, flushes kept";
    fetch.met = faster_than_peer(0);
    rows.push_back(fetch);

    Row replace;
    replace.order = 810;
    replace.figure = "  the same files changed in the service, each replacing the file here";
    replace.dravik = time_cell("fetch.replace", files, "files");
    replace.floor = fetch.dravik;
    replace.floor_label = "the first fetch";
    replace.details = {"each replaced file is swapped in, checked and the swap noted in the state database"};
    replace.goal = "at most 1.3x";
    replace.met = ratio_at_most(1.3);
    rows.push_back(replace);

    Row send;
    send.order = 900;
    send.figure = "first send of " + grouped(files) + " x 4 KiB";
    send.dravik = time_cell("send.dravik", files, "files");
    send.floor = time_cell("send.floor", files, "files");
    send.floor_label = "4 x upload_file";
    send.goal = "keep it at 3,300 files/s (at least 3,000)";
    // A rate of files is only comparable at the size it was quoted at.
    send.met = [files](const Row& row) -> std::optional<bool> {
        if (!row.dravik.value || size_mode() != Size::Full) return std::nullopt;
        return files / *row.dravik.value >= 3000;
    };
    rows.push_back(send);

    const double moved = static_cast<double>(kMoveFiles);
    Row here;
    here.order = 1000;
    here.figure = "folders of " + grouped(moved) + " x 4 KiB moved in the service";
    here.dravik = time_cell("move.here", moved, "files");
    here.floor = time_cell("move.fetch", moved, "files");
    here.floor_label = "first fetch of the same files";
    here.goal = "under 0.1x";
    here.met = ratio_at_most(0.1);
    here.details = {"the pass that moves them here, beside the pass that fetched them"};
    rows.push_back(here);

    Row there;
    there.order = 1010;
    there.figure = "  beside the same rename made here";
    there.dravik = here.dravik;
    there.floor = time_cell("move.there", moved, "files");
    there.floor_label = "the pass that sends the moves";
    there.goal = "at most 1.2x";
    there.met = ratio_at_most(1.2);
    rows.push_back(there);

    for (std::size_t i = 0; i < kAdoptions.size(); ++i) {
        const std::uint64_t n = kAdoptions[i];
        const double adopted = static_cast<double>(n);
        Row adopt;
        adopt.order = 1100 + 20 * static_cast<int>(i);
        adopt.figure = "first pass over " + grouped(adopted) + " x 4 KiB the service holds";
        adopt.dravik = time_cell(adopt_key(n, "dravik"), adopted, "files");
        adopt.floor = time_cell(adopt_key(n, "floor"), adopted, "files");
        adopt.floor_label = "walk + file_sha256, one thread";
        adopt.goal = "at most 1.2x";
        adopt.met = ratio_at_most(1.2);
        adopt.details = {"no state yet: every file is hashed and found the same as the service's"};
        rows.push_back(adopt);

        Row adopt_memory;
        adopt_memory.order = adopt.order + 10;
        adopt_memory.figure = "  its peak memory per file";
        adopt_memory.dravik = memory_per_file_cell(adopt_key(n, "dravik"), adopted);
        adopt_memory.goal = "at most 400 B";
        adopt_memory.met = value_at_most(400);
        rows.push_back(adopt_memory);
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--pass-once") return pass_once(argv[2]);
    self_program = fs::read_symlink("/proc/self/exe");
    for (const std::uint64_t n : kScale) {
        benchmark::RegisterBenchmark(("BM_NoopScale/" + std::to_string(n)).c_str(), BM_NoopScale, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    for (const std::uint64_t n : kAdoptions) {
        benchmark::RegisterBenchmark(("BM_FirstAdoption/" + std::to_string(n)).c_str(), BM_FirstAdoption, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    const int status = run_with_table(argc, argv, [] {
        std::vector<Row> rows = noop_rows();
        for (auto& row : first_pass_rows()) rows.push_back(std::move(row));
        return rows;
    });
    in_sync_folder.reset();
    return status;
}
