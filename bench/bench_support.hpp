// What every benchmark program shares: the data-set sizes (full, quick or tiny,
// from DRAVIK_BENCH_SIZE), a temporary folder removed at the end, and the
// table that prints each figure of the core beside its floor measured in the
// same run, so a change reads as a ratio rather than as a raw time that moves
// with the machine.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

// How many times a long figure (a transfer of a gigabyte) is repeated: the
// smoke run needs one.
inline benchmark::IterationCount repeats(benchmark::IterationCount full) {
    return size_mode() == Size::Tiny ? 1 : full;
}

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

// Runs a program (no shell) and waits for it; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv, const std::optional<fs::path>& out = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out ? out->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
        struct stat st {};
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

// ---- memory ---------------------------------------------------------------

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

// ---- the table ------------------------------------------------------------

// One line of the table: the benchmark that measures the core and the one
// that measures its floor. `amount` names the counter that holds what one
// iteration moves ("bytes", "files"); it adds a rate to both columns.
// With `memory`, the line compares the counter "peak_bytes" instead of time.
struct Line {
    std::string figure;
    std::string core;
    std::string floor;
    std::string floor_label;
    std::string amount;
    bool memory = false;
};

inline std::string fixed(double value, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

inline std::string human_time(double seconds) {
    if (seconds >= 1) return fixed(seconds, 2) + " s";
    if (seconds >= 1e-3) return fixed(seconds * 1e3, 1) + " ms";
    return fixed(seconds * 1e6, 1) + " us";
}

inline std::string human_bytes(double bytes) {
    if (bytes >= 1024.0 * 1024 * 1024) return fixed(bytes / (1024.0 * 1024 * 1024), 2) + " GiB";
    if (bytes >= 1024.0 * 1024) return fixed(bytes / (1024.0 * 1024), 1) + " MiB";
    if (bytes >= 1024.0) return fixed(bytes / 1024.0, 1) + " KiB";
    return fixed(bytes, 0) + " B";
}

// Keeps every run for the table and shows the usual console report as it goes.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so logs and CTest output stay plain text.
    TableReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) runs_[run.run_name.function_name] = run;
            if (run.error_occurred) failed_ = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The table's lines, one per `Line` whose two benchmarks ran.
    std::string table(const std::vector<Line>& lines) const {
        std::ostringstream out;
        for (const auto& line : lines) {
            const Run* core = find(line.core);
            const Run* floor = find(line.floor);
            if (!core && !floor) continue;
            out << std::left << std::setw(46) << line.figure << std::setw(26) << cell(core, line) << std::setw(42)
                << (cell(floor, line) + " " + line.floor_label) << ratio(core, floor, line) << "\n";
        }
        return out.str();
    }

    // The last iteration run of the named benchmark, if it ran.
    const Run* find(const std::string& name) const {
        auto it = runs_.find(name);
        return it == runs_.end() ? nullptr : &it->second;
    }

    // A benchmark stopped with an error (a figure that measured something wrong).
    bool failed() const { return failed_; }

    static double seconds(const Run& run) {
        return run.iterations ? run.real_accumulated_time / static_cast<double>(run.iterations) : 0;
    }
    static double counter(const Run& run, const std::string& name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0 : static_cast<double>(it->second);
    }

private:
    static std::string cell(const Run* run, const Line& line) {
        if (!run) return "-";
        if (run->error_occurred) return "error: " + run->error_message;
        if (line.memory) return human_bytes(counter(*run, "peak_bytes"));
        std::string text = human_time(seconds(*run));
        const double amount = line.amount.empty() ? 0 : counter(*run, line.amount);
        if (amount > 0 && seconds(*run) > 0) {
            const double rate = amount / seconds(*run);
            text += line.amount == "bytes" ? " (" + human_bytes(rate) + "/s)" : " (" + fixed(rate, 0) + " " + line.amount + "/s)";
        }
        return text;
    }

    static std::string ratio(const Run* core, const Run* floor, const Line& line) {
        if (!core || !floor || core->error_occurred || floor->error_occurred) return "-";
        const double a = line.memory ? counter(*core, "peak_bytes") : seconds(*core);
        const double b = line.memory ? counter(*floor, "peak_bytes") : seconds(*floor);
        if (b <= 0) return "-";
        return fixed(a / b, 2) + "x";
    }

    std::map<std::string, Run> runs_;
    bool failed_ = false;
};

inline std::string table_header() {
    std::ostringstream out;
    out << std::left << std::setw(46) << "figure" << std::setw(26) << "dravik" << std::setw(42) << "floor"
        << "dravik/floor\n";
    return out.str();
}

// Runs the registered benchmarks and prints the table of `lines` (and any
// `notes` lines the caller makes from the runs). With DRAVIK_BENCH_TABLE set,
// the lines are also appended to that file, for scripts/bench's one table.
// Fails (1) when a benchmark stopped with an error, so the smoke runs catch it.
template <typename Notes>
int run_with_table(int argc, char** argv, const std::vector<Line>& lines, Notes notes) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string rows = reporter.table(lines) + notes(reporter);
    std::cout << "\n" << table_header() << rows << std::flush;
    if (const char* file = std::getenv("DRAVIK_BENCH_TABLE")) std::ofstream(file, std::ios::app) << rows;
    return reporter.failed() ? 1 : 0;
}

inline int run_with_table(int argc, char** argv, const std::vector<Line>& lines) {
    return run_with_table(argc, argv, lines, [](const TableReporter&) { return std::string(); });
}

}  // namespace dravik::bench
