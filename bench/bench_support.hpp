// What every benchmark program shares: the data-set sizes (full, quick or tiny,
// from DRAVIK_BENCH_SIZE), a temporary folder removed at the end, programs run
// and measured as child processes, rounds that run dravik, its floor and its
// peers one after the other so each sees the same load, and the table that
// prints each figure beside its floor and peers with the goal it is held to.
//
// This machine is shared and its load swings: a figure is the median of
// several interleaved rounds, and it is read as a ratio to its floor measured
// in the same rounds rather than as a raw time.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dravik::bench {

namespace fs = std::filesystem;

// "full" (the sizes the figures are quoted at), "quick" (for development) or
// "tiny" (the smoke run of the test suite). Full when unset.
enum class Size { Tiny, Quick, Full };

inline Size size_mode() {
    const char* env = std::getenv("DRAVIK_BENCH_SIZE");
    const std::string_view mode = env ? env : "full";
    if (mode == "tiny") return Size::Tiny;
    if (mode == "quick") return Size::Quick;
    return Size::Full;
}

inline std::uint64_t pick(std::uint64_t tiny, std::uint64_t quick, std::uint64_t full) {
    switch (size_mode()) {
        case Size::Tiny:
            return tiny;
        case Size::Quick:
            return quick;
        case Size::Full:
            break;
    }
    return full;
}

// The tree the programs that make one build (DRAVIK_BENCH_TREE): "ascii",
// short English names (the default), or "realistic", a tree like a person's
// (see `realistic_path`).
enum class Tree { Ascii, Realistic };

inline Tree tree_mode() {
    const char* env = std::getenv("DRAVIK_BENCH_TREE");
    return env && std::string_view(env) == "realistic" ? Tree::Realistic : Tree::Ascii;
}

// Folders of 100 files in a tree two to five folders deep, whose names mix
// Spanish, Korean, Japanese and English (one folder in fourteen has English
// names only), 72 bytes a path on average and 93% of the paths with a
// letter beyond ASCII, as in a person's folder.
namespace detail {
constexpr std::array<const char*, 12> kTop = {"Documentos", "사진",        "写真",      "Música",
                                              "프로젝트",   "資料",        "Proyectos", "회의록",
                                              "会議メモ",   "Fotografías", "Work",      "家族の記録"};
constexpr std::array<const char*, 16> kMiddle = {"Presupuesto año",  "가족 여행",   "旅行の記録",    "Reunión semanal",
                                                 "보고서 초안",      "請求書",      "Canción nueva", "계약서",
                                                 "プロジェクト資料", "Información", "음악 모음",     "設計図",
                                                 "Diseño gráfico",   "notes",       "사진 보관함",   "打ち合わせ"};
constexpr std::array<const char*, 16> kLeaf = {"borrador", "최종본", "下書き", "versión", "사본",  "メモ",
                                               "niños",    "정리",   "写し",   "señales", "final", "일정표",
                                               "一覧",     "año",    "backup", "レポート"};
constexpr std::array<const char*, 8> kExt = {".txt", ".jpg", ".pdf", ".docx", ".md", ".png", ".xlsx", ".mp3"};

inline std::string folder_of(std::uint64_t f) {
    const std::uint64_t depth = 2 + f % 4;
    // One folder in fourteen has plain English names only.
    if (f % 14 == 0) return "Work/Projects " + std::to_string(2000 + f % 25) + "/shared notes " + std::to_string(f);
    std::string path = kTop[(f / 7) % kTop.size()];
    for (std::uint64_t level = 1; level < depth; ++level) {
        const std::uint64_t pick = (f / (3 * level + 1)) % kMiddle.size();
        path += "/";
        path += kMiddle[(pick + level) % kMiddle.size()];
        if (level == depth - 1) {
            path += " " + std::to_string(f);
        } else if (level % 2 == 1) {
            path += " " + std::to_string(2010 + (f + level) % 15);
        }
    }
    return path;
}
}  // namespace detail

inline std::string realistic_path(std::uint64_t i) {
    const std::uint64_t f = i / 100;
    const std::string leaf = f % 14 == 0 ? "report draft" : detail::kLeaf[i % detail::kLeaf.size()];
    return detail::folder_of(f) + "/" + leaf + " " + std::to_string(i) + detail::kExt[(i / 3) % detail::kExt.size()];
}

// How many interleaved rounds give a figure: one in the smoke run.
inline int rounds(int quick, int full) { return static_cast<int>(pick(1, quick, full)); }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(std::string_view label) {
        std::string pattern = (fs::temp_directory_path() / ("dravik-bench-" + std::string(label) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Bytes that do not compress and differ from file to file.
inline void fill_pattern(char* out, std::size_t size, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
}

inline void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(std::min<std::uint64_t>(size, 1u << 20));
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        fill_pattern(block.data(), n, seed + static_cast<std::uint32_t>(done >> 20));
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        std::exit(1);
    }
}

// ---- profiling --------------------------------------------------------------

// With DRAVIK_BENCH_PROFILE naming a contender (a figure's key, such as
// "noop.later") and DRAVIK_BENCH_PERF_CTL / DRAVIK_BENCH_PERF_ACK naming the
// control fifos of `perf record --control fifo:CTL,ACK -D -1`, perf records only
// while that contender's timed part runs (scripts/bench --profile does this).
namespace detail {
inline std::string& current_contender() {
    static std::string key;
    return key;
}

inline void perf_command(const char* command) {
    static const int ctl = [] {
        const char* path = std::getenv("DRAVIK_BENCH_PERF_CTL");
        return path ? ::open(path, O_WRONLY | O_CLOEXEC) : -1;
    }();
    static const int ack = [] {
        const char* path = std::getenv("DRAVIK_BENCH_PERF_ACK");
        return path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    }();
    if (ctl < 0) return;
    const std::string line = std::string(command) + "\n";
    if (::write(ctl, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    char answer[16];
    if (ack >= 0) (void)::read(ack, answer, sizeof answer);
}
}  // namespace detail

// Records the profile while it lives, when its contender is the one asked for.
class ProfileWindow {
public:
    ProfileWindow() {
        const char* wanted = std::getenv("DRAVIK_BENCH_PROFILE");
        on_ = wanted && detail::current_contender() == wanted;
        if (on_) detail::perf_command("enable");
    }
    ProfileWindow(const ProfileWindow&) = delete;
    ProfileWindow& operator=(const ProfileWindow&) = delete;
    ~ProfileWindow() {
        if (on_) detail::perf_command("disable");
    }

private:
    bool on_ = false;
};

// ---- time -------------------------------------------------------------------

// Times what a contender measures (and opens the profile's window over it).
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    ProfileWindow window_;
    std::chrono::steady_clock::time_point start_;
};

// ---- child processes --------------------------------------------------------

// The program's full path when it is on the PATH.
inline std::optional<fs::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The word shown in place of a peer's figure when the peer is not installed.
inline std::string not_installed(std::string_view program) {
    return "not installed (scripts/deps --bench installs " + std::string(program) + ")";
}

struct ProcessOptions {
    std::vector<std::string> env;  // NAME=value entries added to (or replacing those of) this process's
    std::optional<fs::path> out;   // standard output; /dev/null when not given
    std::optional<fs::path> err;   // standard error; /dev/null when not given
};

inline ProcessOptions output_to(std::optional<fs::path> out, std::optional<fs::path> err = std::nullopt) {
    ProcessOptions options;
    options.out = std::move(out);
    options.err = std::move(err);
    return options;
}

// How a child process ended: its exit status (-1 when it did not exit
// normally or could not start), its wall time and its peak resident memory.
struct ProcessRun {
    int status = -1;
    double seconds = 0;
    std::uint64_t peak_bytes = 0;
};

namespace detail {
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return std::string_view(x).substr(0, x.find('=')) == name;
        });
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

inline pid_t spawn(std::vector<std::string> argv, const ProcessOptions& options) {
    std::vector<std::string> env = environment_with(options.env);
    auto args = pointers(argv);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.out ? options.out->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.err ? options.err->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}
}  // namespace detail

// Runs a program (no shell), waits for it and measures it, through the small
// program dravik-bench-measure, so that the child's peak memory is its own
// and not this (large) process's.
inline ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    static int calls = 0;
    const fs::path result = fs::temp_directory_path() /
                            ("dravik-bench-measure-" + std::to_string(::getpid()) + "-" + std::to_string(++calls));
    std::vector<std::string> measured_argv = {DRAVIK_BENCH_MEASURE, result.string()};
    measured_argv.insert(measured_argv.end(), argv.begin(), argv.end());
    ProcessRun run;
    const pid_t pid = detail::spawn(measured_argv, options);
    if (pid < 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    std::ifstream in(result);
    long long peak = 0;
    if (!(in >> run.status >> run.seconds >> peak)) run.status = -1;
    run.peak_bytes = static_cast<std::uint64_t>(std::max(0LL, peak));
    std::error_code ec;
    fs::remove(result, ec);
    return run;
}

// Runs a program (no shell) and waits for it; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv, const std::optional<fs::path>& out = std::nullopt) {
    return run_process(argv, output_to(out)).status;
}

// A program that runs beside the benchmark (a server) until this is destroyed.
class Background {
public:
    Background(const std::vector<std::string>& argv, const ProcessOptions& options)
        : pid_(detail::spawn(argv, options)) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    pid_t pid() const { return pid_; }

    // The TCP port the program listens on at 127.0.0.1, once it does (found
    // through its own sockets, so the system chooses a free port for it).
    std::optional<int> listening_port(std::chrono::seconds patience = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (auto port = find_port()) return port;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    std::optional<int> find_port() const {
        std::vector<std::string> sockets;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
        }
        // Rows of /proc/net/tcp: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;
            if (std::find(sockets.begin(), sockets.end(), inode) == sockets.end()) continue;
            return static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
        }
        return std::nullopt;
    }

    pid_t pid_;
};

// The last lines of a file a child wrote, for an error message.
inline std::string tail_of(const fs::path& file, std::size_t max = 300) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.size() > max) text = "..." + text.substr(text.size() - max);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// ---- walks ------------------------------------------------------------------

// The floor of every pass over a folder: one listing per folder and one
// metadata read per entry, without following links; nothing is kept. Counts
// the regular files.
inline std::size_t bare_walk_at(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    std::size_t files = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) files += bare_walk_at(fd);
        } else if (S_ISREG(st.st_mode)) {
            ++files;
        }
    }
    ::closedir(dir);
    return files;
}

inline std::size_t bare_walk(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : bare_walk_at(fd);
}

// ---- memory -----------------------------------------------------------------

// Resident and peak resident memory of this process in bytes (Linux).
struct Memory {
    std::uint64_t rss = 0;
    std::uint64_t peak = 0;
};

inline Memory memory_now() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        auto value = [&] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024; };
        if (line.rfind("VmRSS:", 0) == 0) m.rss = value();
        if (line.rfind("VmHWM:", 0) == 0) m.peak = value();
    }
    return m;
}

// Gives freed memory back and starts a new peak at the present size, so the
// next reading of `peak` is the peak of what runs from here on.
inline Memory reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return memory_now();
}

// ---- rounds -----------------------------------------------------------------

// One run of one contender: its wall time and, where it was measured, its
// peak memory (of a child process, or the growth of this one).
struct Sample {
    double seconds = 0;
    double peak_bytes = 0;
};
// A sample, or why there is none.
using Outcome = std::expected<Sample, std::string>;

struct Contender {
    Contender(std::string key, std::function<Outcome()> run, bool peer = false, std::string missing = {})
        : key(std::move(key)), run(std::move(run)), peer(peer), missing(std::move(missing)) {}

    std::string key;               // where its figure is kept (`measured`)
    std::function<Outcome()> run;  // untimed set-up inside is fine: it times itself
    bool peer = false;             // a peer's failure is shown in the table; dravik's stops the benchmark
    std::string missing;           // when set, it is not run and this word stands for its figure
};

// A peer: a program that may not be installed.
inline Contender peer(std::string key, std::string_view program, std::function<Outcome()> run) {
    const bool installed = find_program(program).has_value();
    return Contender(std::move(key), std::move(run), true, installed ? "" : not_installed(program));
}

// Every sample of one contender.
struct Measured {
    std::vector<double> seconds;
    std::vector<double> peaks;
    std::string word;  // why there is no figure: not installed, or how it failed

    bool ok() const { return word.empty() && !seconds.empty(); }
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    }
    double median_seconds() const { return median(seconds); }
    double median_peak() const { return median(peaks); }
};

inline std::map<std::string, Measured>& measurements() {
    static std::map<std::string, Measured> all;
    return all;
}

inline const Measured* measured(const std::string& key) {
    auto it = measurements().find(key);
    return it == measurements().end() ? nullptr : &it->second;
}

// Runs every contender once per round, in the given order, for `count`
// rounds, so the load of the machine falls on all of them alike. Figures are
// the medians. A failure of dravik's (or of a floor) stops the benchmark with
// its error; a peer's is kept as its word.
inline void run_rounds(benchmark::State& state, int count, const std::vector<Contender>& contenders) {
    for (const auto& c : contenders) {
        measurements()[c.key] = Measured{};
        if (!c.missing.empty()) measurements()[c.key].word = c.missing;
    }
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            for (const auto& c : contenders) {
                Measured& m = measurements()[c.key];
                if (!m.word.empty()) continue;
                detail::current_contender() = c.key;
                Outcome outcome = c.run();
                detail::current_contender().clear();
                if (!outcome) {
                    m.word = "failed: " + outcome.error();
                    if (!c.peer) {
                        state.SkipWithError((c.key + ": " + outcome.error()).c_str());
                        return;
                    }
                    continue;
                }
                m.seconds.push_back(outcome->seconds);
                if (outcome->peak_bytes > 0) m.peaks.push_back(outcome->peak_bytes);
            }
        }
    }
    for (const auto& c : contenders) {
        const Measured& m = measurements()[c.key];
        if (m.ok()) state.counters[c.key] = m.median_seconds();
    }
}

// A child process as a contender's sample: a failure unless it exits 0.
inline Outcome process_sample(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    const ProcessRun run = [&] {
        const ProfileWindow window;
        return run_process(argv, options);
    }();
    if (run.status != 0) {
        std::string why = run.status < 0 ? "did not run to its end" : "exit status " + std::to_string(run.status);
        if (options.err) why += ": " + tail_of(*options.err);
        return std::unexpected(why);
    }
    return Sample{run.seconds, static_cast<double>(run.peak_bytes)};
}

// ---- the table --------------------------------------------------------------

inline std::string fixed(double value, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

// 12345.6 -> "12,346"
inline std::string grouped(double value) {
    const std::string digits = std::to_string(std::llabs(std::llround(value)));
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

inline std::string human_time(double seconds) {
    if (seconds >= 1) return fixed(seconds, 2) + " s";
    if (seconds >= 1e-3) return fixed(seconds * 1e3, 1) + " ms";
    if (seconds >= 1e-6) return fixed(seconds * 1e6, 1) + " us";
    return fixed(seconds * 1e9, 0) + " ns";
}

inline std::string human_bytes(double bytes) {
    if (bytes >= 1024.0 * 1024 * 1024) return fixed(bytes / (1024.0 * 1024 * 1024), 2) + " GiB";
    if (bytes >= 1024.0 * 1024) return fixed(bytes / (1024.0 * 1024), 1) + " MiB";
    if (bytes >= 1024.0) return fixed(bytes / 1024.0, 1) + " KiB";
    return fixed(bytes, 0) + " B";
}

// One value of a row: the number compared (seconds or bytes), and how it reads.
// Without a value, `text` says why there is none.
struct Cell {
    std::optional<double> value;
    std::string text;
};

// The median time of a contender; with `amount` (what one run moves, in
// `unit`: "files" or "bytes") its rate too.
inline Cell time_cell(const std::string& key, double amount = 0, std::string_view unit = {}) {
    const Measured* m = measured(key);
    if (!m) return {std::nullopt, "not measured"};
    if (!m->ok()) return {std::nullopt, m->word.empty() ? "not measured" : m->word};
    const double s = m->median_seconds();
    std::string text = human_time(s);
    if (amount > 0 && s > 0) {
        text += unit == "bytes" ? " (" + human_bytes(amount / s) + "/s)"
                                : " (" + grouped(amount / s) + " " + std::string(unit) + "/s)";
    }
    return {s, text};
}

// The median peak memory of a contender over `files` tracked files.
inline Cell memory_per_file_cell(const std::string& key, double files) {
    const Measured* m = measured(key);
    if (!m) return {std::nullopt, "not measured"};
    if (!m->ok() || m->peaks.empty()) return {std::nullopt, m->word.empty() ? "not measured" : m->word};
    const double peak = m->median_peak();
    return {peak / files, human_bytes(peak / files) + " (" + human_bytes(peak) + ")"};
}

struct PeerLine {
    std::string label;
    Cell cell;
};

// One row of the table: dravik's figure, its floor, the peers doing the same
// work, the ratio of each to the floor, and the goal with whether it is met.
struct Row {
    int order = 0;  // its place in scripts/bench's one table
    std::string figure;
    Cell dravik;
    Cell floor;
    std::string floor_label;
    std::vector<PeerLine> peers;
    std::string goal;                                    // empty: no goal
    std::function<std::optional<bool>(const Row&)> met;  // nothing when it cannot be told
    std::optional<double> ratio_override;                // a row whose ratio is not dravik/floor
    std::vector<std::string> details;                    // lines under the row

    std::optional<double> ratio() const {
        if (ratio_override) return ratio_override;
        return ratio_of(dravik);
    }
    std::optional<double> ratio_of(const Cell& cell) const {
        if (!cell.value || !floor.value || *floor.value <= 0) return std::nullopt;
        return *cell.value / *floor.value;
    }
};

// Goals, as the rows state them.
inline std::function<std::optional<bool>(const Row&)> ratio_at_most(double most) {
    return [most](const Row& row) -> std::optional<bool> {
        auto r = row.ratio();
        if (!r) return std::nullopt;
        return *r <= most;
    };
}

inline std::function<std::optional<bool>(const Row&)> value_at_most(double most) {
    return [most](const Row& row) -> std::optional<bool> {
        if (!row.dravik.value) return std::nullopt;
        return *row.dravik.value <= most;
    };
}

// Times: dravik takes less time than the named peer.
inline std::function<std::optional<bool>(const Row&)> faster_than_peer(std::size_t peer) {
    return [peer](const Row& row) -> std::optional<bool> {
        if (!row.dravik.value || peer >= row.peers.size() || !row.peers[peer].cell.value) return std::nullopt;
        return *row.dravik.value < *row.peers[peer].cell.value;
    };
}

namespace detail {
constexpr int kFigure = 54, kDravik = 30, kFloor = 44, kRatio = 8, kGoal = 44;

inline std::string ratio_text(std::optional<double> r) { return r ? fixed(*r, 2) + "x" : "-"; }

inline std::string line(std::string_view figure, std::string_view dravik, std::string_view floor,
                        std::string_view ratio, std::string_view goal, std::string_view met) {
    std::ostringstream out;
    out << std::left << std::setw(kFigure) << figure << ' ' << std::setw(kDravik) << dravik << ' ' << std::setw(kFloor)
        << floor << ' ' << std::setw(kRatio) << ratio << ' ' << std::setw(kGoal) << goal << ' ' << met;
    std::string text = out.str();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
}  // namespace detail

inline std::string table_header() { return detail::line("figure", "dravik", "floor", "/floor", "goal", "met") + "\n"; }

// The lines of one row: the row itself, one per peer, then its details.
inline std::vector<std::string> row_lines(const Row& row) {
    std::vector<std::string> lines;
    std::string met;
    if (!row.goal.empty()) {
        const auto m = row.met ? row.met(row) : std::nullopt;
        met = m ? (*m ? "yes" : "no") : "?";
    }
    const std::string floor = row.floor.text.empty() ? "" : row.floor.text + "  " + row.floor_label;
    lines.push_back(detail::line(row.figure, row.dravik.text, floor, detail::ratio_text(row.ratio()), row.goal, met));
    for (const auto& peer : row.peers) {
        lines.push_back(detail::line("    peer: " + peer.label, peer.cell.text, "",
                                     detail::ratio_text(row.ratio_of(peer.cell)), "", ""));
    }
    for (const auto& d : row.details) lines.push_back("    " + d);
    return lines;
}

// Prints the table of these rows. With DRAVIK_BENCH_TABLE set, the lines are
// also appended to that file, each after its order key and a tab, for
// scripts/bench to put every program's rows into one table.
inline void print_rows(const std::vector<Row>& rows) {
    std::ostringstream shown;
    std::ostringstream keyed;
    for (const auto& row : rows) {
        // A row whose benchmarks were left out of this run (--benchmark_filter).
        if (!row.dravik.value && !row.floor.value && row.dravik.text == "not measured") continue;
        int n = 0;
        for (const auto& l : row_lines(row)) {
            shown << l << "\n";
            keyed << std::setw(5) << std::setfill('0') << row.order << '.' << std::setw(3) << n++ << std::setfill(' ')
                  << '\t' << l << "\n";
        }
    }
    std::cout << "\n" << table_header() << shown.str() << std::flush;
    if (const char* file = std::getenv("DRAVIK_BENCH_TABLE")) std::ofstream(file, std::ios::app) << keyed.str();
}

// Runs the registered benchmarks and prints the rows `make_rows` builds from
// what they measured. Fails (1) when a benchmark stopped with an error, so the
// smoke runs catch it.
template <typename MakeRows>
int run_with_table(int argc, char** argv, MakeRows make_rows) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    struct Reporter : benchmark::ConsoleReporter {
        // Colours only on a terminal, so logs and CTest output stay plain text.
        Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& run : runs) {
                if (run.error_occurred) failed = true;
            }
            ConsoleReporter::ReportRuns(runs);
        }
        bool failed = false;
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_rows(make_rows());
    return reporter.failed ? 1 : 0;
}

}  // namespace dravik::bench
