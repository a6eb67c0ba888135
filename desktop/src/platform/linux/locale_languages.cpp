/*
 * Turns GLib locale names into hyphenated language tags. Codeset and modifier are cut off, "C",
 * "POSIX" and empty names are dropped, and tags with any character outside letters, digits and
 * hyphens are skipped.
 */
#include "platform/linux/locale_languages.hpp"

#include <algorithm>

namespace dravik::platform {

std::vector<std::string> language_tags(const std::vector<std::string>& locale_names) {
    std::vector<std::string> tags;
    for (const std::string& name : locale_names) {
        // language[_territory][.codeset][@modifier]
        std::string tag = name.substr(0, name.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::replace(tag.begin(), tag.end(), '_', '-');
        const bool plain = std::all_of(tag.begin(), tag.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!plain) continue;
        // Input order is kept and later repeats are dropped, so "ko_KR.UTF-8" then "ko_KR" give
        // one "ko-KR".
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    return tags;
}

}  // namespace dravik::platform
