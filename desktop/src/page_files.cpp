#include "page_files.hpp"

#include <brotli/decode.h>

namespace dravik {

const PageFile* find_page_file(const EmbeddedPage& page, std::string_view key) {
    for (const PageFile& file : page.files) {
        if (file.key == key) return &file;
    }
    return nullptr;
}

std::optional<std::string> unpack(const PageFile& file) {
    std::string out(file.size, '\0');
    size_t decoded = out.size();
    // The one-shot decoder fails when the stream needs more room than recorded,
    // and `decoded` tells a short one.
    const BrotliDecoderResult result = BrotliDecoderDecompress(file.packed.size(), file.packed.data(), &decoded,
                                                               reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
    return out;
}

}  // namespace dravik
