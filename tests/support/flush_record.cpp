/*
 * Counts, while recording is on, whether files placed by renames were flushed first: each
 * successful fsync of a regular file stores its device, inode and modification time, and each
 * rename the watch_renames hook reports looks up the entry it names. record_flushes clears the
 * counts and starts recording, stop_recording_flushes ends it, and the getters read the counts
 * under the mutex. The fsync below can also fail flushes of one chosen size.
 */
#include "dravik_test/flush_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "dravik_test/rename_faults.hpp"

namespace dravik::test {
namespace {

std::atomic<bool> recording{false};
std::atomic<std::size_t> failing_size{0};
std::mutex mutex;
// Keyed by device and inode, so an entry survives renames; a later flush of the same file
// overwrites its time.
std::map<std::pair<dev_t, ino_t>, struct timespec> flushed;  // with its time then; guarded by mutex
std::size_t placed = 0;                                      // guarded by mutex
std::size_t placed_unflushed = 0;                            // guarded by mutex
std::size_t placed_time_unflushed = 0;                       // guarded by mutex
std::size_t folder_flushes = 0;                              // guarded by mutex

void note_flush(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex);
    if (S_ISDIR(st.st_mode)) ++folder_flushes;
    if (!S_ISREG(st.st_mode)) return;
    flushed[{st.st_dev, st.st_ino}] = st.st_mtim;
}

void note_placing(int dir_fd, const char* name, unsigned flags) {
    // Only renames with RENAME_NOREPLACE or RENAME_EXCHANGE are counted; plain renames are
    // ignored.
    if (!recording.load() || (flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) == 0) return;
    struct stat st{};
    // Links, folders and names that cannot be read with stat are not counted.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard lock(mutex);
    ++placed;
    const auto found = flushed.find({st.st_dev, st.st_ino});
    if (found == flushed.end()) {
        ++placed_unflushed;
    } else if (found->second.tv_sec != st.st_mtim.tv_sec || found->second.tv_nsec != st.st_mtim.tv_nsec) {
        ++placed_time_unflushed;
    }
}

}  // namespace

void record_flushes() {
    {
        std::lock_guard lock(mutex);
        flushed.clear();
        placed = 0;
        placed_unflushed = 0;
        placed_time_unflushed = 0;
        folder_flushes = 0;
    }
    // The counts are cleared before the hook is installed, so no rename is checked against an
    // older map.
    watch_renames(note_placing);
    recording.store(true);
}

void stop_recording_flushes() {
    recording.store(false);
    watch_renames(nullptr);
}

std::size_t files_placed() {
    std::lock_guard lock(mutex);
    return placed;
}

std::size_t files_placed_unflushed() {
    std::lock_guard lock(mutex);
    return placed_unflushed;
}

std::size_t files_placed_with_time_unflushed() {
    std::lock_guard lock(mutex);
    return placed_time_unflushed;
}

std::size_t folders_flushed() {
    std::lock_guard lock(mutex);
    return folder_flushes;
}

// A size of 0 turns the failures off, so empty files can never be made to fail.
void fail_flushes_of_size(std::size_t size) { failing_size.store(size); }

}  // namespace dravik::test

// Stands in for the C library's function in every program that records
// flushes; the system call itself is made directly.
extern "C" int fsync(int fd) {
    // For example, with size 4096, a 4096-byte regular file gets -1 and EIO and is not flushed.
    if (const std::size_t failing = dravik::test::failing_size.load(); failing != 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == failing) {
            errno = EIO;
            return -1;
        }
    }
    const long done = ::syscall(SYS_fsync, fd);
    if (done == 0 && dravik::test::recording.load()) {
        // note_flush calls fstat, which can change errno, so errno is saved and restored around
        // it.
        const int saved = errno;
        dravik::test::note_flush(fd);
        errno = saved;
    }
    return static_cast<int>(done);
}
