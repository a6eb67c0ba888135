#include "engine/effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/planted.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/service.hpp"

namespace dravik {
namespace {

constexpr int kCopyTries = 999;

// A relative path that came from the service or the planner and is about to
// be written: it must be one this folder could have produced itself, so that
// "..", an absolute path, a backslash or the temporary area never get here.
Result<void> writable_path(std::string_view path) {
    if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
    return {};
}

// The path a snapshot's file has inside the root, as bytes on disk.
std::optional<std::string> snapshot_rel(const PassContext& pass, const SyncAction& action) {
    if (!action.snapshot) return std::nullopt;
    return relative_inside(pass.config.root, action.snapshot->abs_path);
}

// The file a step acts on, as it was planned; when it changed since, none,
// and the step only marks the pass for a re-run.
std::optional<std::string> planned_file(const PassContext& pass, const SyncAction& action, SyncReport& report) {
    auto rel = snapshot_rel(pass, action);
    if (rel && file_matches_snapshot(pass.config.root, *action.snapshot)) return rel;
    mark_again(report, action.path);
    return std::nullopt;
}

Result<void> upsert_current(PassContext& pass, const JsonAnswer& answer, std::string_view path) {
    if (!answer.body.is_object()) return {};
    auto current = answer.body.find("current");
    if (current == answer.body.end()) return {};
    if (auto row = remote_row_from_json(*current, std::string(path))) return remote_upsert(pass.db, *row);
    return {};
}

// Puts a file removed here into the system Trash when the settings ask for
// it and that works, otherwise into the state folder's own trash.
Result<void> keep_in_trash(PassContext& pass, const SyncAction& action, const std::string& rel) {
    if (pass.config.system_trash) {
        // The Trash is handed the file's open folder, checked to hold the
        // snapshot's file: never a path it would walk again.
        auto entry = open_parent_inside(pass.config.root, rel, false);
        if (entry && file_matches_snapshot(*entry, *action.snapshot) &&
            pass.trash.move_to_trash(*entry, std::filesystem::path(action.snapshot->abs_path.view())))
            return {};
    }
    auto placed =
        move_to_local_trash(pass.config.root, rel, pass.config.state_dir, local_date(pass.clock), action.path);
    if (!placed) return fail(placed.error());
    return {};
}

Result<void> adopt_remote(PassContext& pass, const SyncAction& action, SyncReport& report) {
    if (!action.snapshot || !action.sha) return {};
    // The mirror's row gives the id, read and written in one statement.
    auto written = base_adopt_remote(pass.db, action.path, service_path_of(action), *action.sha,
                                     static_cast<std::int64_t>(action.snapshot->size), action.snapshot->mtime);
    if (!written) return fail(written.error());
    if (*written) ++report.same;
    return {};
}

Result<void> adopt_remote_at_once(PassContext& pass, std::span<const SyncAction* const> actions, SyncReport& report) {
    std::array<AdoptedRow, kAdoptedAtOnce> rows;
    std::array<std::string, kAdoptedAtOnce> hashes;  // what the rows' hashes view
    std::size_t count = 0;
    for (const SyncAction* action : actions) {
        if (count == rows.size() || !action->snapshot || !action->sha)
            return fail(SyncError::message("not a run of steps to adopt at once"));
        hashes[count] = *action->sha;
        rows[count] = {action->path, service_path_of(*action), hashes[count],
                       static_cast<std::int64_t>(action->snapshot->size), action->snapshot->mtime};
        ++count;
    }
    auto written = base_adopt_remote_at_once(pass.db, std::span(rows).first(count));
    if (!written) return fail(written.error());
    report.same += static_cast<std::uint64_t>(*written);
    return {};
}

Result<void> adopt_local(PassContext& pass, const SyncAction& action, SyncReport& report) {
    auto row = base_get(pass.db, action.path);
    if (!row) return fail(row.error());
    if (*row && action.snapshot) {
        BaseRow updated = **row;
        updated.size = static_cast<std::int64_t>(action.snapshot->size);
        updated.lmtime = action.snapshot->mtime;
        if (auto written = base_upsert(pass.db, updated); !written) return written;
    }
    ++report.same;
    return {};
}

Result<void> fetch(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    say_progress(progress, action.kind, action.path);
    auto fetched = fetch_file(pass, action.path, action.snapshot, action.service_path);
    if (!fetched) return fail(fetched.error());
    if (*fetched == Placed::Done) {
        ++report.fetched;
    } else {
        mark_again(report, action.path);
    }
    return {};
}

Result<void> send(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    if (!action.snapshot || !action.sha) return {};
    say_progress(progress, action.kind, action.path);
    auto sent = send_file(pass, action.path, *action.snapshot, *action.sha, action.payload, action.service_path);
    if (!sent) return fail(sent.error());
    if (*sent == Sent::Done) {
        ++report.sent;
    } else {
        mark_again(report, action.path);
    }
    return {};
}

// `there`: the candidate as the service would spell it.
Result<bool> copy_name_taken(PassContext& pass, const std::string& candidate, const std::string& there) {
    if (entry_type_inside(pass.config.root, candidate) != EntryType::None) return true;
    auto remote = remote_by_path(pass.db, there);
    if (!remote) return fail(remote.error());
    if (*remote) return true;
    auto base = base_get(pass.db, candidate);
    if (!base) return fail(base.error());
    return base->has_value();
}

Result<void> keep_both(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    if (!action.snapshot || !action.sha) return {};
    const auto rel = planned_file(pass, action, report);
    if (!rel) return {};
    const LocalDate today = local_date(pass.clock);
    // The copy lies beside the file in the service too, in its folder as the service spells it.
    const std::string_view service_folder = folder_part(service_path_of(action));
    const auto spelled = [&](const std::string& name) {
        return std::string(service_folder) + std::string(last_component(name));
    };
    std::optional<std::string> candidate;
    for (int n = 1; n <= kCopyTries && !candidate; ++n) {
        std::string name =
            conflict_copy_name(action.path, pass.config.device, pass.config.lang, today.month, today.day, n);
        auto taken = copy_name_taken(pass, name, spelled(name));
        if (!taken) return fail(taken.error());
        if (!*taken) candidate = std::move(name);
    }
    if (!candidate) return fail(SyncError::message("No free name beside " + action.path + " for the second copy."));
    if (auto valid = writable_path(*candidate); !valid) return valid;

    const std::string_view copy_name = last_component(*candidate);
    const std::string copy_rel = std::string(folder_part(*rel)) + std::string(copy_name);
    say_progress(progress, action.kind, action.path, copy_name);
    auto renamed = rename_noreplace_inside(pass.config.root, *rel, copy_rel);
    if (!renamed) return fail(renamed.error());
    if (*renamed == Renamed::NameTaken) {
        // Something took the name after it was found free.
        mark_again(report, action.path);
        return {};
    }
    if (auto dropped = base_delete(pass.db, action.path); !dropped) return dropped;
    ++report.kept_both;

    auto fetched = fetch_file(pass, action.path, std::nullopt, action.service_path);
    if (!fetched) return fail(fetched.error());
    if (*fetched == Placed::ChangedSincePlanning) mark_again(report, action.path);
    if (DRAVIK_PLANTED("conflict loses this side")) {
        std::error_code ignored;
        std::filesystem::remove(pass.config.root / copy_rel, ignored);
        return {};
    }

    LocalEntry copy{(pass.config.root / copy_rel).string(), action.snapshot->size, action.snapshot->mtime};
    if (auto now = regular_file_inside(pass.config.root, copy_rel)) {
        copy.size = now->size;
        copy.mtime = now->mtime;
    }
    const std::string copy_there = spelled(*candidate);
    auto sent = send_file(pass, *candidate, copy, *action.sha, {}, copy_there == *candidate ? "" : copy_there);
    if (!sent) return fail(sent.error());
    if (*sent == Sent::ChangedSincePlanning) mark_again(report, action.path);
    if (DRAVIK_PLANTED("conflict keeps this side at the path"))
        (void)::renameat2(AT_FDCWD, (pass.config.root / *rel).c_str(), AT_FDCWD, (pass.config.root / copy_rel).c_str(),
                          RENAME_EXCHANGE);
    return {};
}

Result<void> remove_there(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    auto base = base_get(pass.db, action.path);
    if (!base) return fail(base.error());
    if (!*base) return {};
    // The file is back (or a link stands there): not removed. A folder in its
    // place, or a file in place of a folder on the way, means it is gone here.
    const Standing here = what_stands_at(pass.config.root, action.path);
    const bool gone = here.type == EntryType::None || (here.type == EntryType::Folder && !here.on_the_way) ||
                      (here.type == EntryType::File && here.on_the_way);
    if (!gone) {
        mark_again(report, action.path);
        return {};
    }
    say_progress(progress, action.kind, action.path);
    const std::string_view there = service_path_of(action);
    auto answer = remote_delete_file(pass.api, there, (*base)->sha);
    if (!answer) return fail(answer.error());
    switch (answer->status) {
        case 200:
        case 404: {
            if (auto done = base_delete(pass.db, action.path); !done) return done;
            if (auto done = remote_delete_path(pass.db, there); !done) return done;
            ++report.removed_there;
            return {};
        }
        case 409:
            mark_again(report, action.path);
            return upsert_current(pass, *answer, there);
        default:
            return fail(SyncError::server(answer->status, error_text_of(answer->body)));
    }
}

Result<void> remove_here(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    if (!action.snapshot) return {};
    const auto rel = planned_file(pass, action, report);
    if (!rel) return {};
    say_progress(progress, action.kind, action.path);
    if (auto kept = keep_in_trash(pass, action, *rel); !kept) return kept;
    if (auto done = base_delete(pass.db, action.path); !done) return done;
    ++report.removed_here;
    pass.refresh_folders = true;
    return {};
}

// A case-only move whose folder an earlier move of this pass already gave
// the new capitals: the file, unchanged, under the folder's new name.
std::optional<std::string> under_renamed_folder(const PassContext& pass, const SyncAction& action) {
    auto rel = snapshot_rel(pass, action);
    if (!rel) return std::nullopt;
    const auto slash = action.payload.rfind('/');
    const auto name_at = rel->rfind('/');
    if (slash == std::string::npos || name_at == std::string::npos) return std::nullopt;
    std::string moved = action.payload.substr(0, slash) + rel->substr(name_at);
    LocalEntry there = *action.snapshot;
    there.abs_path = (pass.config.root / moved).string();
    if (!file_matches_snapshot(pass.config.root, there)) return std::nullopt;
    return moved;
}

Result<void> move_here(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress,
                       PlacedGroup* group) {
    if (!action.snapshot) return {};
    if (auto valid = writable_path(action.payload); !valid) return valid;
    const bool case_only = pass.case_insensitive && lowercase(action.path) == lowercase(action.payload);
    auto rel = snapshot_rel(pass, action);
    if (rel && !file_matches_snapshot(pass.config.root, *action.snapshot)) rel.reset();
    if (!rel && case_only) rel = under_renamed_folder(pass, action);
    if (!rel || (!case_only && entry_type_inside(pass.config.root, action.payload) != EntryType::None)) {
        mark_again(report, action.path);
        return {};
    }
    say_progress(progress, action.kind, action.path, action.payload);
    auto moved =
        case_only ? rename_same_or_noreplace_inside(pass.config.root, *rel, action.payload)
                  : rename_noreplace_inside(pass.config.root, *rel, action.payload, group ? &group->flushes : nullptr);
    if (!moved) return fail(moved.error());
    if (*moved == Renamed::NameTaken) {
        mark_again(report, action.path);
        return {};
    }
    if (group) {
        group->moves.emplace_back(action.path, action.payload);
    } else if (auto done = base_move(pass.db, action.path, action.payload); !done) {
        return done;
    }
    ++report.moved;
    pass.refresh_folders = true;
    return {};
}

// The folder parts of a path, in order.
std::vector<std::string_view> folder_names(std::string_view path) {
    std::vector<std::string_view> names;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return names;
        start = slash + 1;
    }
}

// Whether the two paths differ in the case of their letters only. Lower-casing
// keeps every "/", so paths of different depths never do.
bool case_only_move(std::string_view from, std::string_view to) {
    if (std::count(from.begin(), from.end(), '/') != std::count(to.begin(), to.end(), '/')) return false;
    return lowercase(from) == lowercase(to);
}

std::string joined(const std::vector<std::string_view>& names, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += names[i];
    }
    return path;
}

// A folder of this side that may have moved as a whole in the service.
struct FolderMove {
    std::ptrdiff_t depth;  // of `from`: the highest folders come first
    std::string from, to;
    bool operator<(const FolderMove& other) const {
        return std::tie(depth, from, to) < std::tie(other.depth, other.from, other.to);
    }
};

bool within(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A folder that must not be missing where it stood: the moves left it in
// place, empty, and what happens to it is the folder upkeep's to decide.
void put_back_folder(PassContext& pass, const std::string& rel, PlacedGroup& group) {
    auto at = open_parent_inside(pass.config.root, rel, true);
    if (!at || ::mkdirat(at->dir.get(), at->name.c_str(), 0777) != 0) return;
    group.flushes.add(at->dir.get());
}

// Moves one folder as a whole when every file in it moved with it.
std::vector<const SyncAction*> move_one_folder(PassContext& pass, const FolderMove& folder,
                                               const std::unordered_map<std::string_view, const SyncAction*>& moves,
                                               PlacedGroup& group) {
    const auto& root = pass.config.root;
    if (entry_type_inside(root, folder.to) != EntryType::None) return {};
    std::vector<const SyncAction*> moved;
    // A path below a folder, in one buffer kept for all of them.
    std::string path = folder.from + "/";
    const std::size_t from_size = path.size();
    const auto is_below = [](std::string_view full, const std::string& top, std::string_view below) {
        return full.size() == top.size() + 1 + below.size() && full.starts_with(top) && full[top.size()] == '/' &&
               full.ends_with(below);
    };
    const auto wanted = [&](std::string_view below, const SizeMtime& file) {
        path.resize(from_size);
        path += below;
        const auto found = moves.find(path);
        if (found == moves.end()) return false;
        const SyncAction& action = *found->second;
        if (!is_below(action.payload, folder.to, below) || file.size != action.snapshot->size ||
            file.mtime != action.snapshot->mtime)
            return false;
        moved.push_back(&action);
        return true;
    };
    constexpr std::size_t kMostFolders = 10000;
    const auto folders = folders_holding_only(root, folder.from, moves.size() + kMostFolders, wanted);
    if (!folders || moved.size() < 2) return {};
    // A folder holding no moved file would not come with the files in the
    // service: it is left to single moves and the folder upkeep.
    std::set<std::string_view> holding;
    for (const SyncAction* action : moved) {
        std::string_view below = std::string_view(action->path).substr(folder.from.size() + 1);
        for (auto slash = below.rfind('/'); slash != std::string_view::npos; slash = below.rfind('/')) {
            below = below.substr(0, slash);
            if (!holding.insert(below).second) break;
        }
    }
    for (const std::string& below : *folders)
        if (!holding.contains(below)) return {};
    auto renamed = rename_noreplace_inside(root, folder.from, folder.to, &group.flushes);
    if (!renamed || *renamed != Renamed::Done) return {};
    put_back_folder(pass, folder.from, group);
    for (const std::string& below : *folders) put_back_folder(pass, folder.from + "/" + below, group);
    return moved;
}

}  // namespace

Result<std::set<const SyncAction*>> move_folders_here(PassContext& pass, const std::vector<const SyncAction*>& actions,
                                                      SyncReport& report, const ProgressFn& progress,
                                                      PlacedGroup& group) {
    // The moves whose file is where planning saw it, under its own name.
    std::unordered_map<std::string_view, const SyncAction*> moves;
    std::set<FolderMove> folders;
    // The folders of the last move looked at: the files of a folder mostly
    // come one after another, and give the same folder levels.
    std::string_view last_from, last_to;
    for (const SyncAction* action : actions) {
        if (action->kind != ActionKind::MoveHere || !action->snapshot || !valid_rel_path(action->payload) ||
            case_only_move(action->path, action->payload) || snapshot_rel(pass, *action) != action->path)
            continue;
        moves.emplace(action->path, action);
        // A file renamed as it moved takes no folder with it.
        if (last_component(action->path) != last_component(action->payload)) continue;
        const std::string_view from_folder = folder_part(action->path);
        const std::string_view to_folder = folder_part(action->payload);
        if (from_folder == last_from && to_folder == last_to) continue;
        last_from = from_folder;
        last_to = to_folder;
        // Every folder level whose path below it is the same on both sides.
        const auto from = folder_names(action->path);
        const auto to = folder_names(action->payload);
        for (std::size_t same = 1; same < from.size() && same < to.size(); ++same) {
            if (from[from.size() - same] != to[to.size() - same]) break;
            const std::size_t depth = from.size() - same;
            folders.insert(
                FolderMove{static_cast<std::ptrdiff_t>(depth), joined(from, depth), joined(to, to.size() - same)});
        }
    }
    std::set<const SyncAction*> done;
    std::vector<std::string> moved_folders;
    for (const FolderMove& folder : folders) {
        // The highest folders first; nothing inside a folder already moved, or
        // moved into its own inside.
        const auto touches = [&](const std::string& other) {
            return other == folder.from || within(folder.from, other) || within(other, folder.from) ||
                   other == folder.to || within(folder.to, other) || within(other, folder.to);
        };
        if (within(folder.to, folder.from) || within(folder.from, folder.to) ||
            std::any_of(moved_folders.begin(), moved_folders.end(), touches))
            continue;
        auto moved = move_one_folder(pass, folder, moves, group);
        if (moved.empty()) continue;
        moved_folders.push_back(folder.from);
        moved_folders.push_back(folder.to);
        done.insert(moved.begin(), moved.end());
        // The folder's rows move with it.
        PlacedGroup::FolderMoved& rows = group.folders.emplace_back(folder.from, folder.to);
        rows.files.reserve(moved.size());
        for (const SyncAction* action : moved) rows.files.emplace_back(action->path, action->payload);
    }
    // The files' lines, in the order of the plan.
    for (const SyncAction* action : actions) {
        if (!done.contains(action)) continue;
        say_progress(progress, action->kind, action->path, action->payload);
        ++report.moved;
        pass.refresh_folders = true;
    }
    return done;
}

namespace {

Result<void> move_there(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress) {
    auto base = base_get(pass.db, action.path);
    if (!base) return fail(base.error());
    if (!*base || !action.snapshot) return {};
    if (!file_matches_snapshot(pass.config.root, *action.snapshot)) {
        mark_again(report, action.path);
        return {};
    }
    say_progress(progress, action.kind, action.path, action.payload);
    const BaseRow& was = **base;
    const std::string_view from = service_path_of(action);
    const std::string_view to =
        action.service_payload.empty() ? std::string_view(action.payload) : std::string_view(action.service_payload);
    auto answer = remote_move(pass.api, from, to, was.sha);
    if (!answer) return fail(answer.error());
    switch (answer->status) {
        case 200: {
            // The service moved the file that stood at the old path. That is
            // the agreed content, but not always the agreed id: another
            // computer may have put the same content there anew while the
            // agreed file itself went elsewhere. Its mirror row follows it.
            auto at_old = remote_by_path(pass.db, from);
            if (!at_old) return fail(at_old.error());
            auto mirror = *at_old ? std::move(at_old) : remote_by_id(pass.db, was.id);
            if (!mirror) return fail(mirror.error());
            auto tx = Transaction::begin(pass.db);
            if (!tx) return fail(tx.error());
            if (auto done = base_delete(pass.db, action.path); !done) return done;
            BaseRow moved{action.payload, *mirror ? (*mirror)->id : was.id, was.sha,
                          static_cast<std::int64_t>(action.snapshot->size), action.snapshot->mtime};
            if (auto done = base_upsert(pass.db, moved); !done) return done;
            if (*mirror) {
                RemoteRow row = **mirror;
                row.path = std::string(to);
                if (auto done = remote_upsert(pass.db, row); !done) return done;
            }
            if (auto done = tx->commit(); !done) return done;
            ++report.moved;
            return {};
        }
        case 404:
            mark_again(report, action.path);
            return remote_delete_path(pass.db, from);
        case 409:
            // Refused (another version there, or the new place is taken): not
            // planned as a move again while both stay as they are.
            if (pass.refused_moves) pass.refused_moves->emplace(action.path, action.payload);
            mark_again(report, action.path);
            return upsert_current(pass, *answer, from);
        default:
            return fail(SyncError::server(answer->status, error_text_of(answer->body)));
    }
}

Result<void> keep_online_only(PassContext& pass, const SyncAction& action, SyncReport& report,
                              const ProgressFn& progress) {
    if (!action.snapshot) return {};
    const auto rel = planned_file(pass, action, report);
    if (!rel) return {};
    auto remote = remote_by_path(pass.db, service_path_of(action));
    if (!remote) return fail(remote.error());
    if (!*remote) {
        mark_again(report, action.path);
        return {};
    }
    auto base = base_get(pass.db, action.path);
    if (!base) return fail(base.error());
    say_progress(progress, action.kind, action.path);
    // The local copy is the last agreed content. When the service now holds
    // other content, this copy may be the only one left of it: it goes to the
    // trash rather than away.
    const bool service_has_it = *base && (*remote)->sha && *(*remote)->sha == (*base)->sha;
    if (service_has_it) {
        if (auto removed = remove_file_inside(pass.config.root, *rel); !removed) return removed;
    } else if (auto kept = keep_in_trash(pass, action, *rel); !kept) {
        return kept;
    }
    if (auto done = base_delete(pass.db, action.path); !done) return done;
    ++report.cleared;
    return {};
}

Result<void> run_step(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress,
                      PlacedGroup* moves) {
    switch (action.kind) {
        case ActionKind::AdoptRemote:
            return adopt_remote(pass, action, report);
        case ActionKind::AdoptLocal:
            return adopt_local(pass, action, report);
        case ActionKind::Fetch:
            return fetch(pass, action, report, progress);
        case ActionKind::Send:
            return send(pass, action, report, progress);
        case ActionKind::KeepBoth:
            return keep_both(pass, action, report, progress);
        case ActionKind::RemoveThere:
            return remove_there(pass, action, report, progress);
        case ActionKind::RemoveHere:
            return remove_here(pass, action, report, progress);
        case ActionKind::MoveHere:
            return move_here(pass, action, report, progress, moves);
        case ActionKind::MoveThere:
            return move_there(pass, action, report, progress);
        case ActionKind::Forget:
            return base_delete(pass.db, action.path);
        case ActionKind::KeepOnlineOnly:
            return keep_online_only(pass, action, report, progress);
    }
    return {};
}

}  // namespace

Result<void> adopt_remote_run(PassContext& pass, std::span<const SyncAction* const> actions, SyncReport& report) {
    if (actions.size() == kAdoptedAtOnce && adopt_remote_at_once(pass, actions, report)) return {};
    for (const SyncAction* action : actions) {
        if (auto done = apply_action(pass, *action, report, {}); !done) return done;
    }
    return {};
}

Result<void> apply_action(PassContext& pass, const SyncAction& action, SyncReport& report, const ProgressFn& progress,
                          PlacedGroup* moves) {
    if (report.full && (action.kind == ActionKind::Send || action.kind == ActionKind::KeepBoth)) return {};
    auto done = run_step(pass, action, report, progress, moves);
    if (!done) {
        if (auto ending = classify_action_error(action.path, done.error(), report)) return fail(std::move(*ending));
    }
    return {};
}

}  // namespace dravik
