// Runs one program and writes how it ended to a file: its exit status (-1 when
// it did not exit normally), its wall time in seconds and its peak resident
// memory in bytes. The benchmarks start every child through it: the kernel
// keeps a process's peak across exec, so a child started straight from a large
// benchmark process would report that process's memory as its own; this
// program is small.
//
//   dravik-bench-measure RESULT PROGRAM [ARG...]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dravik-bench-measure RESULT PROGRAM [ARG...]\n");
        return 2;
    }
    timespec start{}, end{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    int status = 0;
    rusage usage{};
    int exit_status = -1;
    if (::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) == 0) {
        while (::wait4(pid, &status, 0, &usage) < 0) {
            if (errno != EINTR) break;
        }
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) return 2;
    std::fprintf(out, "%d %.9f %lld\n", exit_status, seconds, static_cast<long long>(usage.ru_maxrss) * 1024);
    return std::fclose(out) == 0 ? 0 : 2;
}
