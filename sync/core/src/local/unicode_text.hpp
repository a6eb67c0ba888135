// Small UTF-8 routines shared by the names, the system queries and the
// settings edits: decoding one character, and trimming at Unicode white space.
// (Validity and lossy decoding are in names.hpp.) Internal to the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::unicode_text {

// Length of the valid UTF-8 sequence at the start of `s` and its code point;
// `length` 0 means `s` starts with an invalid sequence, whose maximal subpart
// (the bytes a decoder must replace by one U+FFFD) is `bad_length` long.
struct Decoded {
    std::size_t length = 0;
    std::size_t bad_length = 0;
    char32_t code = 0;
};

inline Decoded decode_one(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, 0, lead};
    std::size_t need = 0;
    char32_t code = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, 0};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {0, i, 0};
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, i, 0};
        code = (code << 6) | (b & 0x3F);
    }
    return {need + 1, 0, code};
}

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from the start, or the end, or both ends of
// UTF-8 text. An invalid sequence counts as a non-space character, so it is
// never cut.
inline std::string_view trim_unicode_space_start(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const Decoded d = decode_one(s.substr(start));
        if (d.length == 0 || !is_unicode_space(d.code)) break;
        start += d.length;
    }
    return s.substr(start);
}

inline std::string_view trim_unicode_space_end(std::string_view s) {
    // Walk forward remembering where the last non-space character ended.
    std::size_t end = 0, pos = 0;
    while (pos < s.size()) {
        const Decoded d = decode_one(s.substr(pos));
        const std::size_t step = d.length != 0 ? d.length : d.bad_length;
        if (d.length == 0 || !is_unicode_space(d.code)) end = pos + step;
        pos += step;
    }
    return s.substr(0, end);
}

inline std::string_view trim_unicode_space(std::string_view s) {
    return trim_unicode_space_end(trim_unicode_space_start(s));
}

}  // namespace dravik::unicode_text
