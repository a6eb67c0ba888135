// A power cut in the middle of a pass, not only a kill. A SIGKILL keeps
// everything the process wrote; a power cut keeps only what reached the disk.
//
// The pass runs in a child program that records every write, flush, create,
// rename and removal it makes below a watched folder (the synced folder, its
// temporary area, the state folder with its database and trash), and ends
// itself with SIGKILL before a chosen one of them (the cut). The test then
// turns the folder the killed child left into one a power cut at that moment
// could have left, like a journaling file system that writes data in order
// with its metadata (ext4's data=ordered):
//
// - the file system's journal keeps the changes to folders (creates, renames,
//   removals) in the order they were made: a power cut keeps a leading part
//   of them, at least every change made in a folder before that folder was
//   flushed, and undoes the rest;
// - the content of each file is what was flushed last, or (when it was
//   written since) what the process had written; a file made and never
//   flushed may come back empty.
//
// The state database goes through the same rules: SQLite's journal and its
// flushes are its own, so its files keep what SQLite flushed, or more. The
// shared-memory index is dropped, as a power cut drops memory.
//
// The calls are taken over by this test program alone (its own definitions of
// the C library's functions); until `record_file_calls` they do what the
// system's do, but for the flushes, which never wait for the disk in this
// program (the power cuts are built from the record, not from the disk).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace dravik::test {

// Child side: from now on, every write, flush, create, rename and removal of
// an entry below `watched` is an event, recorded in `log_folder` (outside
// `watched`); before event number `cut` (counted from 0) the process kills
// itself with SIGKILL.
inline constexpr std::uint64_t kNoCut = std::numeric_limits<std::uint64_t>::max();
void record_file_calls(const std::filesystem::path& watched, const std::filesystem::path& log_folder,
                       std::uint64_t cut);

// Child side: an event that marks where the pass itself begins, once the
// engine is open.
void mark_pass_start();

// Parent side: the content of every regular file below `watched`, by inode,
// taken before the child runs (all of it counts as flushed).
std::map<ino_t, std::string> contents_by_inode(const std::filesystem::path& watched);

// The child's record, one event a line, its fields apart (see power_cut.cpp).
std::vector<std::vector<std::string>> record_of(const std::filesystem::path& log_folder);

// Which of the states a power cut allows to build: of the changes to folders
// not yet flushed, and of the contents written and not yet flushed, the least
// that may be kept, a part drawn with the seed, or all of them.
enum class Kept { Least, Drawn, All };
struct PowerCutChoice {
    Kept changes = Kept::Least;
    Kept contents = Kept::Least;
    std::uint64_t seed = 0;
};

struct PowerCutState {
    std::size_t folder_changes = 0;  // creates, renames and removals the child made
    std::size_t undone = 0;          // of those, undone by the power cut
    std::size_t rolled_back = 0;     // files whose unflushed content was dropped
};

// Turns the folder `watched`, as the killed child left it, into the folder a
// power cut at that moment could have left (see above). A failure to undo a
// recorded change fails the test (the record and the folder disagree).
PowerCutState leave_as_after_power_cut(const std::filesystem::path& watched, const std::filesystem::path& log_folder,
                                       const std::map<ino_t, std::string>& before, PowerCutChoice choice);

}  // namespace dravik::test
