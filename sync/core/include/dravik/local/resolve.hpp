// The one way a path below an open folder is turned into an open entry.
//
// Every path this program opens inside a synced folder (and inside the Trash
// folders it keeps) is walked from an open folder by `resolve_beneath`. (The
// scanner, which lists the whole tree, opens each folder it lists by the name
// it has just read there, without following a link.) The walk's rules:
//
// - the path is bytes with "/" between names; a name that is empty, "." or
//   ".." is refused with EINVAL, so nothing can step out of the folder or
//   start again at the top of the file system;
// - no symbolic link is followed, on the way or at the end: each name is
//   opened without following a link relative to the folder before it (or the
//   kernel walks the whole path at once with the same promises);
// - what the walk meets is checked as it goes: a folder on the way must be a
//   folder, and a regular file asked for must be one.
//
// The flags say where the walk ends and how lenient it is on the way, as
// `Resolve::Parent | Resolve::OwnSpelling` and so on. The verbs of the file
// operations (`open_file_beneath`, `open_parent_inside`, ...) are each a line
// on top of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"

namespace dravik {

enum class Resolve : unsigned {
    // The end is a folder, taken as named; nothing is made.
    Folder = 0,
    // The walk stops at the folder that holds the last name and gives that
    // name (as spelled there, with `OwnSpelling`); the last name itself is
    // neither opened nor made. The path must not be empty.
    Parent = 1u << 0,
    // Folders missing on the way (and at the end, when the end is a folder)
    // are made with the mode given (in NFC with `OwnSpelling`).
    Create = 1u << 1,
    // A name and its other Unicode normalisation are one name: a name not
    // found as given is taken as the entry of that name is spelled in its
    // folder (the scanner keys names by their NFC form).
    OwnSpelling = 1u << 2,
    // The end is a regular file, opened for content with the access given
    // (which may carry O_CREAT with O_EXCL or O_TRUNC); anything else that is
    // there is refused once open.
    Regular = 1u << 3,
};

constexpr Resolve operator|(Resolve a, Resolve b) {
    return static_cast<Resolve>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Resolve flags, Resolve flag) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

// What a walk ends at: the entry opened, or with `Resolve::Parent` the folder
// holding it and the last name as spelled there.
struct Resolved {
    UniqueFd fd;
    std::string name;
};

// One name of a path inside a folder: not empty, not "." or "..", no "/".
bool usable_name(std::string_view name);

// Walks `rel` below the open folder `dir_fd` as the flags say (see above).
// `access` is used for a regular end (O_RDONLY, O_WRONLY or O_RDWR, with
// O_APPEND, O_TRUNC, O_CREAT | O_EXCL as wanted); `mode` for what is made.
// The empty path is the folder itself (a descriptor of its own).
[[nodiscard]] Result<Resolved> resolve_beneath(int dir_fd, std::string_view rel, Resolve how, int access = 0,
                                               mode_t mode = 0777);

// The same below the folder at `root`, which is opened as named (links above
// the synced folder's top are the person's own and are followed).
[[nodiscard]] Result<Resolved> resolve_inside(const std::filesystem::path& root, std::string_view rel, Resolve how,
                                              int access = 0, mode_t mode = 0777);

}  // namespace dravik
