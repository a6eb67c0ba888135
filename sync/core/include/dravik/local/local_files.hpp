// File operations inside a synced folder that cannot be led out of it.
//
// Paths from the service and from the folder itself are only ever resolved
// by `resolve_inside` (resolve.hpp) from an open handle of the synced folder,
// never following a symbolic link below the folder's top: a link planted
// where a folder was expected (a folder, or the temporary area `.dravik-tmp`)
// makes the operation fail with ELOOP or ENOTDIR instead of writing elsewhere.
// A verb ending in `_inside` takes the synced folder and a path in it; one
// ending in `_at` takes an entry whose folder a walk already opened.
// Renames that put something new at a name never replace a file that
// appeared there after planning, and a replacement first checks that what it
// replaces is still the file the planner saw.
//
// Relative paths here are bytes with "/" between names; the empty path is
// the top folder. A name and its other Unicode normalisation are one name:
// each name of a path is taken as the entry is spelled on disk when one of
// that name exists in either spelling (the scanner keys names by their NFC
// form), and every new file or folder is made with the NFC form. A name that
// is empty, "." or ".." is refused (EINVAL) whatever the caller meant by it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/scanner.hpp"

namespace dravik {

// The folder that holds an entry, open, and the entry's name in it.
struct ParentAt {
    UniqueFd dir;
    std::string name;
};

// Opens the folder at `rel` inside `root` (the empty path: the root itself,
// which may be reached through links above it). With `create`, missing
// folders are made (mode 0777 before the umask).
[[nodiscard]] Result<UniqueFd> open_folder_inside(const std::filesystem::path& root, std::string_view rel, bool create);

// Opens the folder holding `rel` (creating it and its parents with `create`)
// and gives the last name as spelled there (see above). `rel` must not be empty.
[[nodiscard]] Result<ParentAt> open_parent_inside(const std::filesystem::path& root, std::string_view rel, bool create);

// What is at a path, the last name not followed.
enum class EntryType { None, File, Folder, Link, Other };

// None when nothing is there (the path's folders missing included). A folder
// on the way that is a link or not a folder at all counts as Other: there is
// something in the way, and nothing can be made there.
EntryType entry_type_inside(const std::filesystem::path& root, std::string_view rel);

// The same for an entry whose folder is already open.
EntryType entry_type_at(const ParentAt& entry);

// What a walk to a path meets: the entry at the path, or, when a name on the
// way is not a folder, that entry (`on_the_way`). A file on the way means
// nothing can be at the path; a link on the way is never walked through.
struct Standing {
    EntryType type = EntryType::None;
    bool on_the_way = false;
};
Standing what_stands_at(const std::filesystem::path& root, std::string_view rel);

// Size and modification time of the regular file at `rel`, reached without
// following any link; none for anything else.
std::optional<SizeMtime> regular_file_inside(const std::filesystem::path& root, std::string_view rel);
std::optional<SizeMtime> regular_file_at(const ParentAt& entry);

// The modification time (nanoseconds) of whatever is at `rel`, a link itself
// rather than what it points to; none when nothing is there.
std::optional<std::int64_t> mtime_inside(const std::filesystem::path& root, std::string_view rel);

// The relative bytes of an absolute path under `root` (as the scanner writes
// them: the root, "/" and the relative path); none when it is not under it.
std::optional<std::string> relative_inside(const std::filesystem::path& root, std::string_view absolute);

// Whether a file is still the one the scan saw, so that a step may act on it:
// a regular file with the snapshot's size and modification time. The one
// check, wherever the file is:
// - at the snapshot's path, reached from `root` without following any link;
bool file_matches_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot);
// - at `path` as planned: with a snapshot as above, without one nothing at all
//   (no file, folder or link) is there, as there was nothing when planned;
bool file_matches_snapshot(const std::filesystem::path& root, std::string_view path,
                           const std::optional<LocalEntry>& snapshot);
// - the entry whose folder is already open;
bool file_matches_snapshot(const ParentAt& entry, const LocalEntry& snapshot);
// - the file already open (checked again after it was read, say).
bool file_matches_snapshot(int fd, const LocalEntry& snapshot);

// The snapshot's file opened for reading through the folder (never following a
// link, never opening anything but a regular file), when it matches the
// snapshot; none when it changed, went away or became something else. Only a
// file that is there but cannot be read is an error.
[[nodiscard]] Result<std::optional<UniqueFd>> open_snapshot(const std::filesystem::path& root,
                                                            const LocalEntry& snapshot);

// Folders whose renames are yet to be made lasting. A group of files put in
// place is flushed with one flush per folder instead of two per file; each
// folder is held open (and so flushed) once, however often it is added.
class FolderFlushes {
public:
    // Remembers the open folder; a folder already held is not added again.
    void add(int dir_fd);
    // Flushes every folder held, then lets them go.
    void flush_all();
    bool empty() const { return folders_.empty(); }

private:
    std::map<std::pair<dev_t, ino_t>, UniqueFd> folders_;
};

// How a rename that never replaces anything went.
enum class Renamed {
    Done,
    NameTaken,  // something is at the new name already; nothing was moved
};

// Renames `from` to `to` (both inside root; `to`'s folders are made when
// missing) only when nothing exists at `to`: NameTaken when something does.
// The two folders are flushed before it returns, or, with `later`, added to it.
[[nodiscard]] Result<Renamed> rename_noreplace_inside(const std::filesystem::path& root, std::string_view from,
                                                      std::string_view to, FolderFlushes* later = nullptr);
// The same between two entries whose folders are already open.
[[nodiscard]] Result<Renamed> rename_noreplace_at(const ParentAt& source, const ParentAt& target,
                                                  FolderFlushes* later = nullptr);

// How a replacement of one expected file went.
enum class Replaced {
    Done,
    NotExpected,  // the file at the target is gone or not the one expected; it was left as it was
};

// Puts `from` in the place of the file at `to`, but only while that file is
// still a regular file of the expected size and time: the two are swapped in
// one step, the one swapped out is checked, and it is swapped back when it is
// not the expected file (NotExpected). A missing `to` is also NotExpected. The
// folder is flushed as with `rename_noreplace_inside`.
[[nodiscard]] Result<Replaced> replace_checked_inside(const std::filesystem::path& root, std::string_view from,
                                                      std::string_view to, const SizeMtime& expected,
                                                      FolderFlushes* later = nullptr);
// The same between two entries whose folders are already open.
[[nodiscard]] Result<Replaced> replace_checked_at(const ParentAt& source, const ParentAt& target,
                                                  const SizeMtime& expected, FolderFlushes* later = nullptr);

// A rename that only changes the capitals of a path on a folder that ignores
// them: each folder on the way whose capitals change is renamed itself (with
// everything in it), then the file. Where the new name already finds the very
// same entry, it is renamed in place; anything else there is never replaced
// (NameTaken), as with `rename_noreplace_inside`.
[[nodiscard]] Result<Renamed> rename_same_or_noreplace_inside(const std::filesystem::path& root, std::string_view from,
                                                              std::string_view to);

// The folders below the folder at `rel` (reached without following a link),
// parents before children and relative to it, when that folder holds nothing
// but folders and regular files that `wanted` takes (called with each file's
// path below `rel`, "/"-separated, and its size and time). None when anything
// else is there, a folder cannot be read, or there are more than `most`
// entries in all: the walk stops at the first of these.
std::optional<std::vector<std::string>> folders_holding_only(
    const std::filesystem::path& root, std::string_view rel, std::size_t most,
    const std::function<bool(std::string_view path, const SizeMtime& file)>& wanted);

// Removes the regular file (or link) at `rel`; never a folder.
[[nodiscard]] Result<void> remove_file_inside(const std::filesystem::path& root, std::string_view rel);

// Creates the folder at `rel` and its missing parents.
[[nodiscard]] Result<void> make_folders_inside(const std::filesystem::path& root, std::string_view rel);

}  // namespace dravik
