// The pieces of placing and sending one file that the transfer phases also
// use on their own, for many files at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/engine/placing.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/transfers.hpp"

namespace dravik {

// Something that is not a folder (a file, a link) on the way to a path: put
// there since planning, which sees it next time and says so.
bool in_the_way_since_planning(const SyncError& error);

// A path from the service that a download may be put at: a name this folder
// could have made itself, whose folders are real folders (or missing).
Result<void> writable_target(const std::filesystem::path& root, std::string_view path);

// The row's content hash, when it is one a download can be checked against.
std::optional<std::string> usable_sha(const RemoteRow& row);

// Sends the snapshot's file. The file is opened through the folder and
// checked against its snapshot once; the bytes sent are read from that very
// file, whatever is put at its path meanwhile.
Result<UploadOutcome> upload_snapshot(const PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                      std::string_view sha, std::string_view base);

// Gives an open file the service's time for it (see `finish_download`).
Result<void> set_file_time(int fd, double mtime);

// Downloads the content into its part file. What an earlier attempt left
// under the content's name may be bytes of another file, or of a version
// replaced while it was fetched: when going on from them fails the check (the
// part file is then gone), the file is fetched once more from its start
// instead of waiting a whole pass. With `unflushed`, the part file is left
// open and unflushed there (see `download_file`).
Result<Downloaded> fetch_into_part(const ApiClient& client, std::string_view id, const PartFile& part,
                                   std::string_view sha, std::uint64_t size, UniqueFd* unflushed = nullptr);

}  // namespace dravik
