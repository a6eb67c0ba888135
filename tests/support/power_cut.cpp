// Built only into the power-cut test program (it takes over the C library's
// file calls there); see dravik_test/power_cut.hpp.
#include "dravik_test/power_cut.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/local/file_io.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik::test {
namespace {

namespace fs = std::filesystem;

// ---- Child side ----------------------------------------------------------------
//
// Every call below the watched folder takes the one lock, so the record's
// order is the order the calls were made in. Inside the lock only system calls
// are made directly, never through the functions taken over below.
//
// The record, one line per event, fields separated by tabs:
//   W path                         a write
//   F inode stored                 a file flushed, its content then in `stored`
//   D path                         a folder flushed
//   C path inode                   a file made
//   K path                         a folder made
//   R path                         a folder removed
//   U path inode stored mtime      a file removed, its content kept in `stored`
//   N from to flags stored inode mtime
//                                  a rename; the file it replaced (when any) kept
//   X                              a call that failed (nothing changed)
//   P                              the pass begins (the engine is open)

struct Recorder {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::string watched;  // set before `on`, then only read
    std::string store;    // the log folder
    int log_fd = -1;
    std::uint64_t cut = kNoCut;
    std::uint64_t events = 0;  // guarded by mutex
    std::uint64_t stored = 0;  // guarded by mutex
};
Recorder recorder;

long raw_open(int dir, const char* path, int flags, int mode) { return ::syscall(SYS_openat, dir, path, flags, mode); }

void raw_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = ::syscall(SYS_write, fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string link_target(const std::string& link) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string path_of_fd(int fd) {
    std::string path = link_target("/proc/self/fd/" + std::to_string(fd));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path;
}

// The absolute path `name` names relative to the folder open as `dir`.
std::string path_at(int dir, const char* name) {
    if (name == nullptr) return {};
    if (name[0] == '/') return name;
    std::string folder;
    if (dir == AT_FDCWD) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
        folder = cwd;
    } else {
        folder = path_of_fd(dir);
    }
    return folder + "/" + name;
}

bool watched(const std::string& path) {
    return recorder.on.load() && path.size() > recorder.watched.size() && path.starts_with(recorder.watched) &&
           path[recorder.watched.size()] == '/';
}

// Before an event: the cut ends the process here.
void count_event() {
    if (recorder.events == recorder.cut) {
        ::syscall(SYS_kill, ::getpid(), SIGKILL);
        while (true) ::pause();
    }
    ++recorder.events;
}

void log_line(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += fields[i];
    }
    line += '\n';
    raw_write_all(recorder.log_fd, line);
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Keeps the content of the open regular file `fd` in the log folder; gives
// the kept file's name.
std::string keep_content(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const long in = raw_open(AT_FDCWD, self.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return "-";
    std::string name = "content-" + std::to_string(recorder.stored++);
    const std::string kept = recorder.store + "/" + name;
    const long out = raw_open(AT_FDCWD, kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[65536];
    while (out >= 0) {
        const long n = ::syscall(SYS_read, in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw_write_all(static_cast<int>(out), std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::syscall(SYS_close, in);
    if (out < 0) return "-";
    ::syscall(SYS_close, out);
    return name;
}

// The regular file at `path` (not followed when a link): its inode, time and
// kept content, for undoing its removal or replacement.
struct KeptFile {
    std::string inode = "0";
    std::string mtime = "0";
    std::string stored = "-";
};
std::optional<KeptFile> keep_file(const std::string& path) {
    struct stat st{};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const long fd = raw_open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    KeptFile kept{std::to_string(st.st_ino), std::to_string(mtime_ns(st)), keep_content(static_cast<int>(fd))};
    ::syscall(SYS_close, fd);
    return kept;
}

std::string inode_at(const std::string& path) {
    struct stat st{};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "0";
    return std::to_string(st.st_ino);
}

bool exists_at(const std::string& path) {
    struct stat st{};
    return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs `call` (a system call giving -1 and errno on failure) as a recorded
// event when `path` is watched; `done` writes its record after a success.
template <class Call, class Done>
long recorded(const std::string& path, Call call, Done done) {
    if (!watched(path)) return call();
    std::lock_guard lock(recorder.mutex);
    count_event();
    const long result = call();
    const int saved = errno;
    if (result >= 0) {
        done(result);
    } else {
        log_line({"X"});
    }
    errno = saved;
    return result;
}

int as_int(long result) { return static_cast<int>(result); }

int open_file(int dir, const char* path, int flags, int mode) {
    if ((flags & O_CREAT) == 0 || !recorder.on.load()) return as_int(raw_open(dir, path, flags, mode));
    const std::string full = path_at(dir, path);
    if (!watched(full)) return as_int(raw_open(dir, path, flags, mode));
    bool existed = false;
    return as_int(recorded(
        full,
        [&] {
            existed = exists_at(full);
            return raw_open(dir, path, flags, mode);
        },
        [&](long) {
            if (existed) {
                log_line({"X"});
            } else {
                log_line({"C", full, inode_at(full)});
            }
        }));
}

int make_folder(int dir, const char* path, mode_t mode) {
    if (!recorder.on.load()) return as_int(::syscall(SYS_mkdirat, dir, path, mode));
    const std::string full = path_at(dir, path);
    return as_int(
        recorded(full, [&] { return ::syscall(SYS_mkdirat, dir, path, mode); }, [&](long) { log_line({"K", full}); }));
}

int remove_entry(int dir, const char* path, int flags) {
    if (!recorder.on.load()) return as_int(::syscall(SYS_unlinkat, dir, path, flags));
    const std::string full = path_at(dir, path);
    std::optional<KeptFile> kept;
    return as_int(recorded(
        full,
        [&] {
            // Only a watched call runs here under the lock; another is not kept.
            if ((flags & AT_REMOVEDIR) == 0 && watched(full)) kept = keep_file(full);
            return ::syscall(SYS_unlinkat, dir, path, flags);
        },
        [&](long) {
            if ((flags & AT_REMOVEDIR) != 0) {
                log_line({"R", full});
            } else if (kept) {
                log_line({"U", full, kept->inode, kept->stored, kept->mtime});
            } else {
                log_line({"U", full, "0", "-", "0"});
            }
        }));
}

int rename_entry(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (!recorder.on.load()) return as_int(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    const std::string from_full = path_at(from_dir, from);
    const std::string to_full = path_at(to_dir, to);
    const std::string& seen = watched(from_full) ? from_full : to_full;
    KeptFile replaced;
    return as_int(recorded(
        seen,
        [&] {
            if ((flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) == 0 && watched(seen)) {
                if (auto kept = keep_file(to_full)) replaced = *kept;
            }
            return ::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
        },
        [&](long) {
            log_line({"N", from_full, to_full, std::to_string(flags), replaced.stored, replaced.inode, replaced.mtime});
        }));
}

int link_entry(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (!recorder.on.load()) return as_int(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
    const std::string full = path_at(to_dir, to);
    return as_int(recorded(
        full, [&] { return ::syscall(SYS_linkat, from_dir, from, to_dir, to, flags); },
        [&](long) { log_line({"C", full, inode_at(full)}); }));
}

// A flush that never waits for the disk: in this program what a flush keeps is
// what the record says (the power cut is built from it, not from the disk), and
// real flushes on a shared machine would take most of the test's time. A
// descriptor that is not open is still refused.
long flush_in_record_only(int fd) {
    if (::fcntl(fd, F_GETFD) == -1) return -1;
    return 0;
}

int flush(int fd) {
    if (!recorder.on.load()) return as_int(flush_in_record_only(fd));
    const std::string path = path_of_fd(fd);
    return as_int(recorded(
        path, [&] { return flush_in_record_only(fd); },
        [&](long) {
            struct stat st{};
            if (::fstat(fd, &st) != 0) return log_line({"X"});
            if (S_ISDIR(st.st_mode)) return log_line({"D", path});
            log_line({"F", std::to_string(st.st_ino), keep_content(fd)});
        }));
}

ssize_t write_seen(int fd, const void* bytes, std::size_t size) {
    if (!recorder.on.load()) return ::write(fd, bytes, size);
    const std::string path = path_of_fd(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ::write(fd, bytes, size);
    return recorded(
        path, [&] { return static_cast<long>(::write(fd, bytes, size)); }, [&](long) { log_line({"W", path}); });
}

// ---- Parent side ---------------------------------------------------------------

}  // namespace

std::vector<std::vector<std::string>> record_of(const fs::path& log_folder) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(log_folder / "record");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    return lines;
}

namespace {

bool is_folder_change(const std::vector<std::string>& line) {
    return line[0] == "C" || line[0] == "K" || line[0] == "R" || line[0] == "U" || line[0] == "N";
}

// The folders whose entries a change touches.
std::vector<std::string> folders_of(const std::vector<std::string>& line) {
    std::vector<std::string> folders{fs::path(line[1]).parent_path().string()};
    if (line[0] == "N") folders.push_back(fs::path(line[2]).parent_path().string());
    return folders;
}

void put_content(const fs::path& path, const std::string& content, std::int64_t mtime) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    set_mtime(path, mtime);
}

// One file's life as the record tells it (an inode number the file system
// hands out again is a new life): whether the pass made it, and where its
// content was kept when it was last flushed.
struct Life {
    ino_t inode = 0;
    bool made = false;
    std::optional<std::string> flushed;
};

// Files brought back by undoing a removal or a replacement: path -> the life
// of the file removed.
using BroughtBack = std::map<std::string, Life>;

// Moves the entries of `brought` from below `from` to below `to` (a rename
// undone); `swap` also moves those below `to` to `from`.
void rekey(BroughtBack& brought, const std::string& from, const std::string& to, bool swap) {
    BroughtBack moved;
    for (auto it = brought.begin(); it != brought.end();) {
        const std::string& path = it->first;
        const auto under = [&](const std::string& folder) {
            return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
        };
        if (under(from)) {
            moved[to + path.substr(from.size())] = it->second;
            it = brought.erase(it);
        } else if (swap && under(to)) {
            moved[from + path.substr(to.size())] = it->second;
            it = brought.erase(it);
        } else {
            ++it;
        }
    }
    brought.merge(moved);
}

// Undoes one change of the record on the folder as it is right after it.
// `removed` holds, for each line that removed or replaced a file, that file's life.
void undo(const std::vector<std::string>& line, const fs::path& log_folder,
          const std::map<const std::vector<std::string>*, Life>& removed, BroughtBack& brought) {
    const std::string& kind = line[0];
    const std::string& path = line[1];
    if (kind == "C") {
        EXPECT_EQ(::unlink(path.c_str()), 0) << "undoing the making of " << path << ": " << std::strerror(errno);
        brought.erase(path);
    } else if (kind == "K") {
        EXPECT_EQ(::rmdir(path.c_str()), 0) << "undoing the making of " << path << ": " << std::strerror(errno);
    } else if (kind == "R") {
        EXPECT_EQ(::mkdir(path.c_str(), 0777), 0) << "undoing the removal of " << path << ": " << std::strerror(errno);
    } else if (kind == "U") {
        ASSERT_NE(line[3], "-") << "the removed " << path << " was not kept";
        put_content(path, read_bytes(log_folder / line[3]), std::stoll(line[4]));
        brought[path] = removed.at(&line);
    } else if (kind == "N") {
        const std::string& to = line[2];
        const unsigned flags = static_cast<unsigned>(std::stoul(line[3]));
        const bool exchange = (flags & RENAME_EXCHANGE) != 0;
        EXPECT_EQ(::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, path.c_str(), exchange ? RENAME_EXCHANGE : 0), 0)
            << "undoing the rename of " << path << " to " << to << ": " << std::strerror(errno);
        rekey(brought, to, path, exchange);
        if (!exchange && line[4] != "-") {
            put_content(to, read_bytes(log_folder / line[4]), std::stoll(line[6]));
            brought[to] = removed.at(&line);
        }
    }
}

}  // namespace

void record_file_calls(const fs::path& watched, const fs::path& log_folder, std::uint64_t cut) {
    recorder.watched = fs::weakly_canonical(watched).string();
    recorder.store = fs::weakly_canonical(log_folder).string();
    recorder.log_fd = as_int(raw_open(AT_FDCWD, (recorder.store + "/record").c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    recorder.cut = cut;
    set_write_call(&write_seen);
    recorder.on.store(true);
}

std::map<ino_t, std::string> contents_by_inode(const fs::path& watched) {
    std::map<ino_t, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(watched)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0) contents[st.st_ino] = read_bytes(entry.path());
    }
    return contents;
}

void mark_pass_start() {
    if (!recorder.on.load()) return;
    std::lock_guard lock(recorder.mutex);
    count_event();
    log_line({"P"});
}

PowerCutState leave_as_after_power_cut(const fs::path& watched, const fs::path& log_folder,
                                       const std::map<ino_t, std::string>& before, PowerCutChoice choice) {
    const auto record = record_of(log_folder);
    // The folder changes in order; the least the journal keeps (every change
    // made in a folder before that folder was flushed); each file's last
    // flushed content; the files made during the pass.
    std::vector<const std::vector<std::string>*> changes;
    std::map<std::string, std::size_t> changed_until;  // folder -> changes up to its last one
    std::size_t kept_at_least = 0;
    std::map<ino_t, Life> lives;  // the latest life of each inode
    std::map<const std::vector<std::string>*, Life> removed;
    const auto life_of = [&](const std::string& inode) -> Life& {
        const auto number = static_cast<ino_t>(std::stoull(inode));
        Life& life = lives[number];
        life.inode = number;
        return life;
    };
    for (const auto& line : record) {
        if (is_folder_change(line)) {
            changes.push_back(&line);
            for (const auto& folder : folders_of(line)) changed_until[folder] = changes.size();
        }
        if (line[0] == "C") {
            life_of(line[2]) = Life{static_cast<ino_t>(std::stoull(line[2])), true, std::nullopt};
        } else if (line[0] == "U") {
            removed[&line] = life_of(line[2]);
        } else if (line[0] == "N" && line[4] != "-") {
            removed[&line] = life_of(line[5]);
        } else if (line[0] == "D") {
            kept_at_least = std::max(kept_at_least, changed_until[line[1]]);
        } else if (line[0] == "F" && line[2] != "-") {
            life_of(line[1]).flushed = line[2];
        }
    }

    std::mt19937_64 random(choice.seed);
    std::size_t kept = changes.size();
    if (choice.changes == Kept::Least) kept = kept_at_least;
    if (choice.changes == Kept::Drawn)
        kept = std::uniform_int_distribution<std::size_t>(kept_at_least, changes.size())(random);
    PowerCutState state{changes.size(), changes.size() - kept, 0};
    BroughtBack brought;
    for (std::size_t i = changes.size(); i > kept; --i) {
        undo(*changes[i - 1], log_folder, removed, brought);
        if (testing::Test::HasFatalFailure()) return state;
    }

    // Memory is gone: SQLite builds its shared index again from its files.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(watched)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        if (entry.path().filename().string().ends_with("-shm")) {
            fs::remove(entry.path());
            continue;
        }
        files.push_back(entry.path());
    }
    for (const auto& file : files) {
        struct stat st{};
        if (::lstat(file.c_str(), &st) != 0) continue;
        const auto back = brought.find(file.string());
        Life life{st.st_ino, false, std::nullopt};
        if (back != brought.end()) {
            life = back->second;
        } else if (auto found = lives.find(st.st_ino); found != lives.end()) {
            life = found->second;
        }
        std::string lasting;
        if (life.flushed) {
            lasting = read_bytes(log_folder / *life.flushed);
        } else if (life.made) {
            lasting.clear();
        } else if (auto b = before.find(life.inode); b != before.end()) {
            lasting = b->second;
        } else {
            continue;  // a file the pass did not make or write
        }
        if (read_bytes(file) == lasting) continue;
        if (choice.contents == Kept::All) continue;
        if (choice.contents == Kept::Drawn && std::bernoulli_distribution(0.5)(random)) continue;
        put_content(file, lasting, mtime_ns(st));
        ++state.rolled_back;
    }
    return state;
}

}  // namespace dravik::test

// ---- The C library's file calls, taken over in this program -------------------------

extern "C" {

int open(const char* path, int flags, ...) {
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    return dravik::test::open_file(AT_FDCWD, path, flags, mode);
}

// The same call under its large-file name.
int open64(const char*, int, ...) __attribute__((alias("open")));

int openat(int dir, const char* path, int flags, ...) {
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    return dravik::test::open_file(dir, path, flags, mode);
}

// The same call under its large-file name.
int openat64(int, const char*, int, ...) __attribute__((alias("openat")));

int mkdir(const char* path, mode_t mode) { return dravik::test::make_folder(AT_FDCWD, path, mode); }
int mkdirat(int dir, const char* path, mode_t mode) { return dravik::test::make_folder(dir, path, mode); }
int rmdir(const char* path) { return dravik::test::remove_entry(AT_FDCWD, path, AT_REMOVEDIR); }
int unlink(const char* path) { return dravik::test::remove_entry(AT_FDCWD, path, 0); }
int unlinkat(int dir, const char* path, int flags) { return dravik::test::remove_entry(dir, path, flags); }

int remove(const char* path) {
    struct stat st{};
    const bool folder = ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return dravik::test::remove_entry(AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
}

int rename(const char* from, const char* to) { return dravik::test::rename_entry(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return dravik::test::rename_entry(from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    return dravik::test::rename_entry(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) { return dravik::test::link_entry(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return dravik::test::link_entry(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) { return dravik::test::flush(fd); }
int fdatasync(int fd) { return dravik::test::flush(fd); }

}  // extern "C"
