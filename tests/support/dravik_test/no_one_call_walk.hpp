// Runs a check in a child process whose filter refuses the kernel's one-call
// walk (openat2), as a container's filter may, so that the walk name by name
// is the one tested.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace dravik::test {

// Refuses openat2 with EPERM in this process from now on; false when the
// filter could not be set.
inline bool refuse_one_call_walk() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// For EXPECT_EXIT: runs `check` (which answers its failures as text, empty
// when all went as expected) without the one-call walk, prints
// "failures: [...]" and exits 0 when there were none.
template <typename Check>
[[noreturn]] void exit_with_failures_without_one_call_walk(Check check) {
    if (!refuse_one_call_walk()) std::_Exit(2);
    const std::string failures = check();
    std::fprintf(stderr, "failures: [%s]\n", failures.c_str());
    std::_Exit(failures.empty() ? 0 : 1);
}

}  // namespace dravik::test
