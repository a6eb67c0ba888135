/*
 * Converts bytes to lower-case hexadecimal text and stores ShaText values compactly. A ShaText
 * made from exactly 64 lower-case hex digits keeps the 32 decoded bytes inline as a Digest. Any
 * other text is copied to a heap string, and that string's pointer is kept in the same byte buffer
 * as a Text. The copy, move and reset members keep each heap string owned by one object, and a
 * moved-from value becomes None. value, equals and == read either form back.
 */
#include "dravik/base/hex.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ostream>

namespace dravik {

namespace {

// Two lower-case hexadecimal digits per byte into `out`, which has room for them.
void write_hex(std::span<const unsigned char> bytes, char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const unsigned char b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 0x0F];
    }
}

constexpr std::size_t kDigestBytes = 32;

// The value of a lower-case hexadecimal digit, or -1.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads 64 lower-case hexadecimal digits into 32 bytes; false for any other text.
bool read_digest(std::string_view text, unsigned char* into) {
    if (text.size() != 2 * kDigestBytes) return false;
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For example, digits 'a' and '7' give high 10 and low 7, so the byte is 10<<4|7, which is
        // 0xA7.
        into[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2, '\0');
    write_hex(bytes, out.data());
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

ShaText::ShaText(std::string_view text) {
    if (read_digest(text, bytes_)) {
        kind_ = Kind::Digest;
        return;
    }
    // The address of the heap copy is reinterpreted as raw bytes and stored at the front of
    // bytes_, which must have room for a pointer; text() reverses this.
    const auto own = std::bit_cast<std::array<unsigned char, sizeof(const std::string*)>>(
        static_cast<const std::string*>(new std::string(text)));
    std::copy(own.begin(), own.end(), bytes_);
    kind_ = Kind::Text;
}

ShaText::ShaText(const std::optional<std::string>& text) {
    if (text) *this = ShaText(std::string_view(*text));
}

ShaText::ShaText(const ShaText& other) {
    if (other.kind_ == Kind::Text) {
        *this = ShaText(std::string_view(*other.text()));
    } else {
        kind_ = other.kind_;
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
}

ShaText::ShaText(ShaText&& other) noexcept : kind_(other.kind_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.kind_ = Kind::None;  // a text of its own is this one's now
}

ShaText& ShaText::operator=(const ShaText& other) {
    // The copy is made into a temporary before the move-assignment, so a failed allocation leaves
    // this object unchanged.
    if (this != &other) *this = ShaText(other);
    return *this;
}

ShaText& ShaText::operator=(ShaText&& other) noexcept {
    if (this != &other) {
        // This object's own heap string is freed before it takes over the other object's bytes and
        // ownership.
        reset();
        kind_ = other.kind_;
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.kind_ = Kind::None;
    }
    return *this;
}

ShaText::~ShaText() { reset(); }

void ShaText::reset() noexcept {
    if (kind_ == Kind::Text) delete text();
    kind_ = Kind::None;
}

const std::string* ShaText::text() const {
    std::array<unsigned char, sizeof(const std::string*)> own{};
    std::copy_n(bytes_, own.size(), own.begin());
    return std::bit_cast<const std::string*>(own);
}

std::string ShaText::value() const {
    switch (kind_) {
        case Kind::Digest:
            return hex_lower(std::span<const unsigned char>(bytes_, kDigestBytes));
        case Kind::Text:
            return *text();
        case Kind::None:
            break;
    }
    return {};
}

bool ShaText::equals(std::string_view text) const {
    switch (kind_) {
        case Kind::Digest: {
            // Written out and compared: a text in capitals is another text.
            if (text.size() != 2 * kDigestBytes) return false;
            char written[2 * kDigestBytes];
            write_hex(std::span<const unsigned char>(bytes_, kDigestBytes), written);
            return std::memcmp(written, text.data(), sizeof written) == 0;
        }
        case Kind::Text:
            return *this->text() == text;
        case Kind::None:
            break;
    }
    return false;
}

bool operator==(const ShaText& a, const ShaText& b) {
    // Values of different kinds never compare equal. A Text can never spell a digest, because 64
    // lower-case hex digits always become a Digest.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case ShaText::Kind::Digest:
            return std::memcmp(a.bytes_, b.bytes_, kDigestBytes) == 0;
        case ShaText::Kind::Text:
            return *a.text() == *b.text();
        case ShaText::Kind::None:
            break;
    }
    // Two None values compare equal.
    return true;
}

std::ostream& operator<<(std::ostream& out, const ShaText& sha) {
    if (!sha) return out << "(none)";
    return out << '"' << sha.value() << '"';
}

}  // namespace dravik
