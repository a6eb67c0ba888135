// Local paths compared by whole names: a repeated or trailing "/" makes no
// difference, and /a/bc is not within /a/b.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dravik::shell {

// The names of the path, empty ones and "." left out.
std::vector<std::string> path_names(const std::filesystem::path& path);
// True when `path` is `base` or lies inside it.
bool path_lies_within(const std::filesystem::path& path, const std::filesystem::path& base);
bool same_names(const std::filesystem::path& a, const std::filesystem::path& b);
// True when either lies within the other, as given or with links resolved.
bool paths_meet(const std::filesystem::path& a, const std::filesystem::path& b);
// The path with links and relative parts resolved; the path itself when that fails.
std::filesystem::path resolved_or_same(const std::filesystem::path& path);

}  // namespace dravik::shell
