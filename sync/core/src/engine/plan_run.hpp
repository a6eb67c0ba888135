// The working state of one planning run, shared by the planner and move
// detection: the three views of every path side by side, the plan being made,
// and the questions the decisions ask of them.
#pragma once

#include <cstdint>
#include <filesystem>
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

#include "dravik/base/error.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"
#include "engine/adopted.hpp"

namespace dravik {

// A service file left out of planning because its NFC path is another
// service file's or folder's, with the names as the service spells them.
struct SpellingClash {
    std::string key;       // the NFC path
    std::string left_out;  // the file left out
    std::string kept;      // the file or folder synced under that path
    bool kept_is_folder = false;
};

// Scanned files with their content hash: path (a view of its key in the
// scan) and hash, ascending; no hash where the file could not be hashed.
using EarlyHashes = std::vector<std::pair<std::string_view, ShaText>>;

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
    // over whole. Moves re-key it. A path's decision moves the entry's
    // absolute path into its step: after that only its size and time are left.
    std::map<std::string, LocalEntry> local;
    BaseTable base;      // the last agreed state by path; moves re-key it
    MirrorTable mirror;  // service files by NFC path; moves re-key it
    // Paths where the file here, its row of `base` and the service's file all
    // still agree (and nothing keeps the path out of syncing): they need no
    // decision, so their rows are not kept in `base` and `mirror` at all, only
    // the path (a view of its key in `local`), ascending. No move touches them.
    std::pmr::vector<std::string_view> agreed;
    // Service id -> its row in `mirror`, for every id of `base` the service
    // has (more rows may be in it). Both point into `mirror`'s own nodes,
    // which stay where they are when a move re-keys them; no id or path is copied.
    IdIndex id_index;
    // Relative path -> local content hash, of the files move detection hashed;
    // a path's decision takes its hash out (each path is decided once).
    std::unordered_map<std::string, std::string> hashes;
    // The files the decisions read, hashed ahead of them on several threads:
    // path (a view of its key in `local`) and hash, ascending; no hash where
    // that failed (the decision hashes the file again and tells why).
    EarlyHashes hashed_ahead;
    // A folder without agreed state: the files here whose content the early
    // look found to be the service's file at the same path, with nothing
    // else deciding them, so their step is AdoptRemote. Their service rows
    // are not kept in `mirror`: path (a view of its key in `local`) and
    // hash, ascending. A path's decision takes its hash out.
    EarlyHashes adopting;
    // While the tables are read: the places in the early look's list of the
    // hashes that go to `adopting`, ascending.
    std::vector<std::size_t> adopting_at;
    // The folder itself, opened at the first file hashed, for every file
    // hashed after it.
    UniqueFd root_fd;
    std::unordered_set<std::string> dirs;  // local folders of the scan
    std::vector<std::string> unreadable;   // the scan's unreadable entries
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
// are not kept, and in `mirror` for an `adopting` one.
const BaseRow* find_base(const PlanWork& work, std::string_view path);
const RemoteRow* find_mirror(const PlanWork& work, std::string_view path);
// Whether the path is one of `agreed`; one of `adopting`.
bool is_agreed(const PlanWork& work, std::string_view path);
bool is_adopting(const PlanWork& work, std::string_view path);
// Whether `base` or the service has a file at the path, `agreed` ones
// included (and, for the service, `adopting` ones).
bool has_base(const PlanWork& work, std::string_view path);
bool has_mirror(const PlanWork& work, std::string_view path);

// What a folder without agreed state shows while the service lists its side
// (see `plan_pass`): its scan, and the hashes of the files whose decisions
// read them whatever the service holds, ascending by path (views of the
// scan's keys; no hash where a file could not be hashed).
struct EarlyLook {
    std::optional<LocalScan> scan;
    EarlyHashes hashes;
};

// `plan_folder` with what the early look found, when there was one.
// The files of `adopting` go to `adopted` when it is given.
Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape, EarlyLook* early, AdoptedFiles* adopted = nullptr);

// One planning run of one engine.
struct PlanRun {
    Engine& engine;
    PlanWork work;
    SyncPlan plan;
    // Where the files of `adopting` go instead of into the plan's steps
    // (see adopted.hpp), or null for steps.
    AdoptedFiles* adopted = nullptr;
    // Of the plan's steps up to `counted`, how many are `among_first_steps`.
    std::size_t counted = 0;
    std::uint64_t first_steps = 0;
};

// The folders known on both sides, read once per planning run.
Result<const std::set<std::string>*> known_dirs(PlanRun& run);

// The hash of L at `path`, taken out of the cache or made by hashing; none
// sets `again` (file changed) or adds "This file can't be read." to `odd`.
std::optional<std::string> local_sha(PlanRun& run, std::string_view path, const LocalEntry& local);

// `hash_local_file` through the run's descriptor of the folder.
Result<std::optional<std::string>> hash_in_run(PlanRun& run, std::string_view path, const LocalEntry& local);

// L present with B, and L's size and time exactly B's: the file here is as
// it was when last agreed. (Whether a file is still as the scan saw it when a
// step acts on it is `file_matches_snapshot`.)
bool unchanged_since(const BaseRow* base, const LocalEntry* local);

// A folder on the way to `path` that exists here but is not a folder of the
// scan (a symbolic link, a file, a device): a step would write through it.
// The first such folder, or none; and the notice that names it.
std::optional<std::string> blocking_folder(PlanRun& run, std::string_view path);
std::optional<std::string> blocked_parent(PlanRun& run, std::string_view path);

// Appends a Fetch for the path, or a notice when the name cannot be made here.
// The scanned file's entry, when there is one, moves into the step (see `local`).
void plan_fetch(PlanRun& run, LocalEntry* local, std::string_view path);

}  // namespace dravik
