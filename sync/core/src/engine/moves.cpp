#include "engine/moves.hpp"

#include <algorithm>
#include <unordered_set>

#include "dravik/engine/planner.hpp"

namespace dravik {
namespace {

// The places a move may touch at all: read here, synced by this folder, not excluded.
bool movable_place(const PlanRun& run, const std::string& path) {
    const Engine& engine = run.engine;
    return !path_in_folders(run.work.unreadable, path) && !path_in_folders(run.work.others, path) &&
           !path_skipped(engine.config, path) && !rules_exclude(engine.config.rules, path, true);
}

// Whether the last folder looked at on the way to a new place has something
// in the way: the files of a folder mostly come one after another.
struct FolderOnTheWay {
    std::string folder;
    bool known = false;
    bool blocked = false;
};

bool service_move_allowed(PlanRun& run, const std::string& old_path, const std::string& new_path,
                          FolderOnTheWay& last) {
    PlanWork& work = run.work;
    const Engine& engine = run.engine;
    if (has_mirror(work, old_path) || has_base(work, new_path)) return false;
    if (!movable_place(run, old_path) || !movable_place(run, new_path)) return false;

    auto local = work.local.find(old_path);
    const BaseRow* base = find_base(work, old_path);
    if (local == work.local.end() || !base) return false;
    if (!unchanged_since(base, &local->second)) return false;

    const bool case_only = engine.case_insensitive && lowercase(old_path) == lowercase(new_path);
    if (work.local.contains(new_path) && !case_only) return false;
    // A folder here at the new place: no pass could carry the move out while it
    // stands there. The file is then gone from its old place and new at the
    // new one, and the new one is shown as a folder standing in its way.
    if (work.dirs.contains(new_path) && !case_only) return false;

    static const CaseMap no_files;
    if (!case_only) {
        // A name this computer cannot use is not one the service may hold either.
        if (local_name_problem(engine.case_insensitive, new_path, no_files, work.folder_case)) return false;
        const std::string_view folder = folder_part(new_path);
        if (!last.known || last.folder != folder) {
            last.blocked = blocking_folder(run, new_path).has_value();
            last.folder = folder;
            last.known = true;
        }
        return !last.blocked;
    }
    // A case-only move may find a folder here on the way in other capitals:
    // when that is the move's own source folder, the folder itself takes the
    // new capitals with the move. Any other folder is a clash.
    static const CaseMap no_folders;
    if (local_name_problem(engine.case_insensitive, new_path, no_files, no_folders)) return false;
    for (const auto& folder : ancestor_folders(new_path)) {
        auto it = work.folder_case.find(lowercase(folder));
        if (it != work.folder_case.end() && it->second != folder && !old_path.starts_with(it->second + "/"))
            return false;
    }
    if (service_path_problem(new_path)) return false;
    // On a folder that ignores case, the source folder answers to the new capitals too.
    if (auto in_the_way = blocking_folder(run, new_path)) {
        const auto folders = ancestor_folders(old_path);
        const bool own = std::any_of(folders.begin(), folders.end(), [&](const std::string& here) {
            return work.dirs.contains(here) && lowercase(here) == lowercase(*in_the_way);
        });
        if (!own) return false;
    }
    return true;
}

void plan_move_here(PlanRun& run, const std::string& old_path, const std::string& new_path) {
    PlanWork& work = run.work;
    auto local = work.local.extract(old_path);
    auto base = work.base.extract(work.base.find(old_path));
    const LocalEntry file = scanned_entry(run.engine.config.root, old_path, local.mapped());
    run.plan.actions.push_back(make_action(old_path, ActionKind::MoveHere, new_path, &file, std::nullopt));

    base.value().path = new_path;
    work.base.insert(std::move(base));

    // The scanned file's own node takes the new place, at which the scan
    // would list it under its own path.
    local.key() = new_path;
    local.mapped().abs_path.clear();
    auto placed = work.local.insert(std::move(local));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
}

MoveCandidates collect_candidates(const PlanRun& run) {
    MoveCandidates candidates;
    for (const auto& base : run.work.base) {
        const std::string& path = base.path;
        if (run.work.local.contains(path) || !movable_place(run, path)) continue;
        const RemoteRow* remote = find_mirror(run.work, path);
        if (!remote || !remote->sha || *remote->sha != base.sha) continue;
        candidates[{base.size, base.sha}].push_back(path);
    }
    return candidates;
}

void plan_move_there(PlanRun& run, const std::string& old_path, const std::string& new_path, const std::string& sha) {
    PlanWork& work = run.work;
    const LocalEntry local = scanned_entry(run.engine.config.root, new_path, work.local.at(new_path));
    SyncAction move = make_action(old_path, ActionKind::MoveThere, new_path, &local, sha);

    auto base = work.base.extract(work.base.find(old_path));
    base.value().path = new_path;
    work.base.insert(std::move(base));

    // The request names the file as the service spells it, and the new place
    // with the service's own spelling of its folders.
    auto remote = work.mirror.extract(work.mirror.find(old_path));
    MirrorEntry& entry = remote.value();
    if (entry.row.path != old_path) move.service_path = entry.row.path;
    std::string there = work.spellings.respell(new_path);
    if (there != new_path) move.service_payload = there;
    run.plan.actions.push_back(std::move(move));
    entry.nfc_path = there == new_path ? std::string() : new_path;
    entry.row.path = std::move(there);
    const auto placed = work.mirror.insert(std::move(remote));
    const RemoteRow& row = placed.position->row;
    work.id_index[row.id] = &row;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> cloud_move_pair(const IdIndex& id_index, const BaseRow& base) {
    auto it = id_index.find(base.id);
    if (it == id_index.end() || it->second->path == base.path) return std::nullopt;
    // A rename that only changes the normalisation is no move here.
    std::string now = nfc(it->second->path);
    if (now == base.path) return std::nullopt;
    return std::make_pair(base.path, std::move(now));
}

bool move_target_filter(const PlanRun& run, const std::set<std::int64_t>& candidate_sizes, const std::string& path,
                        const LocalEntry& local) {
    const Engine& engine = run.engine;
    if (has_base(run.work, path) || has_mirror(run.work, path)) return false;
    if (local.size > static_cast<std::uint64_t>(INT64_MAX) ||
        !candidate_sizes.contains(static_cast<std::int64_t>(local.size)))
        return false;
    if (!mtime_settled(local.mtime, *engine.clock)) return false;
    if (!valid_rel_path(path) || path_skipped(engine.config, path)) return false;
    return engine.config.rules.size_allowed(local.size);
}

std::optional<std::size_t> pick_move_source(const std::vector<std::string>& candidates, std::string_view new_path) {
    const auto name = last_component(new_path);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (last_component(candidates[i]) == name) return i;
    }
    return std::nullopt;
}

std::string take_candidate(std::vector<std::string>& candidates, std::size_t index) {
    std::string taken = std::move(candidates[index]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(index));
    return taken;
}

void detect_moves_in_service(PlanRun& run) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& base : run.work.base) {
        if (auto pair = cloud_move_pair(run.work.id_index, base)) pairs.push_back(std::move(*pair));
    }
    std::sort(pairs.begin(), pairs.end());
    run.plan.actions.reserve(run.plan.actions.size() + pairs.size());
    FolderOnTheWay last;
    for (const auto& [old_path, new_path] : pairs) {
        if (service_move_allowed(run, old_path, new_path, last)) plan_move_here(run, old_path, new_path);
    }
}

Result<void> detect_moves_here(PlanRun& run) {
    // A refused move is forgotten once its two sides are no longer as they were.
    std::erase_if(run.engine.refused_moves, [&](const auto& move) {
        return run.work.local.contains(move.first) || !run.work.local.contains(move.second);
    });
    MoveCandidates candidates = collect_candidates(run);
    if (candidates.empty()) return {};
    std::set<std::int64_t> sizes;
    for (const auto& [key, _] : candidates) sizes.insert(key.first);

    std::vector<std::string> targets;
    for (const auto& [path, local] : run.work.local) {
        if (move_target_filter(run, sizes, path, local)) targets.push_back(path);
    }
    std::sort(targets.begin(), targets.end());
    // A file cannot be moved to where the service has a folder (the one it is
    // in, say, when that folder became the file here, or an empty one known
    // on both sides), nor into a folder where the service has a file: that is
    // a removal there and a new file, once the way is clear.
    if (!targets.empty()) {
        auto known = known_dirs(run);
        if (!known) return fail(std::move(known.error()));
        std::unordered_set<std::string> service_folders;
        for (const auto& entry : run.work.mirror)
            for (auto& folder : ancestor_folders(entry.key())) service_folders.insert(std::move(folder));
        for (const auto path : run.work.agreed)
            for (auto& folder : ancestor_folders(path)) service_folders.insert(std::move(folder));
        for (const auto& [path, _] : run.work.adopting)
            for (auto& folder : ancestor_folders(path)) service_folders.insert(std::move(folder));
        std::erase_if(targets, [&](const std::string& path) {
            if (service_folders.contains(path) || (*known)->contains(path)) return true;
            const auto folders = ancestor_folders(path);
            return std::any_of(folders.begin(), folders.end(),
                               [&](const std::string& folder) { return has_mirror(run.work, folder); });
        });
    }

    for (const auto& path : targets) {
        const LocalEntry& local = run.work.local.at(path);
        auto hashed = hash_in_run(run, path, local);
        if (!hashed || !*hashed) continue;  // the per-path decisions hash it again and report there
        const std::string sha = **hashed;
        run.work.hashes[path] = sha;

        auto list = candidates.find({static_cast<std::int64_t>(local.size), sha});
        if (list == candidates.end() || list->second.empty()) continue;
        const auto index = pick_move_source(list->second, path).value_or(list->second.size() - 1);
        if (run.engine.refused_moves.contains({list->second[index], path})) continue;
        const std::string old_path = take_candidate(list->second, index);
        plan_move_there(run, old_path, path, sha);
    }
    return {};
}

}  // namespace dravik
