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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/transfers.hpp"
#include "engine/adopted.hpp"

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

// Carries out the plan and gives the pass's report, or the error that ended it.
// `planned_tree`, when given, is the shape of the tree the plan was made from:
// brought up to date with what the steps did here, the folder upkeep uses it
// instead of walking the tree again, and takes over the service paths it
// carries (only a plan without steps leaves them).
// `adopted`: the files the plan found the same on both sides, kept apart
// from its steps (see adopted.hpp), or null.
[[nodiscard]] Result<SyncReport> apply_plan(PassContext& pass, const SyncPlan& plan, const ProgressFn& progress,
                                            TreeShape* planned_tree = nullptr, AdoptedFiles* adopted = nullptr);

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

// How one file's download went: put in place, or left for a later pass
// because the file here, its folder or the service's file is no longer what
// was planned.
enum class Placed { Done, ChangedSincePlanning };
// How one file's upload went: recorded as the service's new content, or left
// for a later pass because the file here or the service's file changed.
enum class Sent { Done, ChangedSincePlanning };

// One download outside the fetch phase. Done when the content was put in place.
// `service_path` is the path as the service spells it (empty: `path`).
[[nodiscard]] Result<Placed> fetch_file(PassContext& pass, std::string_view path,
                                        const std::optional<LocalEntry>& snapshot, std::string_view service_path = {});

// One upload outside the send phase. Done when the service took the content.
// `service_path` is the path as the service spells it (empty: `path`).
[[nodiscard]] Result<Sent> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                     std::string_view sha, std::string_view base, std::string_view service_path = {});

// Files put in place whose folders are not yet flushed and whose base rows
// are not yet written. The fetch phase and the moves here make a whole group
// lasting at once (`settle_placed`) instead of flushing two folders and
// committing once per file.
struct PlacedGroup {
    FolderFlushes flushes;
    std::vector<BaseRow> rows;
    // Files moved here: the old path and the new one, where its row goes.
    std::vector<std::pair<std::string, std::string>> moves;
    // Folders moved here whole: their files' rows go in one statement each,
    // or one by one when the rows below the folder are not just those files.
    struct FolderMoved {
        std::string from, to;
        std::vector<std::pair<std::string, std::string>> files;  // as in `moves`
    };
    std::vector<FolderMoved> folders;
    // The part files whose swaps into files here are noted (`note_swaps`):
    // their rows go once the temporary area is flushed with the group.
    std::vector<std::string> swaps;
};

// A fetched file about to replace the file here that the plan saw.
struct PartToSwap {
    const PartFile* part;
    const LocalEntry* snapshot;  // the file here it replaces
    double mtime;                // the service's time for it
    bool timed;                  // the part file has that time already
};

// Gives each part file the service's time and notes the swaps of all of them
// with one flushed commit, so that `finish_download` with `group` makes them
// without a commit each. A part whose target is not inside the folder is left
// out (it is not placed). The rows go with `settle_placed`.
[[nodiscard]] Result<void> note_swaps(PassContext& pass, PlacedGroup& group, std::span<const PartToSwap> parts);

// Flushes the group's folders, then writes its rows in one transaction, in
// that order: no row says a file is in place before its place is kept, and
// no swap's row goes before the swap is on the disk. The rows of the folders
// moved whole come first, then the moves' rows in the order they were made. The group is empty
// afterwards, also on failure.
[[nodiscard]] Result<void> settle_placed(StateDb& db, PlacedGroup& group);

// Puts a complete, verified part file in place and records it.
// ChangedSincePlanning when the local file changed since planning (the part
// file then stays for later).
// With `group`, the flush and the row are left to it; without, both are done
// before this returns. The placed file has the service's time for it; with
// `timed`, the part file was given that time before it was flushed.
[[nodiscard]] Result<Placed> finish_download(PassContext& pass, std::string_view path,
                                             const std::optional<LocalEntry>& snapshot, const RemoteRow& row,
                                             std::string_view sha, const PartFile& part, PlacedGroup* group = nullptr,
                                             bool timed = false);

// Puts back what a pass killed in the middle of replacing a local file by a
// fetched one had swapped out (see `finish_download`): the local file returns
// to its place, or, when the fetched file is no longer there, stays beside it
// as a second copy. Runs before a pass looks at the folder.
[[nodiscard]] Result<void> recover_interrupted_swaps(Engine& engine);

// Records the outcome of an upload. ChangedSincePlanning for every outcome but
// Uploaded. The
// base row takes `path`, the mirror row `service_path` (empty: `path`).
[[nodiscard]] Result<Sent> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size,
                                         std::int64_t lmtime, std::string_view sha, const UploadOutcome& outcome,
                                         std::string_view service_path = {});

// Full sets `full`; Server and Io become a `problems` line; the other kinds
// come back: they end the pass.
[[nodiscard]] std::optional<SyncError> classify_action_error(std::string_view path, const SyncError& error,
                                                             SyncReport& report);

// The name of the second copy of a conflict, try `n` (1 to 999): the folder
// part of `path` unchanged, then the stem (cut so that stem and suffix stay
// within 250 bytes), then " (label)" or " (label n)" and the extension. The
// label names the device and the date in the settings language.
std::string conflict_copy_name(std::string_view path, std::string_view device, std::string_view lang, int month,
                               int day, int n);

// ---- The pieces the transfer phases also use on their own, for many files at once ----

// Something that is not a folder (a file, a link) on the way to a path: put
// there since planning, which sees it next time and says so.
bool in_the_way_since_planning(const SyncError& error);

// Whether a download may go to a path from the service as planned: an error
// when the path is not a name this folder could have made itself, or its
// folder cannot be looked at; false when something that is not a folder
// (put there since planning) is on its way, or the path no longer holds what
// the plan saw: the snapshot's file, or, without one, nothing at all (a
// folder on the way may be missing).
Result<bool> target_as_planned(const std::filesystem::path& root, std::string_view path,
                               const std::optional<LocalEntry>& snapshot);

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
