// The page shown in the window: every file of the page folder, packed into the
// program when it is built, served from memory and never from the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravik {

struct PageFile {
    std::string_view key;                   // "/" and the file's name, e.g. "/index.html"
    std::string_view mime;                  // the Content-Type it is served with
    std::span<const unsigned char> packed;  // Brotli stream
    std::size_t size;                       // size once decompressed
};

struct EmbeddedPage {
    std::span<const PageFile> files;
    // 'sha256-…' of each script, in the order of `files`, computed from the
    // served bytes at build time.
    std::span<const std::string_view> script_hashes;
    std::span<const unsigned char> tray_icon;  // PNG, 44 x 44
};

// Defined by the source that the build generates from the page folder.
const EmbeddedPage& embedded_page();

// The file under `key`, or nothing: only the page's own files exist.
const PageFile* find_page_file(const EmbeddedPage& page, std::string_view key);

// The served bytes; nothing when the packed stream is damaged or does not
// decompress to exactly the recorded size.
std::optional<std::string> unpack(const PageFile& file);

}  // namespace dravik
