// The local side of a synced folder as one pass sees it: a walk of the whole
// tree listing every syncable file with its size and modification time, every
// syncable folder, and what could not be read. The walk never reads file
// contents; `file_sha256` hashes a file when a caller needs its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/local/settings.hpp"

namespace dravik {

// The bytes of a path behind one pointer, its length kept with them in one
// block: a scan's files nearly always leave their absolute path out, and a
// pointer costs a quarter of a std::string in each of them.
class PathText {
public:
    PathText() noexcept = default;
    PathText(std::string_view text);
    PathText(const std::string& text) : PathText(std::string_view(text)) {}
    PathText(const char* text) : PathText(std::string_view(text)) {}
    PathText(const PathText& other) : PathText(other.view()) {}
    PathText(PathText&&) noexcept = default;
    PathText& operator=(const PathText& other);
    PathText& operator=(PathText&&) noexcept = default;
    ~PathText() = default;

    bool empty() const noexcept { return !bytes_; }
    std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    void clear() noexcept { bytes_.reset(); }

    friend bool operator==(const PathText& a, const PathText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const PathText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const PathText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const PathText& a, const char* b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const PathText& text);

private:
    std::unique_ptr<char[]> bytes_;  // the length (a std::size_t), then the bytes; null when empty
};

// One scanned file.
struct LocalEntry {
    // The folder's path joined with the name as listed (not normalised). Kept
    // as the path's bytes: a std::filesystem::path splits itself into parts
    // when made, which on a folder of 100,000 files costs more than the listing.
    // In a scan's `files` it is empty where it is the folder's path joined with
    // the relative path (every name on the way listed in NFC, nearly always):
    // `LocalScan::abs_path` and `scanned_path` write it out. A step's snapshot
    // always holds it.
    PathText abs_path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // nanoseconds since the Unix epoch (`mtime_ns`)

    bool operator==(const LocalEntry&) const = default;
};

// The result of one scan. Relative paths use "/" between NFC names, no leading "/".
struct LocalScan {
    // The folder's path as the scan begins every absolute path.
    std::string root;
    // Entries that exist but cannot be synced, with the reason, in walk order.
    // Every one of them is also in `unreadable`.
    std::vector<std::pair<std::string, std::string>> scan_problems;
    // Entries that could not be read, in walk order; the planner leaves every
    // path equal to or under one of them alone. The empty path is the top folder.
    std::vector<std::string> unreadable;
    std::map<std::string, LocalEntry> files;  // every syncable regular file
    std::set<std::string> dirs;               // every syncable folder that could be opened
    // Every folder with a file of `files` somewhere under it, noted as the
    // files are kept (see `TreeShape`).
    std::set<std::string> dirs_with_files;
    // Entries that are neither a regular file nor a folder (symbolic links,
    // pipes, devices), in walk order: never followed or synced, but they hold
    // their names, so nothing is made or removed at or under them.
    std::vector<std::string> others;

    // The absolute path of the file at `rel`, one of `files`.
    std::string abs_path(const std::string& rel) const;
    // The file at `rel`, one of `files`, with its absolute path written out.
    LocalEntry entry(const std::string& rel) const;
};

// As `(root / path).string()` for a relative path, without taking the root
// apart: how the scan writes the absolute path of a file listed in NFC.
std::string absolute_in(const std::filesystem::path& root, std::string_view path);
// The absolute path of a file scanned under `root` at the relative path `rel`.
std::string scanned_path(const std::filesystem::path& root, std::string_view rel, const LocalEntry& entry);
// The scanned file with its absolute path written out.
LocalEntry scanned_entry(const std::filesystem::path& root, std::string_view rel, const LocalEntry& entry);

// What a scan says about the shape of the tree, without the files: enough for
// the folder upkeep of a pass that changed nothing here to go without a second
// walk.
struct TreeShape {
    std::set<std::string> dirs;             // the scan's `dirs`
    std::set<std::string> dirs_with_files;  // every folder with a scanned file somewhere under it
    std::vector<std::string> unreadable;    // the scan's `unreadable`
    std::vector<std::string> others;        // the scan's `others`
    // Every path of the mirror table (NFC), ascending, when planning read the
    // table whole and changed nothing in it: the upkeep need not read it again.
    std::optional<std::vector<std::string>> service_paths;
    // Folders whose every scanned file is one the plan may take away from here
    // (moved or removed): after the steps they hold files only when one of
    // those stayed or another came.
    std::set<std::string> held_by_leaving;
    // The same when planning planned steps: the mirror table's paths as
    // planning read it, which the steps' paths and their writes to the table
    // bring up to date (`follow_mirror_steps`) before they stand for it.
    std::optional<std::vector<std::string>> planned_service_paths;
};

TreeShape shape_of(const LocalScan& scan);

// Walks `root` depth first in the file system's own order, leaving out junk
// names and what `rules` excludes; symbolic links are never followed (they are
// listed in `others`). The walk stays on the top folder's file system: a
// folder where another one is mounted is unreadable, with a problem line.
// Only a top folder that cannot be listed fails the scan (kind Io).
Result<LocalScan> scan_tree(const std::filesystem::path& root, const Rules& rules);

// The SHA-256 of the file's content as 64 lower-case hexadecimal characters,
// streamed through one 1 MiB buffer. Io on failure; a link at the file's name
// is not followed and anything but a regular file is refused.
Result<std::string> file_sha256(const std::filesystem::path& path);
// The same for an open file, read from its start whatever its position.
Result<std::string> file_sha256(int fd);

// A SHA-256 taken a block at a time, for content that passes through once
// (a download hashed as it arrives rather than read back afterwards).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The hash of everything given, as `file_sha256` writes it; none when the
    // digest could not be set up or finished. Call once.
    std::optional<std::string> finish();

private:
    struct Context;
    Context* context_;
};

// Nanoseconds since the epoch: 0 before the epoch or for nanoseconds outside
// 0..999999999; times too far ahead for 64 bits stay at the largest value.
std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds);

struct SizeMtime {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // nanoseconds since the epoch

    bool operator==(const SizeMtime&) const = default;
};

// Size and modification time of an existing regular file, following symbolic
// links; none for anything else or when the path cannot be read.
std::optional<SizeMtime> file_size_mtime(const std::filesystem::path& path);

// True when the time is settled: more than 1,999,999,999 ns in the past, or
// more than 2 seconds in the future. A file being written carries the present
// time; one dated ahead was dated so on purpose (an unpacked archive, a copy
// from a computer whose clock runs ahead) and must not hold its path back for
// ever. A time before the epoch counts as 0 and is settled.
bool mtime_settled(std::int64_t mtime, Clock& clock = real_clock());

}  // namespace dravik
