// Folder upkeep: files are synced path by path, folders are not. At the end
// of every pass this keeps the folders of the two sides in step: empty
// folders made on one side are made on the other, folders removed on one side
// are removed on the other while they hold nothing of the person's, and
// folders in places kept in the service only are cleared of system clutter.
// The `dirs` table (folders known on both sides) has this as its only writer.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "engine/placing.hpp"

namespace dravik {

// The upkeep of one pass; it may add `problems` lines to the report. Its
// error ends the pass. The tree is walked again unless `tree` gives its shape,
// and the mirror is read again unless `tree` carries its paths (taken over).
[[nodiscard]] Result<void> folder_upkeep(PassContext& pass, SyncReport& report, TreeShape* tree = nullptr);

// Brings the shape of the tree a plan was made from up to date with what its
// steps did here: files came (fetched, moved in) and went (moved away,
// removed), and folders were made on their way. Only the paths of the steps
// are looked at, never the whole tree.
void follow_steps(const std::filesystem::path& root, const SyncPlan& plan, TreeShape& tree);

// Brings the mirror table's paths that planning read (the tree's
// `planned_service_paths`) up to date with the steps of its plan: each path a
// step names, and each path their writes to the table noted (`changes`, see
// `watch_remote_changes`), is looked up in the table as it is now (a step
// that only writes `base` leaves its path as it was). The paths
// then stand as the tree's `service_paths`. When the changes are not known, a
// path is read spelled otherwise than NFC, the table cannot be read, or there
// are more paths to look up than planning read, none are given: the upkeep
// reads the table itself.
void follow_mirror_steps(StateDb& db, const SyncPlan& plan, std::optional<std::vector<std::string>> changes,
                         TreeShape& tree);

// Removes the folder when it holds nothing but system clutter (".DS_Store",
// "Thumbs.db", "desktop.ini", "Icon\r", names beginning with "._"), which goes
// with it. True when the folder was removed. The folder is reached from
// `root` without following links. The folder that held it is flushed (at once,
// or with `later`), so the removal is on the disk before anyone records it.
bool remove_dir_if_only_junk(const std::filesystem::path& root, const std::string& folder,
                             FolderFlushes* later = nullptr);

// The junk names above, byte for byte.
bool is_folder_clutter(std::string_view name);

// What the upkeep knows when it looks at a folder of the service's list.
// Service paths are here in their NFC form, as local paths are; the service's
// own spelling of its folders is kept beside them for the requests.
struct FolderViews {
    std::set<std::string> scan_dirs;        // the local folders
    std::vector<std::string> unreadable;    // local paths that could not be read
    std::set<std::string> known;            // rows of `dirs`
    std::vector<std::string> mirror_paths;  // every path of the mirror table (NFC), ascending
    std::vector<std::string> listed;        // the service's folders (NFC), ascending
    ServiceSpellings spellings;             // the service's folders spelled otherwise than NFC
};

// Whether a folder of the service's list is to be created here.
bool new_folder_filter(const Config& config, const FolderViews& views, const std::string& folder);

}  // namespace dravik
