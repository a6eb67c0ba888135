// Pure routines the shell's commands share when they change settings: cleaning
// the text a person typed into the rule lists, whether two folders overlap,
// whether a folder is empty, and which cloud-only folders lie under others.
// They take values and answer values; loading and saving stay with the commands.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/local/settings.hpp"

namespace dravik {

// Which list of `Rules` a text is meant for.
enum class RuleField { Types, Names };

// Splits the text at "," ";" and line feeds, trims each piece, cleans it for
// the field, drops the empty ones, sorts byte-wise and removes duplicates.
std::vector<std::string> clean_rule_list(std::string_view text, RuleField field);

// Leading "*" then leading "." removed, the rest lower-cased: "*.PDF" -> "pdf",
// ".tar.gz" -> "tar.gz". May be empty.
std::string clean_type_entry(std::string_view piece);

// "/" removed from both ends; the letter case is kept. May be empty.
std::string clean_name_entry(std::string_view piece);

// True when either folder lies within the other, by whole path components
// (/a/bc is not within /a/b; a folder is within itself). Compared as given and
// with symbolic links resolved, so a link cannot hide an overlap.
bool paths_overlap(const std::filesystem::path& candidate, const std::filesystem::path& existing);

// True when the cloud path and some pair's `there` lie within each other.
bool there_overlaps_pair(const std::vector<Pair>& pairs, std::string_view there);

// True when the local path and some pair's `local` lie within each other, by
// whole components (as given, and with symbolic links resolved).
bool local_overlaps_pair(const std::vector<Pair>& pairs, const std::filesystem::path& path);

// True when the folder cannot be listed or holds at least one entry (hidden
// entries count).
bool dir_not_empty(const std::filesystem::path& path);

// From `position` on, the next entry of `folders` that lies under an entry of
// `others` (starts with it followed by "/"); `position` is left after it.
// None, with `position` at the end, when no entry is left.
std::optional<std::string> next_nested_folder(std::span<const std::string> folders, std::size_t& position,
                                              std::span<const std::string> others);

}  // namespace dravik
