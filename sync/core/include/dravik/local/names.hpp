// Rules on the names and relative paths of synced files and folders.
//
// A relative path is UTF-8 text with "/" between names, no leading or trailing
// "/", names in Unicode NFC; a path has at most 1000 bytes and a name at most
// 255. Lengths are counted in bytes and every comparison is byte-wise, except
// where a rule compares names ignoring case: then both sides are lower-cased
// with the Unicode default (full) lower-case mapping, see `lowercase`.
//
// Everything here is pure text work, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravik/local/settings.hpp"

namespace dravik {

// ---- Text ------------------------------------------------------------------

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);
// Appends one code point (a Unicode scalar value) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The bytes read as UTF-8, every ill-formed sequence (each maximal invalid
// subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode canonical composition (NFC). Text that is not valid UTF-8 comes back
// unchanged: there is no composed form of it to give.
std::string nfc(std::string_view text);
// True when the text is surely its own NFC form, told without composing it
// (no character at or above U+0300 but kana, unified ideographs and Hangul
// syllables); false means "maybe not".
bool nfc_as_is(std::string_view text);
// True when every byte is ASCII: such a text has no other Unicode spelling.
bool all_ascii(std::string_view text);

// The Unicode default lower-case mapping of the whole text, full mapping (a
// character may become several: U+0130 becomes "i" and U+0307) with the final
// sigma rule (a capital sigma ending a word becomes U+03C2). Bytes that are not
// valid UTF-8 are copied unchanged.
std::string lowercase(std::string_view text);

// The white space of ASCII text: space, tab, line feed, carriage return, form
// feed and vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// The text without the characters of `space` at either end. Only single bytes
// are trimmed: a caller that wants Unicode white space gone trims that instead.
std::string_view trim_ascii(std::string_view text, std::string_view space = kAsciiSpace);

// ---- Names and paths -------------------------------------------------------

// Names never synced: hidden names (leading "."), Office lock files ("~$"),
// and the Finder and Explorer droppings "Icon\r", "Thumbs.db", "desktop.ini".
bool is_junk_name(std::string_view name);

// A name that may be synced: not empty, not junk, under 256 bytes, no "\",
// no control character below U+0020, valid UTF-8.
bool valid_name(std::string_view name);

// 1 to 1000 bytes, and every part between "/" a valid name.
bool valid_rel_path(std::string_view path);

// The last name of a path: the text after its last "/" (the whole path when
// it has none).
std::string_view last_component(std::string_view path);

// The folders of a path with their final "/" ("a/b/" for "a/b/c.txt"); empty
// for a path with no "/".
std::string_view folder_part(std::string_view path);

// The folders that contain the path, outermost first: a/b/c.txt gives a, a/b.
std::vector<std::string> ancestor_folders(std::string_view path);

// True when the path is the base or lies under it; never for an empty base.
bool path_within(std::string_view path, std::string_view base);

// True when the path is one of the folders or lies under one; the empty entry
// stands for the top of the folder and contains every path.
bool path_in_folders(const std::vector<std::string>& folders, std::string_view path);

// ---- What is not synced ----------------------------------------------------

// True when one name is excluded by the rules: a `names` entry ignoring case,
// or, for a file, an extension listed in `types` (entries are stored lower case).
bool rules_component_match(const Rules& rules, std::string_view name, bool is_file);

// True when any part of the path is excluded; only the last part is a file.
bool rules_exclude(const Rules& rules, std::string_view path, bool is_file);

// True when this folder's engine leaves the path alone: cloud-only folders,
// places of folder pairs, and other computers' folders not kept.
bool path_skipped(const Config& config, std::string_view path);

// This computer's folder name in the service, made from its device name.
std::string device_folder_name(std::string_view device);

// The text with / \ : * ? " < > | and every character up to U+0020 turned into
// spaces; nothing else changes (no normalisation, no trimming).
std::string replace_unsafe_chars(std::string_view text);

// ---- The service's own spelling of names ------------------------------------

// The folders of the service by their NFC form, each with the spelling the
// service gives it. Another computer may have named a folder in another
// Unicode normalisation; a path made here (always NFC) then goes into the
// service's folder rather than into a second one beside it. Where the service
// holds a folder in both spellings, the NFC one is used.
class ServiceSpellings {
public:
    // Notes the folder, as the service spells it.
    void add_folder(std::string_view service_folder);
    // Notes every folder that holds the service path.
    void add_folders_of(std::string_view service_path);
    // The service's spelling of a folder given in NFC, or none when unknown.
    std::optional<std::string> folder(std::string_view nfc_folder) const;
    // The NFC path with its folders as the service spells them: the longest
    // known folder on the way decides; the last name is kept as it is.
    std::string respell(std::string_view nfc_path) const;
    bool empty() const { return folders_.empty(); }

private:
    std::unordered_map<std::string, std::string> folders_;  // NFC folder -> service spelling
};

// ---- Can a path from the service be made here? ------------------------------

// Lower-cased relative path -> the path as spelled here (or already planned).
// Kept by the planner while it plans a pass on a case-insensitive folder.
using CaseMap = std::unordered_map<std::string, std::string>;

// A path the service gave that this folder could never hold: not a valid
// relative path (empty, absolute, "." or "..", a hidden name such as the marker
// or the temporary area, too long, ...). The text, or none. (A name in another
// Unicode normalisation is held here under its NFC form.)
std::optional<std::string> service_path_problem(std::string_view path);

// True when a part of a path breaks the Windows name rules: a reserved device
// stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9), one of < > : " | ? *, or a trailing
// "." or space.
bool windows_name_refused(std::string_view part);

// None, or the reason the path cannot be created in this folder. The Windows
// rules apply when the environment variable DRAVIK_SYNC_WINNAMES is present;
// the case maps matter only when the folder is case-insensitive.
std::optional<std::string> local_name_problem(bool case_insensitive, std::string_view path,
                                              const CaseMap& file_case_map, const CaseMap& folder_case_map);

}  // namespace dravik
