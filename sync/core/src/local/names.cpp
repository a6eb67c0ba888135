#include "dravik/local/names.hpp"
#include "dravik/base/notices.hpp"
#include "local/unicode_text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dravik {
namespace {

// ---- UTF-8 ------------------------------------------------------------------

struct Decoded {
    // The code point, or U+FFFD when the bytes here are ill-formed.
    char32_t cp;
    std::size_t len;  // bytes taken; for an ill-formed sequence its maximal subpart (at least 1)
    // False when the bytes at this offset do not start a well-formed sequence; cp is then U+FFFD
    // and len covers the bytes that one replacement stands for.
    bool ok;
};

// One character at `i`: the well-formed byte sequences of the Unicode
// standard (table 3-7), so that lossy decoding replaces exactly the maximal
// ill-formed subparts.
Decoded decode_at(std::string_view s, std::size_t i) {
    const unicode_text::Decoded d = unicode_text::decode_one(s.substr(i));
    // A length of 0 marks ill-formed input, and bad_length then gives the span to skip.
    if (d.length == 0) return {0xFFFD, d.bad_length, false};
    return {d.code, d.length, true};
}

// The characters of one text with their byte offsets; ill-formed bytes are
// kept as they stand (ok == false) so that no byte is lost.
std::vector<Decoded> decode_all(std::string_view s) {
    std::vector<Decoded> chars;
    // Each entry takes at least one byte, so the input size is an upper bound on the count.
    chars.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        chars.push_back(d);
        // len is at least 1, so the loop always advances and ends.
        i += d.len;
    }
    return chars;
}

// ---- Character properties ----------------------------------------------------

bool is_cased(char32_t c) {
    // Cased means a letter of category Lu, Ll or Lt, or any character utf8proc reports as lower or
    // upper case.
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           utf8proc_islower(static_cast<utf8proc_int32_t>(c)) || utf8proc_isupper(static_cast<utf8proc_int32_t>(c));
}

// Case_Ignorable: marks, format characters, modifiers, and the word-inner
// punctuation of the word-break rules (MidLetter, MidNumLet, Single_Quote).
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x0027:
        case 0x002E:
        case 0x003A:
        case 0x00B7:
        case 0x0387:
        case 0x055F:
        case 0x05F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// The final sigma condition: a cased letter before (skipping case-ignorable
// characters) and none after.
bool ends_word(const std::vector<Decoded>& chars, std::size_t at) {
    bool cased_before = false;
    // The k-- > 0 form visits at-1 down to 0 and stops without the unsigned index wrapping.
    for (std::size_t k = at; k-- > 0;) {
        // An ill-formed byte ends the search, so it counts as no cased letter before.
        if (!chars[k].ok) break;
        if (is_case_ignorable(chars[k].cp)) continue;
        cased_before = is_cased(chars[k].cp);
        break;
    }
    if (!cased_before) return false;
    // Example: in "ΟΔΟΣ" the sigma has a cased Ο before and nothing after, so it ends a word; in
    // "ΣΑ" nothing cased comes before, so it does not. An ill-formed byte after ends the scan and
    // counts as the word ending.
    for (std::size_t k = at + 1; k < chars.size(); ++k) {
        if (!chars[k].ok) break;
        if (is_case_ignorable(chars[k].cp)) continue;
        return !is_cased(chars[k].cp);
    }
    return true;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Encodes by range of the value; for example U+FFFD gives 0xEF 0xBF 0xBD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- Text ---------------------------------------------------------------------

bool utf8_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII (hashes, ids, most of a path) go eight bytes at a time.
        if (bytes.size() - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // The mask tests the high bit of all eight bytes at once; zero means the whole word is
            // ASCII.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        // Reached when fewer than eight bytes remain or the word held a non-ASCII byte, so ASCII
        // bytes are still taken one by one.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        auto d = decode_at(bytes, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decode_at(bytes, i);
        if (d.ok) {
            // Well-formed sequences are copied byte for byte; each maximal ill-formed subpart
            // becomes one U+FFFD, so "a\xFFb" becomes "a", EF BF BD, "b".
            out.append(bytes.substr(i, d.len));
        } else {
            append_utf8(out, 0xFFFD);
        }
        i += d.len;
    }
    return out;
}

bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool nfc_as_is(std::string_view text) {
    // Every character below U+0300 (lead bytes below 0xCC) is its own NFC
    // form, so most names, accented Latin ones too, need no work at all. So
    // are the kana (but for the two combining voiced marks), the unified
    // ideographs and the Hangul syllables, and none of them joins the
    // character before it: names in Japanese, Chinese and Korean need none
    // either. A Hangul syllable can join a final jamo after it, and a kana a
    // voiced mark after it, but neither of those is in these ranges.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0xCC) {
            ++i;
            continue;
        }
        // Only lead bytes 0xE3 to 0xED start three-byte characters from U+3000 up to U+DFFF; any
        // other lead at or above 0xCC, or a truncated sequence, goes to utf8proc.
        if (lead < 0xE3 || lead > 0xED || text.size() - i < 3) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        const auto third = static_cast<unsigned char>(text[i + 2]);
        if ((second & 0xC0) != 0x80 || (third & 0xC0) != 0x80) return false;
        // Three-byte decode: E6 97 A5 gives (6 << 12) | (0x17 << 6) | 0x25 = U+65E5, inside the
        // ideograph range.
        const char32_t cp = ((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
        const bool kana = cp >= 0x3040 && cp <= 0x30FF && cp != 0x3099 && cp != 0x309A;
        const bool ideograph = cp >= 0x4E00 && cp <= 0x9FFF;
        const bool syllable = cp >= 0xAC00 && cp <= 0xD7A3;
        if (!kana && !ideograph && !syllable) return false;
        i += 3;
    }
    return true;
}

std::string nfc(std::string_view text) {
    if (nfc_as_is(text)) return std::string(text);
    utf8proc_uint8_t* composed = nullptr;
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // On a utf8proc error the input is returned unchanged rather than failing.
    if (n < 0) return std::string(text);
    // The buffer was allocated by utf8proc and is released with std::free after the copy below is
    // made.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
}

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Pure ASCII needs only A-Z folded, so the decode and utf8proc lookups are skipped.
    if (all_ascii(text)) {
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    const auto chars = decode_all(text);
    // Tracks the byte position of each entry so ill-formed bytes can be copied out of the input
    // unchanged.
    std::size_t offset = 0;
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto& d = chars[k];
        if (!d.ok) {
            out.append(text.substr(offset, d.len));
        } else if (d.cp == 0x0130) {
            append_utf8(out, U'i');  // the one unconditional full mapping to two characters
            append_utf8(out, 0x0307);
        } else if (d.cp == 0x03A3) {
            // Σ becomes final ς at the end of a word and σ elsewhere, which a per-character
            // mapping cannot decide.
            append_utf8(out, ends_word(chars, k) ? 0x03C2 : 0x03C3);
        } else {
            // Everything else takes utf8proc's single-character lowercase mapping.
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
        }
        offset += d.len;
    }
    return out;
}

// ---- Names and paths ------------------------------------------------------------

bool is_junk_name(std::string_view name) {
    // Empty is not junk here; valid_name refuses it on its own.
    if (name.empty()) return false;
    // Covers dot names, including "." and "..", and names starting with "~$".
    if (name.starts_with('.') || name.starts_with("~$")) return true;
    // "Icon\r" ends in a carriage return byte.
    return name == "Icon\r" || name == "Thumbs.db" || name == "desktop.ini";
}

bool valid_name(std::string_view name) {
    // The 256 limit counts bytes, not characters.
    if (name.empty() || name.size() >= 256 || is_junk_name(name)) return false;
    for (char c : name) {
        // '/' is not checked here because valid_rel_path splits on it before calling.
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return utf8_valid(name);
}

bool valid_rel_path(std::string_view path) {
    // Every component must be a valid name, so a leading, trailing or doubled slash gives an empty
    // component and fails, as in "a//b".
    if (path.empty() || path.size() > 1000) return false;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        if (!valid_name(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// space is a set of bytes to strip; text made only of them gives an empty view, and the result is
// a view into text.
std::string_view trim_ascii(std::string_view text, std::string_view space) {
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// "a/b/c.txt" gives "c.txt"; a path with no slash is returned whole.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b/c.txt" gives "a/b/", keeping the slash; a top-level name gives an empty view.
std::string_view folder_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

// "a/b/c" gives "a" and "a/b"; the last component is never included.
std::vector<std::string> ancestor_folders(std::string_view path) {
    std::vector<std::string> folders;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        folders.emplace_back(path.substr(0, slash));
    return folders;
}

bool path_within(std::string_view path, std::string_view base) {
    if (base.empty()) return false;
    // The '/' check keeps base "a/b" from matching "a/bc" while matching "a/b" and "a/b/c"; an
    // empty base matches nothing.
    return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

bool path_in_folders(const std::vector<std::string>& folders, std::string_view path) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return folder.empty() || path_within(path, folder); });
}

// ---- What is not synced -------------------------------------------------------------

bool rules_component_match(const Rules& rules, std::string_view name, bool is_file) {
    if (rules.names.empty() && (!is_file || rules.types.empty())) return false;
    // Names compare case-insensitively, with both sides lowercased.
    const auto lower = lowercase(name);
    for (const auto& entry : rules.names) {
        if (lowercase(entry) == lower) return true;
    }
    if (is_file) {
        for (const auto& type : rules.types) {
            // The entry is taken as stored: entries are kept lower case, so one
            // with capitals never matches.
            if (lower.size() > type.size() && lower.ends_with(type) && lower[lower.size() - type.size() - 1] == '.')
                return true;
        }
    }
    return false;
}

bool rules_exclude(const Rules& rules, std::string_view path, bool is_file) {
    if (rules.names.empty() && rules.types.empty()) return false;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const auto part = path.substr(start, last ? std::string_view::npos : slash - start);
        // Only the final component is tested as a file, so folders along the path match on names
        // only and never on types.
        if (rules_component_match(rules, part, last && is_file)) return true;
        if (last) return false;
        start = slash + 1;
    }
}

bool path_skipped(const Config& config, std::string_view path) {
    for (const auto& cloud_only : config.skip) {
        if (path_within(path, cloud_only)) return true;
    }
    // For a pair's own config only the skip list applies.
    if (config.pair) return false;
    // The dravik folder's engine: a pair's place is synced by the pair's own engine only.
    for (const auto& pair : config.folders) {
        if (path_within(path, pair.there)) return true;
    }
    // The first component, or the whole path when there is no slash.
    const auto top = path.substr(0, path.find('/'));
    // A top-level folder listed in computers is skipped unless it is this device's own folder or
    // is listed in keep.
    if (!contains(config.computers, top)) return false;
    if (top == device_folder_name(config.device)) return false;
    return !contains(config.keep, top);
}

std::string device_folder_name(std::string_view device) {
    const auto composed = nfc(utf8_lossy(device));
    std::string cleaned;
    cleaned.reserve(composed.size());
    for (char c : composed) {
        // Slashes, backslashes, controls and the space byte become spaces; bytes from 0x80 up are
        // left, so multibyte characters stay intact.
        const bool unsafe = c == '/' || c == '\\' || (static_cast<unsigned char>(c) <= 0x20);
        cleaned += unsafe ? ' ' : c;
    }
    // Trim, drop leading dots, trim again: " .. Mac " becomes ".. Mac", then " Mac", then "Mac".
    auto name = unicode_text::trim_unicode_space(cleaned);
    while (name.starts_with('.')) name.remove_prefix(1);
    name = unicode_text::trim_unicode_space(name);
    if (name.empty()) return "This computer";
    return std::string(name);
}

std::string replace_unsafe_chars(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = ' ';
                break;
            default:
                // Bytes from 0x80 up compare above 0x20 as unsigned, so UTF-8 sequences are never
                // split by a replacement.
                if (static_cast<unsigned char>(c) <= 0x20) c = ' ';
        }
    }
    return out;
}

// ---- Can a path from the service be made here? ----------------------------------------

std::optional<std::string> service_path_problem(std::string_view path) {
    if (!valid_rel_path(path)) return notice_text(Notice::NameNotForComputer);
    return std::nullopt;
}

bool windows_name_refused(std::string_view part) {
    // The stem is the part before the first dot with trailing Unicode spaces removed, so "con
    // .txt" gives "con", uppercased to "CON" and refused.
    auto stem = unicode_text::trim_unicode_space_end(part.substr(0, part.find('.')));
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // COM1 to COM9 and LPT1 to LPT9; COM0 and names of any other length pass.
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
        upper[3] <= '9')
        return true;
    if (part.find_first_of("<>:\"|?*") != std::string_view::npos) return true;
    // Names ending in a dot or a space are refused as well.
    return part.ends_with('.') || part.ends_with(' ');
}

std::optional<std::string> local_name_problem(bool case_insensitive, std::string_view path,
                                              const CaseMap& file_case_map, const CaseMap& folder_case_map) {
    const auto cannot_be_used = [] { return notice_text(Notice::NameNotForComputer); };
    if (!valid_rel_path(path)) return cannot_be_used();

    // Windows naming rules are applied to each component only when this environment variable is
    // set, whatever its value.
    if (std::getenv("DRAVIK_SYNC_WINNAMES") != nullptr) {
        for (std::size_t start = 0;;) {
            const auto slash = path.find('/', start);
            const auto part =
                path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (windows_name_refused(part)) return cannot_be_used();
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }

    if (!case_insensitive) return std::nullopt;
    // The maps are keyed by lowercased path with the spelling already present as value; an entry
    // with the same spelling is the same item, not a clash.
    if (auto it = file_case_map.find(lowercase(path)); it != file_case_map.end() && it->second != path) {
        return notice_text(Notice::FileCaseClash, it->second);
    }
    // Each ancestor folder is checked the same way against the folder map, and the first clash
    // found is reported.
    for (const auto& folder : ancestor_folders(path)) {
        if (auto it = folder_case_map.find(lowercase(folder)); it != folder_case_map.end() && it->second != folder) {
            return notice_text(Notice::FolderCaseClash, it->second);
        }
    }
    return std::nullopt;
}

void ServiceSpellings::add_folder(std::string_view service_folder) {
    std::string key = nfc(service_folder);
    // try_emplace keeps the first spelling seen for a composed key.
    auto [it, fresh] = folders_.try_emplace(std::move(key), service_folder);
    // A later spelling that is itself the composed form replaces the stored one, so once a folder
    // is seen already in NFC, that spelling wins over a decomposed one.
    if (!fresh && it->first == service_folder) it->second = std::string(service_folder);
}

void ServiceSpellings::add_folders_of(std::string_view service_path) {
    // Registers every ancestor folder of the path, such as "a" and "a/b" for "a/b/c", but not the
    // last component.
    for (auto slash = service_path.find('/'); slash != std::string_view::npos;
         slash = service_path.find('/', slash + 1))
        add_folder(service_path.substr(0, slash));
}

std::optional<std::string> ServiceSpellings::folder(std::string_view nfc_folder) const {
    // The key must already be NFC, as add_folder stores it.
    auto it = folders_.find(std::string(nfc_folder));
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

std::string ServiceSpellings::respell(std::string_view nfc_path) const {
    if (folders_.empty()) return std::string(nfc_path);
    // Tries the deepest folder first and shortens toward the root; slash > 0 keeps an empty prefix
    // from being looked up. Example: with "Café" stored as a decomposed spelling, "Café/x/y.txt"
    // tries "Café/x", then "Café", and returns the decomposed "Café" followed by "/x/y.txt".
    for (auto slash = nfc_path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = nfc_path.rfind('/', slash - 1)) {
        auto it = folders_.find(std::string(nfc_path.substr(0, slash)));
        if (it != folders_.end()) return it->second + std::string(nfc_path.substr(slash));
    }
    return std::string(nfc_path);
}

}  // namespace dravik
