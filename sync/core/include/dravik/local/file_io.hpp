// The one way this program opens, reads and writes a file.
//
// Writers of the program's own files (the settings, the tokens, the login
// entry) replace a file whole: a fresh temporary file beside it, written,
// flushed, renamed over the old one, and the folder flushed, so a crash or a
// power cut leaves the old content or the new one, never a torn or lost file.
//
// Content inside a synced folder is opened relative to an open folder that
// was checked, never by a path someone could change in between: symbolic
// links are never followed, and only regular files are opened for content
// (a pipe or a device there would block a read or a write for ever; each open
// is non-blocking, and anything but a regular file is refused once open).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"

namespace dravik {

// ---- Whole files --------------------------------------------------------------

// Writes every byte, going on after interruptions and short writes.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// The call `write_all` makes for each write: the system's write(2) unless a
// test put one of its own here (a disk that fills up, say); nullptr puts the
// system's back. Set it only while no write is under way.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t size);
void set_write_call(WriteCall call);

// Whether the error is the disk (or this user's share of it) being full.
bool is_out_of_room(const SyncError& error);

// The whole content of a regular file (links are followed: the program's own
// files may be links the person made). A pipe or a device is refused, and so
// is a file larger than `limit` bytes.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit = 16u << 20);

// The whole content of the regular file `name` inside the open folder
// `dir_fd`, opened like `open_file_at` (no link followed, nothing but a
// regular file read); a file larger than `limit` bytes is refused.
[[nodiscard]] Result<std::string> read_whole_file_at(int dir_fd, const std::string& name,
                                                     std::size_t limit = 16u << 20);

// Puts `bytes` in the place of the file at `path` in one step: a new file
// created beside it with `mode` (never an existing one, never through a link),
// flushed, renamed over the old one; then the folder is flushed. On failure
// the old file stays as it was and the temporary file is gone.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates the folder and its missing parents with mode 0700; folders that
// exist keep their modes. A file in the folder's place is ENOTDIR.
[[nodiscard]] Result<void> make_private_folder(const std::filesystem::path& folder);

// Makes an existing folder owner-only when it belongs to this user (a folder
// of someone else's is left as it is).
[[nodiscard]] Result<void> narrow_to_owner(const std::filesystem::path& folder);

// Flushes an open file's content and size to permanent storage, going on
// after interruptions.
[[nodiscard]] Result<void> flush_file(int fd);

// Flushes an open folder, so that the renames and removals in it are kept.
void flush_folder(int dir_fd);

// ---- Opening relative to a checked folder --------------------------------------
//
// Each of these is a line on `resolve_beneath` (resolve.hpp), which holds
// the rules. A verb ending in `_beneath` takes a path below the open folder;
// one ending in `_at` takes one name in it, and refuses a name with "/" in it
// (EINVAL) as it refuses "." and "..".

// Flags every open of a file's content carries: close-on-exec, no link
// followed, never blocking, never a controlling terminal.
inline constexpr int kContentOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The error for an entry that is there but is not a regular file.
SyncError not_a_regular_file();

// The open file, when it is a regular file; `not_a_regular_file` otherwise.
[[nodiscard]] Result<UniqueFd> regular_only(UniqueFd fd);

// Opens the regular file at `rel` below the open folder `dir_fd` for content
// (`access` is O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND, O_TRUNC or O_CREAT
// as wanted; a file made gets `mode` before the umask), never leaving the
// folder and never following a link on the way or at the end. `rel` is one
// name or several joined by "/".
[[nodiscard]] Result<UniqueFd> open_file_beneath(int dir_fd, std::string_view rel, int access, mode_t mode = 0666);

// Opens the folder at `rel` below the open folder `dir_fd` the same way: no
// link followed on the way or at the end, never leaving the folder. With
// `create`, missing folders are made first (with `mode`, before the umask:
// 0700 makes an owner-only folder).
[[nodiscard]] Result<UniqueFd> open_folder_beneath(int dir_fd, std::string_view rel, bool create = false,
                                                   mode_t mode = 0777);

// Creates the regular file `name` inside the open folder `dir_fd` for writing
// (or reading and writing with O_RDWR in `access`); EEXIST when anything at
// all is at that name already, a link included.
[[nodiscard]] Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, int access, mode_t mode = 0666);
// As `create_file_at`, but the file is made without a name first and then
// given `name`: the folder stays locked only while the name is entered, not
// while the file system finds the new file its place on the disk, which many
// files made at once in one folder would otherwise wait for in turn. Where the
// file system cannot make a file without a name, it is made as
// `create_file_at` makes it.
[[nodiscard]] Result<UniqueFd> create_file_linked_at(int dir_fd, const std::string& name, int access,
                                                     mode_t mode = 0666);

// The names in a folder open as `folder`, "." and ".." left out (the
// descriptor stays the caller's).
[[nodiscard]] Result<std::vector<std::string>> names_in_folder(int folder);

// An entry of a folder as its listing gives it: the name and the type the
// file system told (`DT_REG`, `DT_DIR`, ...; `DT_UNKNOWN` where it tells none,
// and then only a look at the entry itself says).
struct FolderEntry {
    std::string name;
    unsigned char type;
};
// The same with each entry's type.
[[nodiscard]] Result<std::vector<FolderEntry>> entries_in_folder(int folder);

// Opens the existing regular file `name` inside the open folder `dir_fd`, as
// `open_file_beneath` opens a path; a link, a folder, a pipe or a device there
// is refused.
[[nodiscard]] Result<UniqueFd> open_file_at(int dir_fd, const std::string& name, int access);

}  // namespace dravik
