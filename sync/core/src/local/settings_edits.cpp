#include "dravik/local/settings_edits.hpp"

#include <algorithm>
#include <system_error>

#include "dravik/local/names.hpp"
#include "local/unicode_text.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// The components of a path as a comparison sees them: the root, then every
// name; empty parts (doubled or trailing "/") and inner "." are not components.
std::vector<std::string_view> components(const std::string& path) {
    std::vector<std::string_view> parts;
    const std::string_view text(path);
    if (text.starts_with('/')) parts.emplace_back("/");
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        const bool leading_dot = part == "." && parts.empty();
        if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

// True when `path` is `base` or lies under it, by whole components.
bool within(const fs::path& path, const fs::path& base) {
    const auto p = components(path.native());
    const auto b = components(base.native());
    return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool either_within(const fs::path& a, const fs::path& b) { return within(a, b) || within(b, a); }

// The path as given and, when it can be worked out, with its symbolic links
// resolved (as far as it exists) and "." and ".." taken out.
std::vector<fs::path> forms(const fs::path& path) {
    std::vector<fs::path> result{path};
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec && resolved != path) result.push_back(std::move(resolved));
    return result;
}

bool any_overlap(const fs::path& a, const fs::path& b) {
    for (const auto& x : forms(a)) {
        for (const auto& y : forms(b)) {
            if (either_within(x, y)) return true;
        }
    }
    return false;
}

}  // namespace

std::string clean_type_entry(std::string_view piece) {
    while (piece.starts_with('*')) piece.remove_prefix(1);
    while (piece.starts_with('.')) piece.remove_prefix(1);
    return lowercase(piece);
}

std::string clean_name_entry(std::string_view piece) {
    while (piece.starts_with('/')) piece.remove_prefix(1);
    while (piece.ends_with('/')) piece.remove_suffix(1);
    return std::string(piece);
}

std::vector<std::string> clean_rule_list(std::string_view text, RuleField field) {
    std::vector<std::string> entries;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(",;\n", pos);
        const std::string_view piece =
            unicode_text::trim_unicode_space(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
        std::string cleaned = field == RuleField::Types ? clean_type_entry(piece) : clean_name_entry(piece);
        if (!cleaned.empty()) entries.push_back(std::move(cleaned));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

bool paths_overlap(const fs::path& candidate, const fs::path& existing) {
    // The existing folder is compared in its canonical form (or as given when
    // it cannot be resolved); the candidate is resolved too, where it exists,
    // so that a link in front of either one cannot hide an overlap.
    std::error_code ec;
    fs::path canonical = fs::canonical(existing, ec);
    if (ec) canonical = existing;
    return either_within(candidate, canonical) || any_overlap(candidate, existing);
}

bool there_overlaps_pair(const std::vector<Pair>& pairs, std::string_view there) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& pair) {
        return path_within(there, pair.there) || path_within(pair.there, there);
    });
}

bool local_overlaps_pair(const std::vector<Pair>& pairs, const fs::path& path) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& pair) { return any_overlap(path, pair.local); });
}

bool dir_not_empty(const fs::path& path) {
    std::error_code ec;
    fs::directory_iterator listing(path, ec);
    if (ec) return true;  // a folder that cannot be listed may hold anything
    return listing != fs::directory_iterator();
}

std::optional<std::string> next_nested_folder(std::span<const std::string> folders, std::size_t& position,
                                              std::span<const std::string> others) {
    const auto lies_under = [](std::string_view entry, std::string_view outer) {
        return entry.size() > outer.size() && entry.starts_with(outer) && entry[outer.size()] == '/';
    };
    while (position < folders.size()) {
        const std::string& entry = folders[position++];
        for (const std::string& outer : others) {
            if (lies_under(entry, outer)) return entry;
        }
    }
    return std::nullopt;
}

}  // namespace dravik
