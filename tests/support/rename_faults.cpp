#include "dravik_test/rename_faults.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

namespace dravik::test {
namespace {

std::atomic<int> noreplace_failures{0};
std::atomic<int> noreplace_error{0};

struct Afterwards {
    unsigned flags = 0;
    std::function<void()> then;
};
std::mutex afterwards_mutex;
std::optional<Afterwards> afterwards;  // guarded by afterwards_mutex
std::atomic<bool> afterwards_armed{false};

// The armed follow-up when a rename with these flags has just succeeded.
std::function<void()> take_afterwards(unsigned flags) {
    if (!afterwards_armed.load()) return {};
    std::lock_guard lock(afterwards_mutex);
    if (!afterwards || (flags & afterwards->flags) != afterwards->flags) return {};
    auto then = std::move(afterwards->then);
    afterwards.reset();
    afterwards_armed.store(false);
    return then;
}

}  // namespace

void fail_next_noreplace_renames(int error, int count) {
    noreplace_error.store(error);
    noreplace_failures.store(count);
}

void after_next_rename(unsigned flags, std::function<void()> then) {
    std::lock_guard lock(afterwards_mutex);
    afterwards = Afterwards{flags, std::move(then)};
    afterwards_armed.store(true);
}

void clear_rename_faults() {
    noreplace_failures.store(0);
    std::lock_guard lock(afterwards_mutex);
    afterwards.reset();
    afterwards_armed.store(false);
}

}  // namespace dravik::test

// Stands in for the C library's function in every program linked with this
// file; the system call itself is made directly.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    using namespace dravik::test;
    if ((flags & RENAME_NOREPLACE) != 0) {
        for (int left = noreplace_failures.load(); left > 0;) {
            if (noreplace_failures.compare_exchange_weak(left, left - 1)) {
                errno = noreplace_error.load();
                return -1;
            }
        }
    }
    const long done = ::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
    if (done == 0) {
        if (auto then = take_afterwards(flags)) {
            const int saved = errno;
            then();
            errno = saved;
        }
    }
    return static_cast<int>(done);
}
