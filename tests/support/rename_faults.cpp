/*
 * Replaces the C library's renameat2 so tests can make chosen renames fail or run code around
 * them, then makes the real system call. Tests set this up through the functions in dravik::test:
 * a count of failures for RENAME_NOREPLACE renames, target names that fail with a given errno, a
 * watcher, and one-shot actions run before or after a matching rename. The wrapper checks these in
 * a fixed order: counted failures, refused names, watcher, before-action, system call,
 * after-action. clear_rename_faults resets everything except the watcher.
 */
#include "dravik_test/rename_faults.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::test {
namespace {

// Remaining RENAME_NOREPLACE renames to fail, and the errno each of them gets.
std::atomic<int> noreplace_failures{0};
std::atomic<int> noreplace_error{0};

// Something to do around the next rename with these flags.
struct Armed {
    std::mutex mutex;
    std::optional<std::pair<unsigned, std::function<void()>>> action;  // guarded by mutex
    // Mirrors whether action is set, so take can return without locking when nothing is armed.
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
        // The rename's flags must contain every armed bit. Armed with RENAME_NOREPLACE, a call
        // with RENAME_NOREPLACE|RENAME_EXCHANGE matches; armed with 0, any rename matches.
        if (!action || (flags & action->first) != action->first) return {};
        auto then = std::move(action->second);
        action.reset();
        armed.store(false);
        return then;
    }
};
Armed before;
Armed afterwards;

std::mutex refused_mutex;
std::vector<std::pair<std::string, int>> refused_names;  // guarded by refused_mutex
std::atomic<bool> any_refused{false};

std::atomic<void (*)(int, const char*, unsigned)> watcher{nullptr};

// The error a rename to this name is to fail with, or 0.
int refusal_for(const char* newpath) {
    if (!any_refused.load()) return 0;
    std::string_view name = newpath;
    // Only the last path component is compared, so both "dir/name" and "name" match a refused
    // "name".
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::lock_guard lock(refused_mutex);
    for (const auto& [refused, error] : refused_names)
        if (refused == name) return error;
    return 0;
}

}  // namespace

void fail_next_noreplace_renames(int error, int count) {
    noreplace_error.store(error);
    noreplace_failures.store(count);
}

void after_next_rename(unsigned flags, std::function<void()> then) { afterwards.arm(flags, std::move(then)); }

void before_next_rename(unsigned flags, std::function<void()> then) { before.arm(flags, std::move(then)); }

void fail_renames_to(const std::string& name, int error) {
    std::lock_guard lock(refused_mutex);
    refused_names.emplace_back(name, error);
    any_refused.store(true);
}

void watch_renames(void (*watch)(int, const char*, unsigned)) { watcher.store(watch); }

void clear_rename_faults() {
    noreplace_failures.store(0);
    {
        std::lock_guard lock(refused_mutex);
        refused_names.clear();
        any_refused.store(false);
    }
    before.clear();
    afterwards.clear();
}

}  // namespace dravik::test

// Stands in for the C library's function in every program linked with this
// file; the system call itself is made directly.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    using namespace dravik::test;
    if ((flags & RENAME_NOREPLACE) != 0) {
        // On failure, compare_exchange_weak reloads left, so concurrent callers each consume one
        // unit and the count never drops below zero.
        for (int left = noreplace_failures.load(); left > 0;) {
            if (noreplace_failures.compare_exchange_weak(left, left - 1)) {
                errno = noreplace_error.load();
                return -1;
            }
        }
    }
    if (const int error = refusal_for(newpath)) {
        errno = error;
        return -1;
    }
    if (auto watch = watcher.load()) watch(olddirfd, oldpath, flags);
    if (auto first = before.take(flags)) first();
    const long done = ::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
    if (done == 0) {
        if (auto then = afterwards.take(flags)) {
            // Keeps errno as the system call left it, whatever the after-action does.
            const int saved = errno;
            then();
            errno = saved;
        }
    }
    return static_cast<int>(done);
}
