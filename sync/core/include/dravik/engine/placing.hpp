// Placing and sending one file: a fetched file put in the place of what the
// plan saw there (swapping it out in one step, with a row of the state
// database that lets the next pass put it back after a kill), a sent file's outcome recorded, and the
// checks every step makes before it touches a local file.
//
// Placed files are made lasting in groups: their folders flushed first, then
// their rows written in one transaction. The error of one step either becomes
// a line of the report or ends the pass (`classify_action_error`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/transfers.hpp"

namespace dravik {

// What carrying out a plan works on: the parts of one open synced folder
// (its engine) and the platform seams it calls. One pass's thread uses it at
// a time; the transfer workers only use `api`, which is safe to share.
struct PassContext {
    Config& config;                // root, state_dir, device, lang, system_trash, skip, folders, rules, pair
    const ApiClient& api;          // the folder's service client with the engine's limiters
    StateDb& db;                   // the folder's state.db
    bool case_insensitive;         // from the last folder identity check
    bool& refresh_folders;         // the engine's flag: read the service's folder list at the next upkeep
    SystemTrash& trash;            // the system Trash, when the settings ask for it
    Clock& clock;                  // the local date of conflict copies and the trash
    bool folders_changed = false;  // the folder upkeep made or removed a folder on either side
    // The engine's moves refused by the service, when the pass has an engine.
    std::set<std::pair<std::string, std::string>>* refused_moves = nullptr;
};

// The context of a pass of this engine; the system Trash is a seam for tests.
PassContext pass_context(Engine& engine, SystemTrash& trash = real_system_trash());

// The name of a content hash's partial file in the folder's temporary area.
std::string part_name(std::string_view sha);

// The names of the partial files in the open temporary area (empty when it
// cannot be listed).
std::vector<std::string> part_names_in(int area);

// Removes every partial file in the open temporary area: on a full disk what
// earlier downloads left to go on from would keep it full.
void let_go_of_parts(int area);

// The folder's temporary area, opened through the folder without following a
// link (and, with `create`, made when missing): every partial file is reached
// through it. It is this user's alone (mode 0700): an area of another user is
// refused, and one others may write into is narrowed and rid of what they put
// there.
[[nodiscard]] Result<UniqueFd> open_temp_area(const std::filesystem::path& root, bool create = true);

// One download outside the fetch phase. True when the content was put in place.
// `service_path` is the path as the service spells it (empty: `path`).
[[nodiscard]] Result<bool> fetch_file(PassContext& pass, std::string_view path,
                                      const std::optional<LocalEntry>& snapshot, std::string_view service_path = {});

// One upload outside the send phase. True when the service took the content.
// `service_path` is the path as the service spells it (empty: `path`).
[[nodiscard]] Result<bool> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                     std::string_view sha, std::string_view base, std::string_view service_path = {});

// Files put in place whose folders are not yet flushed and whose base rows
// are not yet written. The fetch phase makes a whole group lasting at once
// (`settle_placed`) instead of flushing two folders and committing once per file.
struct PlacedGroup {
    FolderFlushes flushes;
    std::vector<BaseRow> rows;
};

// Flushes the group's folders, then writes its rows in one transaction, in
// that order: no row says a file is in place before its place is kept. The
// group is empty afterwards, also on failure.
[[nodiscard]] Result<void> settle_placed(StateDb& db, PlacedGroup& group);

// Puts a complete, verified part file in place and records it. False when the
// local file changed since planning (the part file then stays for later).
// With `group`, the flush and the row are left to it; without, both are done
// before this returns. The placed file has the service's time for it; with
// `timed`, the part file was given that time before it was flushed.
[[nodiscard]] Result<bool> finish_download(PassContext& pass, std::string_view path,
                                           const std::optional<LocalEntry>& snapshot, const RemoteRow& row,
                                           std::string_view sha, const PartFile& part, PlacedGroup* group = nullptr,
                                           bool timed = false);

// Puts back what a pass killed in the middle of replacing a local file by a
// fetched one had swapped out (see `finish_download`): the local file returns
// to its place, or, when the fetched file is no longer there, stays beside it
// as a second copy. Runs before a pass looks at the folder.
[[nodiscard]] Result<void> recover_interrupted_swaps(Engine& engine);

// Records the outcome of an upload. False for every outcome but Uploaded. The
// base row takes `path`, the mirror row `service_path` (empty: `path`).
[[nodiscard]] Result<bool> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size,
                                         std::int64_t lmtime, std::string_view sha, const UploadOutcome& outcome,
                                         std::string_view service_path = {});

// Full sets `full`; Server and Io become a `problems` line; the other kinds
// come back: they end the pass.
[[nodiscard]] std::optional<SyncError> classify_action_error(std::string_view path, const SyncError& error,
                                                             SyncReport& report);

// With a snapshot: `file_matches_snapshot`. Without: nothing at all (file,
// folder or link) exists at the path.
bool local_unchanged(const std::filesystem::path& root, std::string_view path,
                     const std::optional<LocalEntry>& snapshot);

// The snapshot's file is still a regular file with its size and time. The
// file is reached from `root` without following a link.
bool file_matches_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot);

// The name of the second copy of a conflict, try `n` (1 to 999): the folder
// part of `path` unchanged, then the stem (cut so that stem and suffix stay
// within 250 bytes), then " (label)" or " (label n)" and the extension. The
// label names the device and the date in the settings language.
std::string conflict_copy_name(std::string_view path, std::string_view device, std::string_view lang, int month,
                               int day, int n);

}  // namespace dravik
