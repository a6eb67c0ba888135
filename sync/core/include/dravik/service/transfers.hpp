// Moving file content: resumable uploads in pieces and ranged downloads into a
// part file verified by size and SHA-256. Both block the calling thread for the
// whole transfer, speed-limiter sleeps included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/service/client.hpp"

namespace dravik {

// The service holds the content.
struct Uploaded {
    std::string id;               // never empty: an answer without one is a Server error
    std::optional<double> mtime;  // the service's time, when the finish answer gave one

    bool operator==(const Uploaded&) const = default;
};
// The local file no longer matched its snapshot while it was sent.
struct LocalChanged {
    bool operator==(const LocalChanged&) const = default;
};
// The service's file no longer matches the expected base.
struct CloudChanged {
    std::optional<RemoteRow> current;  // the service's present entry, when the answer gave a readable one

    bool operator==(const CloudChanged&) const = default;
};
using UploadOutcome = std::variant<Uploaded, LocalChanged, CloudChanged>;

// 409 and 423 answers (and pieces that make no progress) one upload may meet
// before it gives up with a Server error.
inline constexpr int kUploadRetries = 5;

// Sends the file open at `file` as the snapshot (mtime in seconds, size, sha)
// describes it, to `path` (a local relative path) in the service. `base` is the
// hash of the service's version last agreed on, if any. Each piece streams
// from the file in blocks of at most 64 KiB, whatever the service's piece
// size; a file that turns out shorter than its snapshot is `LocalChanged`.
Result<UploadOutcome> upload_file(const ApiClient& client, std::string_view path, int file, double mtime,
                                  std::uint64_t size, std::string_view sha, const std::optional<std::string>& base);
// The same for the regular file at `absolute`, opened only once the service
// wants its bytes, without following a link at its name.
Result<UploadOutcome> upload_file(const ApiClient& client, std::string_view path, const std::filesystem::path& absolute,
                                  double mtime, std::uint64_t size, std::string_view sha,
                                  const std::optional<std::string>& base);

// A partial download: its name in the folder that holds it, reached through
// that folder's open descriptor (for a synced folder, its temporary area as
// checked when the pass opened it). The descriptor stays the caller's.
struct PartFile {
    int folder = -1;
    std::string name;
    // Nothing stood at the name when the folder was listed just before: the
    // part file is made afresh without looking for one to go on from.
    bool fresh = false;
};

// Fills the part file with the service file `id`, resuming from what it
// already holds. True: it holds exactly `size` bytes hashing to `sha`. False:
// the service no longer has the file or the bytes did not match; the part file
// is then gone. Nothing but the part file is ever written: a link, a pipe or a
// file with a second name elsewhere found at its name is removed and the
// content fetched whole into a file made afresh.
//
// Two failures are about this one file and leave no part file behind: the
// service's file is not `size` bytes long (its answer announces another
// length, or its body ends short of or goes past `size`), an `Io` error whose
// text says so; and the disk here is full, an `Io` error of the system's kind
// (`is_out_of_room`) whose text says so, so that the part file does not keep
// the disk full for everything else.
//
// The part file is flushed before this returns true, unless `unflushed` is
// given: then, on true, its writing back has only been started and the open
// file is handed over in `*unflushed`, for the caller to flush (`flush_file`)
// before the part file is put anywhere. A worker fetching many small files
// flushes them together this way while the next ones arrive.
Result<bool> download_file(const ApiClient& client, std::string_view id, const PartFile& part, std::string_view sha,
                           std::uint64_t size, UniqueFd* unflushed = nullptr);
// The error a failed write or flush of the part file becomes: when the disk
// is full, the part file is removed (what it holds would keep the disk full)
// and the error says so in this program's words; any other error is as it was.
SyncError part_write_failed(const PartFile& part, SyncError error);

// The same for a part file named by path; its folder is opened as given.
Result<bool> download_file(const ApiClient& client, std::string_view id, const std::filesystem::path& part,
                           std::string_view sha, std::uint64_t size);

}  // namespace dravik
