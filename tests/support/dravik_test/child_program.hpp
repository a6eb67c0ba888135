#pragma once
// Tests that kill a pass midway run it in a child copy of the test program:
// the child is started with arguments its `main` recognises, and the test
// watches it from outside.

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dravik::test {

// The descriptor number `start_child` gives the child for its pipe to the test.
constexpr int kChildPipe = 3;

// Starts this test program again as a child with `args`; `pipe_fd` (or -1)
// becomes the child's descriptor kChildPipe. Gives the child's pid, or -1.
inline pid_t start_child(const std::vector<std::string>& args, int pipe_fd = -1) {
    std::vector<std::string> words{"/proc/self/exe"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (pipe_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, pipe_fd, kChildPipe);
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

}  // namespace dravik::test
