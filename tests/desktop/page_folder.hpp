// The page folder the program under test embeds, read from the disk so that
// tests can hold the embedded page against it.
#pragma once

#include "dravik_test/temp_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace dravik::test {

inline std::string read_page_file(const std::string& name) {
    return read_bytes(std::filesystem::path(DRAVIK_PAGE_DIR) / name);
}

// The names of the folder's files, in name order.
inline std::vector<std::string> page_file_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(DRAVIK_PAGE_DIR)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dravik::test
