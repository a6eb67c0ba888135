/*
 * Compares local paths by their names rather than by their text. path_names splits a path on '/'
 * and drops empty and "." names. Containment, equality and overlap are all built on that split.
 * paths_meet also repeats the test on the weakly canonical forms, so links are seen through.
 */
#include "shell/folder_paths.hpp"

#include <algorithm>
#include <system_error>

namespace dravik::shell {

std::vector<std::string> path_names(const std::filesystem::path& path) {
    std::vector<std::string> names;
    const std::string text = path.string();
    std::size_t start = 0;
    // The test uses <= so that the text after the last '/' is read as well. For "/a//b/", the
    // pieces are "", "a", "", "b" and "", and the result is {a, b}. A ".." name is kept as it is.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        std::string name = text.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

bool path_lies_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    // A relative path never lies within an absolute one, or the reverse, even when their names
    // agree.
    const bool path_absolute = path.string().starts_with('/');
    const bool base_absolute = base.string().starts_with('/');
    if (path_absolute != base_absolute) return false;
    const auto inner = path_names(path);
    const auto outer = path_names(base);
    // The base's names must be a prefix of the path's names. A base with no names, such as "/",
    // holds every path of the same kind.
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool same_names(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_lies_within(a, b) && path_lies_within(b, a);
}

std::filesystem::path resolved_or_same(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    // canonical fails for a path that does not exist, so such a path comes back unchanged.
    return ec ? path : resolved;
}

bool paths_meet(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto meet = [](const std::filesystem::path& x, const std::filesystem::path& y) {
        return path_lies_within(x, y) || path_lies_within(y, x);
    };
    std::error_code ec;
    const auto a_resolved = std::filesystem::weakly_canonical(a, ec);
    const auto b_resolved = std::filesystem::weakly_canonical(b, ec);
    // The paths are tried as given first, then in their resolved forms.
    return meet(a, b) || meet(a_resolved, b_resolved);
}

}  // namespace dravik::shell
