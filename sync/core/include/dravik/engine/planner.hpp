// Planning a pass: the decision-making half of a sync pass.
//
// After the service mirror is fresh (mirror.hpp), planning scans the local
// folder, puts three views of every path side by side (the local file L, the
// last agreed state B from `base`, the service's file R from the mirror) and
// decides for each path one `SyncAction`, a count, a notice in `odd`, or
// nothing. Moves are detected first (moves.hpp); removals are collected during
// the decisions and judged by the removal guard at the end (guard.hpp).
//
// Planning never changes a synced file, a row of `base` or anything in the
// service. It writes only the mirror, the cursor, the list of computers, the
// folder identity and the temporary area (all before the scan), and may delete
// a stale removal answer. So the first look may run it freely. (Before the
// scan it also finishes what a killed pass left half done: a local file that
// pass had swapped out for a fetched one goes back to its place.)
//
// Contents are hashed lazily: only where a decision needs the hash, at most once
// per path and pass, and never for a file whose size and time match `base`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"

namespace dravik {

// A service file left out of planning because its NFC path is another
// service file's or folder's, with the names as the service spells them.
struct SpellingClash {
    std::string key;       // the NFC path
    std::string left_out;  // the file left out
    std::string kept;      // the file or folder synced under that path
    bool kept_is_folder = false;
};

// Service id -> that file's row, for finding the files the service moved.
using IdIndex = std::pmr::unordered_map<std::string_view, const RemoteRow*>;

// A service file under its NFC path.
struct MirrorEntry {
    RemoteRow row;         // `path` as the service spells it
    std::string nfc_path;  // the NFC path where the service spells it otherwise, else empty
    const std::string& key() const { return nfc_path.empty() ? row.path : nfc_path; }
};

// Rows are found by the path they hold, so no path is copied into a key of
// its own; a set takes a plain path to look one up.
struct PathKey {
    using is_transparent = void;
    static std::string_view of(std::string_view path) { return path; }
    static std::string_view of(const BaseRow& row) { return row.path; }
    static std::string_view of(const MirrorEntry& entry) { return entry.key(); }
    template <class A>
    std::size_t operator()(const A& a) const {
        return std::hash<std::string_view>{}(of(a));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return of(a) == of(b);
    }
};
using BaseTable = std::pmr::unordered_set<BaseRow, PathKey, PathKey>;
using MirrorTable = std::pmr::unordered_set<MirrorEntry, PathKey, PathKey>;

// The working sets of one planning run; nothing of them outlives the run.
struct PlanWork {
    PlanWork();
    PlanWork(const PlanWork&) = delete;
    PlanWork& operator=(const PlanWork&) = delete;

    // Where the nodes and tables of the views below live: taken in large
    // blocks and given back whole when the run ends, not a node at a time.
    // (Declared first, so it goes last.)
    std::unique_ptr<std::pmr::monotonic_buffer_resource> arena;
    // Relative path -> scanned file, in path order: the scan's own map, taken
    // over whole. Moves re-key it.
    std::map<std::string, LocalEntry> local;
    BaseTable base;      // the last agreed state by path; moves re-key it
    MirrorTable mirror;  // service files by NFC path; moves re-key it
    // Paths where the file here, its row of `base` and the service's file all
    // still agree (and nothing keeps the path out of syncing): they need no
    // decision, so their rows are not kept in `base` and `mirror` at all, only
    // the path (a view of its key in `local`), ascending. No move touches them.
    std::pmr::vector<std::string_view> agreed;
    // Service id -> its row in `mirror`. Both point into `mirror`'s own nodes,
    // which stay where they are when a move re-keys them; no id or path is copied.
    IdIndex id_index;
    std::unordered_map<std::string, std::string> hashes;  // relative path -> local content hash
    std::unordered_set<std::string> dirs;                 // local folders of the scan
    std::vector<std::string> unreadable;                  // the scan's unreadable entries
    // The scan's links and other entries that are neither file nor folder:
    // every path at or under one is left alone, on both sides.
    std::vector<std::string> others;
    // Those of them that stand where the service has something.
    std::set<std::string> blocking;
    // Every path of the three views once, ascending (pointers to the paths the views hold).
    std::vector<const std::string*> ordered;
    // The rows of `dirs` (folders known on both sides), read when first needed.
    std::optional<std::set<std::string>> known_dirs;
    CaseMap file_case;                         // lower-cased path -> path, case-insensitive folders only
    CaseMap folder_case;                       // lower-cased folder -> folder, case-insensitive folders only
    std::vector<std::string> local_removals;   // removed here, waiting for the guard
    std::vector<SyncAction> service_removals;  // RemoveHere steps waiting for the guard
    std::uint64_t base_count = 0;              // base rows at the start (moves do not change it)
    // Ancestor folders already found free of anything that is not a scanned folder.
    std::unordered_map<std::string, bool> parent_checked;
    // The service's spelling of its folders, when it spells any name otherwise
    // than NFC; empty when every service path is NFC.
    ServiceSpellings spellings;
    // Service files left out because another service file, or a folder, has
    // the same NFC path.
    std::vector<SpellingClash> clashes;
};

// The row at the path, or null; null also for an `agreed` path, whose rows
// are not kept.
const BaseRow* find_base(const PlanWork& work, std::string_view path);
const RemoteRow* find_mirror(const PlanWork& work, std::string_view path);
// Whether the path is one of `agreed`.
bool is_agreed(const PlanWork& work, std::string_view path);
// Whether `base` or the service has a file at the path, `agreed` ones included.
bool has_base(const PlanWork& work, std::string_view path);
bool has_mirror(const PlanWork& work, std::string_view path);

// One planning run of one engine.
struct PlanRun {
    Engine& engine;
    PlanWork work;
    SyncPlan plan;
};

// The notice for a path in a place kept in the service only.
std::string online_only_notice();

// The folders known on both sides, read once per planning run.
Result<const std::set<std::string>*> known_dirs(PlanRun& run);

// The SHA-256 of the scanned file, or none when it vanished or no longer has
// the scanned size and time (the content may not be the scanned version).
// The file is reached through the folder at `root`, never through a link, and
// only a regular file is read.
[[nodiscard]] Result<std::optional<std::string>> hash_local_file(const std::filesystem::path& root,
                                                                 const LocalEntry& entry);

// The hash of L at `path`, from the cache or by hashing; none sets `again`
// (file changed) or adds "This file can't be read." to `odd`.
std::optional<std::string> local_sha(const std::filesystem::path& root, std::string_view path, const LocalEntry& local,
                                     std::unordered_map<std::string, std::string>& cache, SyncPlan& plan);

// A local removal is trusted only once the folder that held the file has been
// quiet for 2 seconds (the nearest folder on the way up that still exists).
bool deletion_settled(const Engine& engine, std::string_view path);

// B, L and R all present, L unchanged and R same.
bool in_sync(const BaseRow* base, const LocalEntry* local, const RemoteRow* remote);

// L present with B, and L's size and time exactly B's.
bool local_unchanged(const BaseRow* base, const LocalEntry* local);

// A path the service gave that this folder could never hold: not a valid
// relative path (empty, absolute, "." or "..", a hidden name such as the marker
// or the temporary area, too long, ...). The text, or none. (A name in another
// Unicode normalisation is held here under its NFC form.)
std::optional<std::string> service_path_problem(std::string_view path);

// A folder on the way to `path` that exists here but is not a folder of the
// scan (a symbolic link, a file, a device): a step would write through it.
// The first such folder, or none; and the notice that names it.
std::optional<std::string> blocking_folder(PlanRun& run, std::string_view path);
std::optional<std::string> blocked_parent(PlanRun& run, std::string_view path);

// Appends a Fetch for the path, or a notice when the name cannot be made here.
void plan_fetch(PlanRun& run, const LocalEntry* local, std::string_view path);

// The rest of planning, from what is already known (the scan, `base`, the
// mirror, the stored answer): no request to the service. With `shape`, the
// shape of the scanned tree is left there for the pass's folder upkeep.
[[nodiscard]] Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape = nullptr);

// The whole planning of a pass: `prepare_pass` (mirror.hpp), then `plan_folder`.
[[nodiscard]] Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape = nullptr);

}  // namespace dravik
