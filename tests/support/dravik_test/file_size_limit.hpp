// A full disk as a writer sees it: while `work` runs, no file of this process
// may grow past `bytes` (a write beyond fails with EFBIG instead of a signal).
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace dravik::test {

template <class Work>
auto with_file_size_limit(std::uint64_t bytes, Work work) {
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto outcome = work();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    return outcome;
}

}  // namespace dravik::test
