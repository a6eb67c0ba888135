// The two kinds of file record a pass works with: a file as last agreed on
// both sides and a file as the service lists it. The state database stores
// them; the service client reads the second from the service's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dravik {

// A row of `base`: a file as last agreed on both sides.
struct BaseRow {
    std::string path;         // relative path, "/" separators, NFC
    std::string id;           // the service's id of the file
    std::string sha;          // SHA-256 of the agreed content, lower-case hex
    std::int64_t size = 0;    // bytes
    std::int64_t lmtime = 0;  // local modification time when agreed, ns since the epoch

    bool operator==(const BaseRow&) const = default;
};

// A row of `remote`: one file of the service side.
struct RemoteRow {
    std::string id;
    std::string path;  // relative to this folder (to the pair's place for a pair)
    std::int64_t size = 0;
    double mtime = 0;                // the service's time: seconds with fractions
    std::optional<std::string> sha;  // none when the service gave no hash

    bool operator==(const RemoteRow&) const = default;
};

}  // namespace dravik
