// SHA-256 for tests: the digest of bytes given whole or in pieces, and its
// lowercase hexadecimal text (the form the service and the state database use).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::test {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::array<unsigned char, 32> digest() {
        std::array<unsigned char, 32> out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &length);
        return out;
    }
    std::string hex() {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char byte : digest()) {
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

inline std::array<unsigned char, 32> sha256_digest(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.digest();
}

inline std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

}  // namespace dravik::test
