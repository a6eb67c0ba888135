#include "dravik_test/rename_faults.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

namespace dravik::test {
namespace {

std::atomic<int> noreplace_failures{0};
std::atomic<int> noreplace_error{0};

// Something to do around the next rename with these flags.
struct Armed {
    std::mutex mutex;
    std::optional<std::pair<unsigned, std::function<void()>>> action;  // guarded by mutex
    std::atomic<bool> armed{false};

    void arm(unsigned flags, std::function<void()> then) {
        std::lock_guard lock(mutex);
        action.emplace(flags, std::move(then));
        armed.store(true);
    }
    void clear() {
        std::lock_guard lock(mutex);
        action.reset();
        armed.store(false);
    }
    // The armed action when a rename has these flags; it is used once.
    std::function<void()> take(unsigned flags) {
        if (!armed.load()) return {};
        std::lock_guard lock(mutex);
        if (!action || (flags & action->first) != action->first) return {};
        auto then = std::move(action->second);
        action.reset();
        armed.store(false);
        return then;
    }
};
Armed before;
Armed afterwards;

}  // namespace

void fail_next_noreplace_renames(int error, int count) {
    noreplace_error.store(error);
    noreplace_failures.store(count);
}

void after_next_rename(unsigned flags, std::function<void()> then) { afterwards.arm(flags, std::move(then)); }

void before_next_rename(unsigned flags, std::function<void()> then) { before.arm(flags, std::move(then)); }

void clear_rename_faults() {
    noreplace_failures.store(0);
    before.clear();
    afterwards.clear();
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
    if (auto first = before.take(flags)) first();
    const long done = ::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
    if (done == 0) {
        if (auto then = afterwards.take(flags)) {
            const int saved = errno;
            then();
            errno = saved;
        }
    }
    return static_cast<int>(done);
}
