// Bytes written as text: content hashes, random names.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravik {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

// A content hash as text, or none, read as a std::optional<std::string> is.
// A SHA-256 in lower-case hex (64 characters) is held as its 32 bytes and
// written out again when read, so that a plan of a large folder does not hold
// a text of its own for every step; any other text (empty, or not a hash of
// ours) is held as it is.
class ShaText {
public:
    ShaText() noexcept = default;
    explicit ShaText(std::nullopt_t) noexcept {}
    explicit ShaText(std::string_view text);
    explicit ShaText(const std::string& text) : ShaText(std::string_view(text)) {}
    explicit ShaText(const char* text) : ShaText(std::string_view(text)) {}
    explicit ShaText(const std::optional<std::string>& text);
    ShaText(const ShaText& other);
    ShaText(ShaText&& other) noexcept;
    ShaText& operator=(const ShaText& other);
    ShaText& operator=(ShaText&& other) noexcept;
    ~ShaText();

    bool has_value() const noexcept { return kind_ != Kind::None; }
    explicit operator bool() const noexcept { return has_value(); }
    // The text; empty when there is none.
    std::string value() const;
    std::string operator*() const { return value(); }
    // `sha->size()` and the like, on the text written out.
    struct Arrow {
        std::string text;
        const std::string* operator->() const { return &text; }
    };
    Arrow operator->() const { return Arrow{value()}; }
    void reset() noexcept;
    // The 32 bytes of a SHA-256 held as one; null for any other text or none.
    const unsigned char* digest() const noexcept { return kind_ == Kind::Digest ? bytes_ : nullptr; }
    // There is a text and it is `text`.
    bool equals(std::string_view text) const;

    friend bool operator==(const ShaText& a, const ShaText& b);
    friend bool operator==(const ShaText& a, std::string_view b) { return a.equals(b); }
    friend bool operator==(const ShaText& a, const std::string& b) { return a.equals(b); }
    friend bool operator==(const ShaText& a, const char* b) { return a.equals(b); }
    friend bool operator==(const ShaText& a, const std::optional<std::string>& b) {
        return b ? a.equals(*b) : !a.has_value();
    }
    friend std::ostream& operator<<(std::ostream& out, const ShaText& sha);

private:
    enum class Kind : unsigned char { None, Digest, Text };
    const std::string* text() const;

    Kind kind_ = Kind::None;
    // Digest: the 32 bytes; Text: the address of a std::string of its own.
    unsigned char bytes_[32] = {};
};

}  // namespace dravik
