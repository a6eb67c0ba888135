// A fresh folder under the system's temporary folder, removed with its
// contents, and the whole-file reads and writes tests make in it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace dravik::test {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<int> counter{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("dravik-test-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(rd()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A scratch folder holding a folder for the test's root and a folder outside it, for links that lead out.
struct RootAndOutside {
    RootAndOutside() {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(outside);
    }
    ScratchFolder scratch;
    std::filesystem::path root = scratch.path() / "root";
    std::filesystem::path outside = scratch.path() / "outside";
};

}  // namespace dravik::test
