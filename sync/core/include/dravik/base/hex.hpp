// Bytes written as text: content hashes, random names.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dravik {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace dravik
