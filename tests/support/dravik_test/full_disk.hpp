// A disk that fills up under the core's writes, without a file system of its
// own: while a `FullDisk` lives, every write the core makes (through
// `write_all`) to a regular file directly inside `folder` stops at `room`
// bytes into that file and then fails with ENOSPC, as a full disk's would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "dravik/local/file_io.hpp"

namespace dravik::test {

class FullDisk {
public:
    FullDisk(const std::filesystem::path& folder, std::uint64_t room) {
        folder_() = std::filesystem::weakly_canonical(folder);
        room_().store(room);
        refused_().store(0);
        set_write_call(&write_call);
    }
    ~FullDisk() { set_write_call(nullptr); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // How many writes were refused so far.
    static int refused() { return refused_().load(); }

private:
    static std::filesystem::path& folder_() {
        static std::filesystem::path folder;
        return folder;
    }
    static std::atomic<std::uint64_t>& room_() {
        static std::atomic<std::uint64_t> room{0};
        return room;
    }
    static std::atomic<int>& refused_() {
        static std::atomic<int> refused{0};
        return refused;
    }

    static ssize_t write_call(int fd, const void* bytes, std::size_t size) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        std::string name = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
        // A file made without a name shows as "#inode (deleted)" in its folder.
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        struct stat st{};
        if (std::filesystem::path(name).parent_path() != folder_() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return ::write(fd, bytes, size);
        const std::uint64_t at = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t room = room_().load();
        if (at >= room) {
            ++refused_();
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, room - at)));
    }
};

}  // namespace dravik::test
