/*
 * Plans one sync pass for a folder. plan_folder scans the tree, loads the agreed rows and the
 * mirror of the service into maps keyed by path, detects moves, then decides every path in the
 * union of those three views, in sorted order. Each path goes through decide_path, which filters
 * skipped, excluded, oversized and still-changing files, then hands it to the service-only, backup
 * or both-ways rules. These append actions, notices and counters to the plan, set plan.again when
 * a later pass must finish the job, and queue removals that apply_removal_guard checks at the end.
 * Local hashes are cached per pass, so each file is read at most once.
 */
#include "dravik/planner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "dravik/guard.hpp"
#include "dravik/local_files.hpp"
#include "dravik/mirror.hpp"
#include "dravik/moves.hpp"
#include "dravik/notices.hpp"

namespace dravik {
namespace fs = std::filesystem;

namespace {

// Two seconds in nanoseconds: how long a file or folder must stay still before it counts as
// settled.
constexpr std::int64_t kSettleNs = 2'000'000'000;

std::int64_t wall_ns(Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

std::uint64_t size_limit(const Engine& engine) {
    // Turns megabytes into bytes: max_mb 5 gives 5,242,880. A limit of 0 means no size limit in
    // decide_path.
    return engine.config.rules.max_mb * 1048576ull;
}

template <class Map>
auto* find_in(Map& map, const std::string& key) {
    // Returns the address of the mapped value or nullptr; the address stays valid because deciding
    // never changes the maps.
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// ---- The three views of one path ----------------------------------------------

struct Views {
    // L is the scanned local entry, B the agreed row from the last sync, and R the mirror of the
    // service; any of the three pointers may be null.
    const std::string& path;
    const LocalEntry* local;  // L
    const BaseRow* base;      // B
    const RemoteRow* remote;  // R
};

bool remote_same(const Views& v) {
    // False when the base or remote row is missing or the service has no hash yet; true only when
    // the service still holds the agreed content.
    return v.base && v.remote && v.remote->sha && *v.remote->sha == v.base->sha;
}

std::optional<std::string> hash_of(PlanRun& run, const Views& v) {
    // Goes through local_sha, so a failed read adds a notice or sets plan.again and the caller
    // gets nullopt.
    return local_sha(run.engine.config.root, v.path, *v.local, run.work.hashes, run.plan);
}

void append(PlanRun& run, const Views& v, ActionKind kind, std::string payload, std::optional<std::string> sha) {
    run.plan.actions.push_back(make_action(v.path, kind, std::move(payload), v.local, std::move(sha)));
}

void notice(PlanRun& run, std::string_view path, std::string text) {
    run.plan.odd.emplace_back(std::string(path), std::move(text));
}

void into_service_removals(PlanRun& run, const Views& v) {
    // These removals are not appended to the plan; apply_removal_guard receives the whole list at
    // the end of plan_folder.
    run.work.service_removals.push_back(make_action(v.path, ActionKind::RemoveHere, {}, v.local, std::nullopt));
}

// ---- A place kept in the service only -------------------------------------------

void decide_service_only(PlanRun& run, const Views& v) {
    // With no agreed row, a local file is only reported, never sent or removed.
    if (!v.base) {
        if (v.local) notice(run, v.path, online_only_notice());
        return;
    }
    // Gone here: the agreed row is forgotten and the service's copy stays.
    if (!v.local) return append(run, v, ActionKind::Forget, {}, std::nullopt);
    // A local file changed since the last sync is reported rather than replaced by the online-only
    // state.
    if (!local_unchanged(v.base, v.local)) return notice(run, v.path, online_only_notice());
    if (!v.remote) return into_service_removals(run, v);
    append(run, v, ActionKind::KeepOnlineOnly, {}, std::nullopt);
}

// ---- Both-ways folders -----------------------------------------------------------

// Nothing agreed yet.
void both_new(PlanRun& run, const Views& v) {
    // Only in the service: fetched, subject to the name checks in plan_fetch.
    if (!v.local) return plan_fetch(run, nullptr, v.path);  // only in the service
    if (!v.remote) {                                      // only here
        // A local path that could not exist in the service is left alone.
        if (!valid_rel_path(v.path)) return;
        if (auto h = hash_of(run, v)) append(run, v, ActionKind::Send, {}, std::move(h));
        return;
    }
    auto h = hash_of(run, v);
    if (!h) return;
    // Dereferencing the remote hash is safe because decide_path returns early while it is missing.
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, std::move(h));  // made alike
    append(run, v, ActionKind::KeepBoth, {}, std::move(h));                                      // made differently
}

// Removed here.
void both_removed_here(PlanRun& run, const Views& v) {
    if (!v.remote) return append(run, v, ActionKind::Forget, {}, std::nullopt);  // gone on both sides
    // The service changed the file after the last sync, so its version is fetched again rather
    // than the removal being passed on.
    if (!remote_same(v)) return plan_fetch(run, nullptr, v.path);  // the service's change comes back
    // The removal is passed on only when the nearest surviving folder has been still for two
    // seconds; otherwise a later pass decides.
    if (deletion_settled(run.engine, v.path)) {
        // Queued for apply_removal_guard, not appended to the plan directly.
        run.work.local_removals.push_back(v.path);
    } else {
        run.plan.again = true;  // the folder is still being changed
    }
}

// The local file is as agreed: decided without reading it.
void both_unchanged_here(PlanRun& run, const Views& v) {
    // Gone from the service while untouched here: the local copy goes into the removal list.
    if (!v.remote) return into_service_removals(run, v);
    // The service changed it: fetched over the local entry.
    if (!remote_same(v)) return plan_fetch(run, v.local, v.path);
    // Same content and the same service id: nothing to do, only counted.
    if (v.remote->id == v.base->id) {
        ++run.plan.same;
        return;
    }
    append(run, v, ActionKind::AdoptRemote, {}, v.base->sha);  // same content under a new id
}

// The local size or time changed: the content decides.
void both_changed_here(PlanRun& run, const Views& v) {
    auto h = hash_of(run, v);
    if (!h) return;
    // Only size or time differ when the content still equals the agreed hash; that case is handled
    // without any transfer.
    const bool content_agreed = *h == v.base->sha;
    if (!v.remote) {
        // Content as agreed and removed in the service, so the removal is passed on.
        if (content_agreed) return into_service_removals(run, v);  // only touched here
        return append(run, v, ActionKind::Send, {}, std::move(h));  // edited here: it goes back up
    }
    const bool same = remote_same(v);
    if (content_agreed) {
        // Untouched here in content but changed in the service: the service's version is fetched.
        if (!same) return plan_fetch(run, v.local, v.path);
        return append(run, v, ActionKind::AdoptLocal, {}, std::move(h));
    }
    // The agreed hash goes along as the payload of the Send.
    if (same) return append(run, v, ActionKind::Send, v.base->sha, std::move(h));             // edited here only
    if (*h != *v.remote->sha) return append(run, v, ActionKind::KeepBoth, {}, std::move(h));  // edited on both
    append(run, v, ActionKind::AdoptRemote, {}, std::move(h));                                 // edited alike
}

// The agreed row is checked first, then the local entry, then its size and time; the content is
// read only in the last case.
void decide_both_ways(PlanRun& run, const Views& v) {
    if (!v.base) return both_new(run, v);
    if (!v.local) return both_removed_here(run, v);
    if (local_unchanged(v.base, v.local)) return both_unchanged_here(run, v);
    both_changed_here(run, v);
}

// ---- Backup-only pairs: changes go up only ------------------------------------------

// Nothing agreed yet.
void backup_new(PlanRun& run, const Views& v) {
    if (!v.local) return;  // nothing is brought here
    if (!valid_rel_path(v.path)) return;
    auto h = hash_of(run, v);
    if (!h) return;
    if (!v.remote) return append(run, v, ActionKind::Send, {}, std::move(h));
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, std::move(h));
    // The service's current hash goes along as the payload, and this computer's content replaces
    // it.
    append(run, v, ActionKind::Send, *v.remote->sha, std::move(h));  // this computer's version wins
}

void decide_backup(PlanRun& run, const Views& v) {
    if (!v.base) return backup_new(run, v);
    if (!v.local) return append(run, v, ActionKind::Forget, {}, std::nullopt);  // the service's copy stays
    const bool unchanged = local_unchanged(v.base, v.local);
    // Checked before unchanged matters: even an untouched file is sent again when the service lost
    // it.
    if (!v.remote) {  // removed in the service: sent again
        if (auto h = hash_of(run, v)) append(run, v, ActionKind::Send, {}, std::move(h));
        return;
    }
    if (unchanged) {
        // The service holds the agreed content under a new id, which is adopted without a
        // transfer.
        if (remote_same(v) && v.remote->id != v.base->id)
            return append(run, v, ActionKind::AdoptRemote, {}, v.base->sha);
        ++run.plan.same;  // also when the service changed it: that is not brought here
        return;
    }
    auto h = hash_of(run, v);
    if (!h) return;
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, std::move(h));
    // The local content is as agreed though the service's differs; that service change is not
    // brought here in backup mode.
    if (*h == v.base->sha) return append(run, v, ActionKind::AdoptLocal, {}, std::move(h));
    append(run, v, ActionKind::Send, *v.remote->sha, std::move(h));
}

// ---- One path --------------------------------------------------------------------------

void decide_path(PlanRun& run, const std::string& path) {
    Engine& engine = run.engine;
    // Paths inside folders the scan could not read are left entirely alone.
    if (path_in_folders(run.work.unreadable, path)) return;
    // Excluded paths are neither sent, fetched nor removed; their base rows stay.
    if (rules_exclude(engine.config.rules, path, true)) return;
    const Views v{path, find_in(run.work.local, path), find_in(run.work.base, path),
                  find_in(run.work.mirror, path)};
    // A skipped path follows the service-only rules whatever the mode.
    if (path_skipped(engine.config, path)) return decide_service_only(run, v);

    // A service path this folder could never hold leads to no local step at all.
    if (v.remote && !v.local) {
        // Checked only when there is no local entry, since then the path would have to be made
        // here.
        if (auto problem = service_path_problem(path)) return notice(run, path, std::move(*problem));
    }
    if (v.remote && !v.remote->sha) return;  // waits until the service gives a hash

    if (const auto limit = size_limit(engine); limit != 0) {
        // Only positive remote sizes are compared, so a zero or negative service size never counts
        // as too big.
        const bool over = (v.local && v.local->size > limit) ||
                          (v.remote && v.remote->size > 0 && static_cast<std::uint64_t>(v.remote->size) > limit);
        if (over) {
            // An oversized file already in sync counts as same; any other counts as big. Neither
            // gets an action.
            if (in_sync(v.base, v.local, v.remote)) {
                ++run.plan.same;
            } else {
                ++run.plan.big;
            }
            return;
        }
    }

    // A file still being written is decided by a later pass.
    if (v.local && !local_unchanged(v.base, v.local) && !time_settled(v.local->mtime, *engine.clock)) {
        run.plan.again = true;
        return;
    }

    if (engine.is_backup()) return decide_backup(run, v);
    decide_both_ways(run, v);
}

// ---- Building the working sets ---------------------------------------------------------

Result<PlanWork> load_work(Engine& engine, LocalScan& scan) {
    PlanWork work;
    work.local.reserve(scan.files.size());
    // Nodes are taken over whole, so no path is copied and the scan's map
    // is gone before the state database is read.
    while (!scan.files.empty()) {
        // extract moves each node out without copying the key or value, so the scan's map empties
        // as work.local fills.
        auto node = scan.files.extract(scan.files.begin());
        work.local.emplace(std::move(node.key()), std::move(node.mapped()));
    }
    work.dirs.insert(scan.dirs.begin(), scan.dirs.end());
    work.unreadable = std::move(scan.unreadable);

    auto base = base_all(engine.db);
    if (!base) return fail(std::move(base.error()));
    work.base_count = base->size();
    work.base.reserve(base->size());
    for (auto& row : *base) {
        // The key is copied before the row is moved, because the move would empty row.path.
        std::string key = row.path;
        work.base.emplace(std::move(key), std::move(row));
    }

    auto mirror = remote_all(engine.db);
    if (!mirror) return fail(std::move(mirror.error()));
    work.mirror.reserve(mirror->size());
    work.id_index.reserve(mirror->size());
    for (auto& row : *mirror) {
        std::string key = row.path;
        // For a second row with the same path, emplace keeps the first row; the index then points
        // at the one kept.
        const auto placed = work.mirror.emplace(std::move(key), std::move(row));
        const RemoteRow& kept = placed.first->second;
        // The index holds addresses of rows inside work.mirror, so those rows must stay in the map
        // while it is used; for a repeated id the last row wins.
        work.id_index[kept.id] = &kept;
    }

    if (engine.case_insensitive) {
        // Each lowercase folder name maps to the first spelling seen, which is the one later names
        // are compared against.
        for (const auto& dir : scan.dirs) work.folder_case.try_emplace(lowercase(dir), dir);
    }
    return work;
}

// Every path of the three views once, in ascending order. The paths point
// at the maps' own keys: deciding never adds to or takes from the maps.
std::vector<const std::string*> union_of_paths(const PlanWork& work) {
    std::vector<const std::string*> paths;
    paths.reserve(work.local.size() + work.base.size() + work.mirror.size());
    for (const auto& [path, _] : work.local) paths.push_back(&path);
    for (const auto& [path, _] : work.base)
        if (!work.local.contains(path)) paths.push_back(&path);
    for (const auto& [path, _] : work.mirror)
        if (!work.local.contains(path) && !work.base.contains(path)) paths.push_back(&path);
    // Sorts by the strings, not by the pointers, so the paths are decided in ascending path order.
    std::sort(paths.begin(), paths.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    return paths;
}

}  // namespace

// ---- Public pieces -------------------------------------------------------------------------

std::string online_only_notice() { return notice_text(Notice::OnlineOnly); }

bool time_settled(std::int64_t mtime_ns, Clock& clock) {
    // Example: mtime 10 s and now 11.5 s gives 1.5 s, under the 2 s limit, so not settled.
    const std::int64_t now = wall_ns(clock);
    // A negative time is treated as the epoch.
    const std::int64_t when = std::max<std::int64_t>(mtime_ns, 0);
    if (when <= now) return now - when >= kSettleNs;
    // A time more than two seconds ahead of the clock counts as settled at once rather than
    // waiting for the clock to catch up; one up to two seconds ahead does not.
    return when - now > kSettleNs;
}

// Three outcomes: an error, an empty result when the file is gone or changed while it was read, or
// the SHA-256 of the content.
Result<std::optional<std::string>> hash_local_file(const fs::path& root, const LocalEntry& entry) {
    auto file = open_snapshot(root, entry);
    if (!file) return fail(file.error());
    if (!*file) return std::optional<std::string>();
    auto sha = file_sha256((*file)->get());
    if (!sha) return fail(sha.error());
    // Changed while it was read: the hash may be of neither version.
    if (!still_as_snapshot((*file)->get(), entry)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*sha));
}

std::optional<std::string> local_sha(const fs::path& root, std::string_view path, const LocalEntry& local,
                                     std::unordered_map<std::string, std::string>& cache, SyncPlan& plan) {
    // Only successful hashes are cached, so a failed path is read again on the next call.
    if (auto it = cache.find(std::string(path)); it != cache.end()) return it->second;
    auto hashed = hash_local_file(root, local);
    if (!hashed) {
        // A read error becomes a FileUnreadable notice; the caller sees only nullopt.
        plan.odd.emplace_back(std::string(path), notice_text(Notice::FileUnreadable));
        return std::nullopt;
    }
    if (!*hashed) {
        // A file that vanished or changed while it was read is retried in a later pass.
        plan.again = true;
        return std::nullopt;
    }
    cache.emplace(std::string(path), **hashed);
    return *hashed;
}

bool deletion_settled(const Engine& engine, std::string_view path) {
    auto folders = ancestor_folders(path);
    std::vector<fs::path> places;
    places.reserve(folders.size() + 1);
    // The deepest ancestor is tried first and the root last, so the nearest folder that still
    // exists decides.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) places.push_back(engine.config.root / *it);
    places.push_back(engine.config.root);
    for (const auto& place : places) {
        struct stat info {};
        if (::stat(place.c_str(), &info) != 0) continue;  // removed too: ask its parent
        return time_settled(mtime_ns(info.st_mtim.tv_sec, info.st_mtim.tv_nsec), *engine.clock);
    }
    // Reached only when not even the root can be examined, in which case the deletion counts as
    // settled.
    return true;
}

bool local_unchanged(const BaseRow* base, const LocalEntry* local) {
    // A negative agreed size never matches, which also keeps the cast to unsigned from wrapping.
    return base && local && base->size >= 0 && local->size == static_cast<std::uint64_t>(base->size) &&
           local->mtime == base->lmtime;
}

bool in_sync(const BaseRow* base, const LocalEntry* local, const RemoteRow* remote) {
    return base && local && remote && local_unchanged(base, local) && remote->sha && *remote->sha == base->sha;
}

std::optional<std::string> service_path_problem(std::string_view path) {
    // A path that is invalid or not already in NFC gets the same notice.
    if (!valid_rel_path(path) || nfc(path) != path) return notice_text(Notice::NameNotForComputer);
    return std::nullopt;
}

std::optional<std::string> blocked_parent(PlanRun& run, std::string_view path) {
    for (const auto& folder : ancestor_folders(path)) {
        if (run.work.dirs.contains(folder)) continue;
        // Each folder is examined at most once per pass; the answer is kept in parent_checked.
        auto [it, fresh] = run.work.parent_checked.try_emplace(folder, false);
        if (fresh) {
            struct stat info {};
            const fs::path place = run.engine.config.root / folder;
            // Example: fetching "a/b/c.txt" where "a" is a regular file: "a" is not among the
            // scanned folders and lstat finds it, so the notice names "a".
            it->second = ::lstat(place.c_str(), &info) == 0;  // anything there that the scan did not walk into
        }
        if (it->second) {
            return "Something here that is not a folder stands in the way of this file (" + folder + ").";
        }
    }
    return std::nullopt;
}

void plan_fetch(PlanRun& run, const LocalEntry* local, std::string_view path) {
    // With a local entry present the file is fetched over it, without the name checks.
    if (local) {
        run.plan.actions.push_back(make_action(path, ActionKind::Fetch, {}, local, std::nullopt));
        return;
    }
    // The checks run in a fixed order and stop at the first problem, which becomes a notice
    // instead of an action.
    auto problem = local_name_problem(run.engine.case_insensitive, path, run.work.file_case, run.work.folder_case);
    if (!problem) problem = service_path_problem(path);
    if (!problem) problem = blocked_parent(run, path);
    if (problem) {
        run.plan.odd.emplace_back(std::string(path), std::move(*problem));
        return;
    }
    if (run.engine.case_insensitive) {
        const std::string key(path);
        // Records the new name so a later fetch in the same pass that differs only in case is
        // caught by local_name_problem.
        run.work.file_case[lowercase(key)] = key;
        for (const auto& folder : ancestor_folders(path)) run.work.folder_case.try_emplace(lowercase(folder), folder);
    }
    run.plan.actions.push_back(make_action(path, ActionKind::Fetch, {}, nullptr, std::nullopt));
}

Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape) {
    auto scan = scan_tree(engine.config.root, engine.config.rules);
    if (!scan) return fail(std::move(scan.error()));

    // Starts with the engine and an empty work set and plan.
    PlanRun run{engine, {}, {}};
    run.plan.odd = scan->scan_problems;
    // The service's files the mirror refused for their names.
    for (const auto& [id, notice] : engine.refused) run.plan.odd.push_back(notice);
    // The shape is taken from the scan before load_work drains its file map.
    if (shape) *shape = shape_of(*scan);

    auto work = load_work(engine, *scan);
    if (!work) return fail(std::move(work.error()));
    run.work = std::move(*work);

    // Moves first, so that the decisions see a moved file at its new place.
    if (!engine.is_backup()) detect_moves_in_service(run);
    detect_moves_here(run);
    if (engine.case_insensitive) {
        // try_emplace keeps the first spelling already recorded for each lowercase path.
        for (const auto& [path, _] : run.work.local) run.work.file_case.try_emplace(lowercase(path), path);
    }

    for (const std::string* path : union_of_paths(run.work)) decide_path(run, *path);

    // Every queued removal, from both lists, goes through the guard, which may change the plan
    // before it is returned.
    auto guarded = apply_removal_guard(engine.db, run.plan, std::move(run.work.local_removals),
                                       std::move(run.work.service_removals), run.work.base_count);
    if (!guarded) return fail(std::move(guarded.error()));
    return std::move(run.plan);
}

Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape) {
    // The pass is prepared before planning; a preparation failure is returned and nothing is
    // scanned.
    if (auto prepared = prepare_pass(engine); !prepared) return fail(std::move(prepared.error()));
    return plan_folder(engine, shape);
}

}  // namespace dravik
