#include "dravik_test/rename_faults.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dravik::test {
namespace {

std::atomic<int> noreplace_failures{0};
std::atomic<int> noreplace_error{0};
std::atomic<bool> kill_on_exchange{false};

}  // namespace

void fail_next_noreplace_renames(int error, int count) {
    noreplace_error.store(error);
    noreplace_failures.store(count);
}

void kill_after_next_exchange() { kill_on_exchange.store(true); }

void clear_rename_faults() {
    noreplace_failures.store(0);
    kill_on_exchange.store(false);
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
    if (done == 0 && (flags & RENAME_EXCHANGE) != 0 && kill_on_exchange.load()) ::kill(::getpid(), SIGKILL);
    return static_cast<int>(done);
}
