#include "dravik/engine/planner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/planted.hpp"
#include "base/thread_group.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/local/local_files.hpp"
#include "engine/guard.hpp"
#include "engine/mirror.hpp"
#include "engine/moves.hpp"
#include "engine/plan_run.hpp"
#include "engine/shared_prefix.hpp"

namespace dravik {
namespace fs = std::filesystem;

namespace {

template <class Map>
auto* find_in(Map& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The hash of the scanned file opened as `file` (see `hash_local_file`).
Result<std::optional<std::string>> hash_opened(Result<std::optional<UniqueFd>> file, const LocalEntry& entry);

// ---- The three views of one path ----------------------------------------------

struct Views {
    const std::string& path;
    LocalEntry* local;        // L
    const BaseRow* base;      // B
    const RemoteRow* remote;  // R
};

bool remote_same(const Views& v) { return v.base && v.remote && v.remote->sha && *v.remote->sha == v.base->sha; }

std::optional<std::string> hash_of(PlanRun& run, const Views& v) { return local_sha(run, v.path, *v.local); }

// A step with the scanned file as its snapshot, its absolute path written out.
SyncAction step_of(const PlanRun& run, std::string_view path, ActionKind kind, std::string payload,
                   const LocalEntry* local, ShaText sha) {
    SyncAction action = make_action(path, kind, std::move(payload), nullptr, std::nullopt);
    action.sha = std::move(sha);
    if (local) action.snapshot = scanned_entry(run.engine.config.root, path, *local);
    return action;
}

void append(PlanRun& run, const Views& v, ActionKind kind, std::string payload, const std::optional<std::string>& sha) {
    run.plan.actions.push_back(step_of(run, v.path, kind, std::move(payload), v.local, ShaText(sha)));
}

void notice(PlanRun& run, std::string_view path, std::string text) {
    run.plan.odd.emplace_back(std::string(path), std::move(text));
}

void into_service_removals(PlanRun& run, const Views& v) {
    run.work.service_removals.push_back(step_of(run, v.path, ActionKind::RemoveHere, {}, v.local, ShaText()));
}

// ---- A place kept in the service only -------------------------------------------

void decide_service_only(PlanRun& run, const Views& v) {
    if (!v.base) {
        if (v.local) notice(run, v.path, online_only_notice());
        return;
    }
    if (!v.local) return append(run, v, ActionKind::Forget, {}, std::nullopt);
    if (!unchanged_since(v.base, v.local)) return notice(run, v.path, online_only_notice());
    if (!v.remote) return into_service_removals(run, v);
    append(run, v, ActionKind::KeepOnlineOnly, {}, std::nullopt);
}

// ---- Both-ways folders -----------------------------------------------------------

// Nothing agreed yet.
void both_new(PlanRun& run, const Views& v) {
    if (!v.local) return plan_fetch(run, nullptr, v.path);  // only in the service
    if (!v.remote) {                                        // only here
        if (!valid_rel_path(v.path)) return;
        if (auto h = hash_of(run, v)) append(run, v, ActionKind::Send, {}, h);
        return;
    }
    auto h = hash_of(run, v);
    if (!h) return;
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, h);  // made alike
    append(run, v, ActionKind::KeepBoth, {}, h);                                      // made differently
}

// Removed here.
void both_removed_here(PlanRun& run, const Views& v) {
    if (!v.remote) return append(run, v, ActionKind::Forget, {}, std::nullopt);  // gone on both sides
    if (!remote_same(v)) return plan_fetch(run, nullptr, v.path);                // the service's change comes back
    if (DRAVIK_PLANTED("removal here undone")) return plan_fetch(run, nullptr, v.path);
    if (deletion_settled(run.engine, v.path)) {
        run.work.local_removals.push_back(v.path);
    } else {
        mark_settling(run.plan, v.path);  // the folder is still being changed
    }
}

// The local file is as agreed: decided without reading it.
void both_unchanged_here(PlanRun& run, const Views& v) {
    if (!v.remote) return into_service_removals(run, v);
    if (!remote_same(v)) return plan_fetch(run, v.local, v.path);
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
    const bool content_agreed = *h == v.base->sha;
    if (!v.remote) {
        if (content_agreed) return into_service_removals(run, v);  // only touched here
        if (DRAVIK_PLANTED("edit here lost to a removal there")) return into_service_removals(run, v);
        return append(run, v, ActionKind::Send, {}, h);  // edited here: it goes back up
    }
    const bool same = remote_same(v);
    if (content_agreed) {
        if (!same) return plan_fetch(run, v.local, v.path);
        return append(run, v, ActionKind::AdoptLocal, {}, h);
    }
    if (same) return append(run, v, ActionKind::Send, v.base->sha, h);             // edited here only
    if (*h != *v.remote->sha) return append(run, v, ActionKind::KeepBoth, {}, h);  // edited on both
    append(run, v, ActionKind::AdoptRemote, {}, h);                                // edited alike
}

void decide_both_ways(PlanRun& run, const Views& v) {
    if (!v.base) return both_new(run, v);
    if (!v.local) return both_removed_here(run, v);
    if (unchanged_since(v.base, v.local)) return both_unchanged_here(run, v);
    both_changed_here(run, v);
}

// ---- Backup-only pairs: changes go up only ------------------------------------------

// Nothing agreed yet.
void backup_new(PlanRun& run, const Views& v) {
    if (!v.local) return;  // nothing is brought here
    if (!valid_rel_path(v.path)) return;
    auto h = hash_of(run, v);
    if (!h) return;
    if (!v.remote) return append(run, v, ActionKind::Send, {}, h);
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, h);
    append(run, v, ActionKind::Send, *v.remote->sha, h);  // this computer's version wins
}

void decide_backup(PlanRun& run, const Views& v) {
    if (!v.base) return backup_new(run, v);
    if (!v.local) return append(run, v, ActionKind::Forget, {}, std::nullopt);  // the service's copy stays
    const bool unchanged = unchanged_since(v.base, v.local);
    if (!v.remote) {  // removed in the service: sent again
        if (auto h = hash_of(run, v)) append(run, v, ActionKind::Send, {}, h);
        return;
    }
    if (unchanged) {
        if (remote_same(v) && v.remote->id != v.base->id)
            return append(run, v, ActionKind::AdoptRemote, {}, v.base->sha);
        ++run.plan.same;  // also when the service changed it: that is not brought here
        return;
    }
    auto h = hash_of(run, v);
    if (!h) return;
    if (*h == *v.remote->sha) return append(run, v, ActionKind::AdoptRemote, {}, h);
    if (*h == v.base->sha) return append(run, v, ActionKind::AdoptLocal, {}, h);
    append(run, v, ActionKind::Send, *v.remote->sha, h);
}

// ---- One path --------------------------------------------------------------------------

bool file_left_out_for_a_folder(const PlanWork& work, const std::string& path) {
    return std::any_of(work.clashes.begin(), work.clashes.end(),
                       [&](const SpellingClash& clash) { return clash.kept_is_folder && clash.key == path; });
}

void decide_path(PlanRun& run, const std::string& path) {
    Engine& engine = run.engine;
    if (path_in_folders(run.work.unreadable, path)) return;
    if (!run.work.others.empty() && path_in_folders(run.work.others, path)) {
        // A link (or the like) is never followed, and the service's side at or
        // under it stays as it is; where the service has something, it shows.
        // What the service no longer has is only forgotten.
        const RemoteRow* remote = find_mirror(run.work, path);
        if (!remote) {
            if (has_base(run.work, path))
                run.plan.actions.push_back(make_action(path, ActionKind::Forget, {}, nullptr, std::nullopt));
        } else if (!rules_exclude(engine.config.rules, path, true) && !path_skipped(engine.config, path)) {
            for (const auto& other : run.work.others)
                if (path_within(path, other)) run.work.blocking.insert(other);
        }
        return;
    }
    // Excluded paths are neither sent, fetched nor removed; their base rows stay.
    if (rules_exclude(engine.config.rules, path, true)) return;
    const Views v{path, find_in(run.work.local, path), find_base(run.work, path), find_mirror(run.work, path)};
    if (path_skipped(engine.config, path)) return decide_service_only(run, v);
    // The service still holds a file of this name, left out for its folder of
    // the same name in another spelling: the file here stays as it is, and
    // the notice says why.
    if (v.local && !v.remote && file_left_out_for_a_folder(run.work, path)) return;

    // A service path this folder could never hold leads to no local step at all.
    if (v.remote && !v.local) {
        if (auto problem = service_path_problem(path)) return notice(run, path, std::move(*problem));
    }
    if (v.remote && !v.remote->sha) return;  // waits until the service gives a hash

    if (const auto limit = engine.config.rules.size_limit(); limit != 0) {
        const bool over = (v.local && v.local->size > limit) ||
                          (v.remote && v.remote->size > 0 && static_cast<std::uint64_t>(v.remote->size) > limit);
        if (over) {
            if (in_sync(v.base, v.local, v.remote)) {
                ++run.plan.same;
            } else {
                ++run.plan.big;
            }
            return;
        }
    }

    // A file still being written is decided by a later pass.
    if (v.local && !unchanged_since(v.base, v.local) && !mtime_settled(v.local->mtime, *engine.clock)) {
        mark_settling(run.plan, path);
        return;
    }

    if (engine.is_backup()) return decide_backup(run, v);
    decide_both_ways(run, v);
}

// A path of `adopting`: new on both sides and made alike, as decide_path
// would find it with the service's row, once its time has settled.
void adopt_found(PlanRun& run, const std::string& path, ShaText sha) {
    LocalEntry* local = find_in(run.work.local, path);
    if (!mtime_settled(local->mtime, *run.engine.clock)) return mark_settling(run.plan, path);
    // Kept compactly when the step it stands for is made again exactly: a
    // hash, and a file listed as its path (whose absolute path the scan left out).
    if (run.adopted && sha.digest() && local->abs_path.empty() && run.work.spellings.empty()) {
        for (; run.counted < run.plan.actions.size(); ++run.counted)
            if (among_first_steps(run.plan.actions[run.counted].kind)) ++run.first_steps;
        AdoptedFile file;
        std::memcpy(file.sha, sha.digest(), sizeof file.sha);
        file.size = local->size;
        file.mtime = local->mtime;
        file.after_steps = run.first_steps;
        run.adopted->add(path, file);
        return;
    }
    run.plan.actions.push_back(step_of(run, path, ActionKind::AdoptRemote, {}, local, std::move(sha)));
}

// ---- Hashing ahead ---------------------------------------------------------------------------

// Whether the decision of the path reads the file here: the conditions under
// which `decide_path` reaches a row of its table that needs H. Asked before
// the decisions, and only of a path that has a file here.
bool content_needed(const PlanRun& run, const std::string& path, const LocalEntry& local) {
    const PlanWork& work = run.work;
    const Engine& engine = run.engine;
    if (path_in_folders(work.unreadable, path)) return false;
    if (!work.others.empty() && path_in_folders(work.others, path)) return false;
    if (rules_exclude(engine.config.rules, path, true) || path_skipped(engine.config, path)) return false;
    const BaseRow* base = find_base(work, path);
    const RemoteRow* remote = find_mirror(work, path);
    if (!remote && file_left_out_for_a_folder(work, path)) return false;
    if (remote && !remote->sha) return false;
    if (const auto limit = engine.config.rules.size_limit(); limit != 0) {
        if (local.size > limit || (remote && remote->size > 0 && static_cast<std::uint64_t>(remote->size) > limit))
            return false;
    }
    const bool unchanged = unchanged_since(base, &local);
    if (!unchanged && !mtime_settled(local.mtime, *engine.clock)) return false;
    if (engine.is_backup()) {
        if (!base) return valid_rel_path(path);
        return !remote || !unchanged;
    }
    if (!base) return remote || valid_rel_path(path);
    return !unchanged;
}

// A scanned file: its relative path and entry.
using ScannedFile = std::pair<const std::string, LocalEntry>;

// Fewer files than this are hashed one at a time as they are decided.
constexpr std::size_t kHashAheadFrom = 64;
constexpr unsigned kHashers = 4;

// The hash of each scanned file, at the same index of `sums`, made on up to
// four threads (this one among them); empty where the file could not be
// hashed (whoever needs it hashes it again and tells why), and for every file
// not begun when `stop` was asked.
void hash_together(int root_fd, const fs::path& root, const std::vector<const ScannedFile*>& entries,
                   std::vector<ShaText>& sums, const std::stop_token& stop = {}) {
    sums.resize(entries.size());
    std::atomic<std::size_t> next{0};
    const auto hash_some = [&]() noexcept {
        for (std::size_t i = next.fetch_add(1); i < entries.size() && !stop.stop_requested(); i = next.fetch_add(1)) {
            try {
                const LocalEntry file = scanned_entry(root, entries[i]->first, entries[i]->second);
                auto sum = hash_opened(open_snapshot(root_fd, root, file), file);
                if (sum && *sum) sums[i] = ShaText(**sum);
            } catch (...) {
                sums[i].reset();  // not hashed
            }
        }
    };
    std::vector<std::jthread> helpers;
    const unsigned threads =
        entries.size() < kHashAheadFrom ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kHashers);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(hash_some);
        } catch (...) {
            break;  // fewer threads, the same work
        }
    }
    hash_some();
}  // every helper joined

UniqueFd open_root(const fs::path& root) { return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Hashes the files the decisions will read, before deciding: a folder that
// meets its service side for the first time reads every file. The early
// look's hashes are taken as they are; the rest are hashed together when
// there are enough of them. Nothing is decided here and nothing is reported:
// a file that cannot be hashed now is hashed again by its decision, which
// tells why.
void hash_ahead(PlanRun& run, EarlyLook* early) {
    PlanWork& work = run.work;
    std::vector<std::size_t> jobs;  // indexes into `hashed_ahead`
    std::vector<const ScannedFile*> entries;
    auto next_agreed = work.agreed.begin();
    auto next_adopting = work.adopting.begin();
    auto known = early ? early->hashes.begin() : decltype(early->hashes.begin()){};
    for (const std::string* path : work.ordered) {
        if (next_agreed != work.agreed.end() && *next_agreed == *path) {
            ++next_agreed;
            continue;
        }
        if (next_adopting != work.adopting.end() && next_adopting->first == *path) {
            ++next_adopting;
            continue;
        }
        const auto local = work.local.find(*path);
        if (local == work.local.end() || work.hashes.contains(*path)) continue;
        if (!content_needed(run, *path, local->second)) continue;
        ShaText sum;
        if (early) {
            while (known != early->hashes.end() && known->first < *path) ++known;
            if (known != early->hashes.end() && known->first == *path) sum = std::move(known->second);
        }
        if (!sum) {
            jobs.push_back(work.hashed_ahead.size());
            entries.push_back(&*local);
        }
        work.hashed_ahead.emplace_back(local->first, std::move(sum));
    }
    if (early) early->hashes = {};
    if (entries.size() < kHashAheadFrom) return;  // hashed one at a time as decided
    const fs::path& root = run.engine.config.root;
    if (!work.root_fd) work.root_fd = open_root(root);
    if (!work.root_fd) return;
    std::vector<ShaText> sums;
    hash_together(work.root_fd.get(), root, entries, sums);
    for (std::size_t i = 0; i < jobs.size(); ++i) work.hashed_ahead[jobs[i]].second = std::move(sums[i]);
}

// The moment the early look judges whether a file has settled, taken on the
// pass's thread when the look began.
class FixedClock final : public Clock {
public:
    explicit FixedClock(Wall::time_point at) : at_(at) {}
    Monotonic::time_point now() override { return {}; }
    Wall::time_point wall_now() override { return at_; }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    Wall::time_point at_;
};

// A folder without agreed state, looked at while the service lists its side
// (on a thread of its own, so it touches neither the engine nor its
// database): the scan, and the hash of every file that its decision reads
// whatever the service holds. None of it is decided or reported here. Once
// `stop` is asked (the listing failed), no further file is read.
EarlyLook look_early(const Config& config, FixedClock at, const std::stop_token& stop) {
    EarlyLook look;
    auto scan = scan_tree(config.root, config.rules);
    if (!scan) return look;  // planning scans again and reports
    std::vector<const ScannedFile*> entries;
    entries.reserve(scan->files.size());
    look.hashes.reserve(scan->files.size());
    const auto limit = config.rules.size_limit();
    for (const ScannedFile& file : scan->files) {
        const auto& [path, entry] = file;
        if (path_in_folders(scan->unreadable, path)) continue;
        if (!scan->others.empty() && path_in_folders(scan->others, path)) continue;
        if (rules_exclude(config.rules, path, true) || path_skipped(config, path) || !valid_rel_path(path)) continue;
        if ((limit != 0 && entry.size > limit) || !mtime_settled(entry.mtime, at)) continue;
        look.hashes.emplace_back(path, ShaText());
        entries.push_back(&file);
    }
    if (const UniqueFd root = open_root(config.root)) {
        std::vector<ShaText> sums;
        hash_together(root.get(), config.root, entries, sums, stop);
        for (std::size_t i = 0; i < sums.size(); ++i) look.hashes[i].second = std::move(sums[i]);
    } else {
        look.hashes.clear();
    }
    look.scan = std::move(*scan);  // the views of its paths stay where they are
    return look;
}

// ---- Steps that something stands in the way of --------------------------------------------

std::string blocking_notice(const Engine& engine, const std::string& path) {
    return notice_text(entry_type_inside(engine.config.root, path) == EntryType::Link ? Notice::LinkInTheWay
                                                                                      : Notice::OtherInTheWay);
}

// The paths of the three views that lie strictly under the folder.
template <class Visit>
void each_under(const PlanWork& work, const std::string& folder, const Visit& visit) {
    const std::string prefix = folder + "/";
    auto it = std::lower_bound(work.ordered.begin(), work.ordered.end(), prefix,
                               [](const std::string* path, const std::string& key) { return *path < key; });
    for (; it != work.ordered.end() && (*it)->starts_with(prefix); ++it) visit(**it);
}

// What becomes of a step that something stands in the way of.
struct Blocked {
    bool hold = false;   // cleared by another step of this plan: the next pass takes it
    std::string notice;  // otherwise shown, and the step is left out
};

// Waits for the next pass, unless the pass before waited for this path
// already: then what was to clear the way did not, and it is shown.
Blocked hold_once(const PlanRun& run, const std::string& path, std::string notice) {
    const auto& before = run.engine.again_before;
    if (std::binary_search(before.begin(), before.end(), path)) return Blocked{false, std::move(notice)};
    return Blocked{true, {}};
}

// A file new here whose place is taken: by something that is not a folder
// on the way, or by a folder at its own path.
Result<std::optional<Blocked>> fetch_blocked(PlanRun& run, const std::string& path,
                                             const std::unordered_set<std::string>& leaving_here) {
    if (auto folder = blocking_folder(run, path)) {
        // A file that this plan takes away here clears the way; anything else stays.
        if (run.work.local.contains(*folder) && leaving_here.contains(*folder))
            return hold_once(run, path, *blocked_parent(run, path));
        return Blocked{false, *blocked_parent(run, path)};
    }
    if (!run.work.dirs.contains(path)) return std::optional<Blocked>();
    // A folder here where the service has a file: the upkeep takes it away
    // only when it and every folder in it were known on both sides, and this
    // plan removes every file in it here; a link or anything unreadable in it
    // keeps it.
    auto known = known_dirs(run);
    if (!known) return fail(std::move(known.error()));
    const auto inside_it = [&](const std::string& entry) { return entry.starts_with(path + "/"); };
    bool cleared = (*known)->contains(path) &&
                   std::none_of(run.work.others.begin(), run.work.others.end(), inside_it) &&
                   std::none_of(run.work.unreadable.begin(), run.work.unreadable.end(), inside_it) &&
                   std::all_of(run.work.dirs.begin(), run.work.dirs.end(),
                               [&](const std::string& dir) { return !inside_it(dir) || (*known)->contains(dir); });
    each_under(run.work, path, [&](const std::string& inside) {
        if (run.work.local.contains(inside) && !leaving_here.contains(inside)) cleared = false;
    });
    if (cleared) {
        run.engine.refresh_folders = true;  // the upkeep reads the service's folders and takes the emptied one away
        return hold_once(run, path, notice_text(Notice::FolderHereHasTheName));
    }
    return Blocked{false, notice_text(Notice::FolderHereHasTheName)};
}

// A file new to the service whose place there is taken: by a file where one
// of its folders should be, or by a folder at its own path.
Result<std::optional<Blocked>> send_blocked(PlanRun& run, const std::string& path,
                                            const std::unordered_set<std::string>& leaving_there) {
    for (const auto& folder : ancestor_folders(path)) {
        if (!has_mirror(run.work, folder)) continue;
        if (leaving_there.contains(folder)) return hold_once(run, path, notice_text(Notice::FileThereOnTheWay, folder));
        return Blocked{false, notice_text(Notice::FileThereOnTheWay, folder)};
    }
    // Files moved away there by this plan were under it too (their rows are
    // already at their new places).
    bool folder_there = std::any_of(leaving_there.begin(), leaving_there.end(),
                                    [&](const std::string& gone) { return gone.starts_with(path + "/"); });
    bool cleared = true;
    each_under(run.work, path, [&](const std::string& inside) {
        if (!has_mirror(run.work, inside)) return;
        folder_there = true;
        if (!leaving_there.contains(inside)) cleared = false;
    });
    if (folder_there) {
        if (cleared) return hold_once(run, path, notice_text(Notice::FolderThereHasTheName));
        return Blocked{false, notice_text(Notice::FolderThereHasTheName)};
    }
    // An empty folder known on both sides: this pass's upkeep removes it there.
    auto known = known_dirs(run);
    if (!known) return fail(std::move(known.error()));
    if ((*known)->contains(path)) return hold_once(run, path, notice_text(Notice::FolderThereHasTheName));
    return std::optional<Blocked>();
}

// New files whose place on the other side is taken. When another step of
// this plan clears the place, the file waits for the next pass (`again`);
// otherwise the person is shown why it cannot be synced, and no pass waits
// for it.
Result<void> hold_or_show_blocked(PlanRun& run) {
    std::unordered_set<std::string> leaving_here;
    std::unordered_set<std::string> leaving_there;
    bool fetches = false;
    bool sends = false;
    for (const SyncAction& action : run.plan.actions) {
        switch (action.kind) {
            case ActionKind::RemoveHere:
            case ActionKind::KeepOnlineOnly:
            case ActionKind::MoveHere:
                leaving_here.insert(action.path);
                break;
            case ActionKind::RemoveThere:
            case ActionKind::MoveThere:
                leaving_there.insert(action.path);
                break;
            case ActionKind::Fetch:
                fetches = fetches || !action.snapshot;
                break;
            case ActionKind::Send:
                sends = sends || !has_mirror(run.work, action.path);
                break;
            default:
                break;
        }
    }
    if (!fetches && !sends) return {};
    // A path still settling counts as going away: it is decided again next pass.
    for (const auto& waiting : run.plan.again_paths) {
        leaving_here.insert(waiting);
        leaving_there.insert(waiting);
    }
    // The steps kept move up in place: a second list of them all would hold
    // every step twice at once.
    std::size_t kept = 0;
    for (SyncAction& action : run.plan.actions) {
        Result<std::optional<Blocked>> blocked = std::optional<Blocked>();
        if (action.kind == ActionKind::Fetch && !action.snapshot) {
            blocked = fetch_blocked(run, action.path, leaving_here);
        } else if (action.kind == ActionKind::Send && !has_mirror(run.work, action.path)) {
            blocked = send_blocked(run, action.path, leaving_there);
        }
        if (!blocked) return fail(std::move(blocked.error()));
        if (!*blocked) {
            SyncAction& into = run.plan.actions[kept++];
            if (&into != &action) into = std::move(action);
        } else if ((*blocked)->hold) {
            mark_again(run.plan, action.path);
        } else {
            notice(run, action.path, std::move((*blocked)->notice));
        }
    }
    run.plan.actions.erase(run.plan.actions.begin() + static_cast<std::ptrdiff_t>(kept), run.plan.actions.end());
    return {};
}

// ---- Building the working sets ---------------------------------------------------------

// Of two service files with one NFC path, whether the second is the one to
// keep: the one last agreed on, else the one spelled in NFC, else the one
// first in byte order.
bool prefer_second(const PlanWork& work, const std::string& key, const RemoteRow& first, const RemoteRow& second) {
    if (const BaseRow* agreed = find_base(work, key); agreed && first.id != second.id) {
        if (second.id == agreed->id) return true;
        if (first.id == agreed->id) return false;
    }
    if ((first.path == key) != (second.path == key)) return second.path == key;
    return second.path < first.path;
}

// The service's spelling of the path each step talks to the service about.
void spell_for_service(const PlanWork& work, SyncAction& action) {
    if (action.kind == ActionKind::MoveHere || action.kind == ActionKind::MoveThere)
        return;  // no request / set by the move
    std::string spelled;
    if (const auto found = work.mirror.find(action.path); found != work.mirror.end()) {
        spelled = found->row.path;
    } else {
        spelled = work.spellings.respell(action.path);
    }
    if (spelled != action.path) action.service_path = std::move(spelled);
}

// Whether the file here is as it was when agreed: same size and time.
bool unchanged_since(std::int64_t agreed_size, std::int64_t agreed_lmtime, const LocalEntry& local) {
    return agreed_size >= 0 && local.size == static_cast<std::uint64_t>(agreed_size) && local.mtime == agreed_lmtime;
}

// Whether the service's name is its own NFC form (told without composing
// it where the quick check can).
bool spelled_nfc(std::string_view path) { return nfc_as_is(path) || nfc(path) == path; }

// Whether the settings keep a path that both sides agree on out of syncing:
// excluded by the rules or skipped.
bool kept_out(const Engine& engine, std::string_view path) {
    return rules_exclude(engine.config.rules, path, true) || path_skipped(engine.config, path);
}

// Whether the scan keeps the path out of syncing: at or under an entry it
// could not read, or one that is neither file nor folder.
bool scan_keeps_out(const PlanWork& work, std::string_view path) {
    return path_in_folders(work.unreadable, path) || (!work.others.empty() && path_in_folders(work.others, path));
}

// Whether `base` and the service's file at the same path agree: the service's
// content is the agreed one, under the agreed id and an NFC name.
bool rows_agree(const BaseRowView& base, const RemoteRowView& remote) {
    return remote.sha && *remote.sha == base.sha && remote.id == base.id && spelled_nfc(remote.path);
}

// Whether the path's three sides agree and nothing keeps it out of syncing:
// the per-path decision would only count it as the same on both sides. The
// rows are compared where they are read; nothing of them is copied.
bool agreed_path(const Engine& engine, const PlanWork& work, const BaseRowView& base, const LocalEntry& local,
                 const RemoteRowView& remote) {
    // As `in_sync`: the file here unchanged since agreed, the service's content the agreed one.
    return unchanged_since(base.size, base.lmtime, local) && rows_agree(base, remote) &&
           !scan_keeps_out(work, base.path) && !kept_out(engine, base.path);
}

// A folder without agreed state, hashed by the early look: when the file
// here at the service file's path is the service's content and nothing
// else decides the path (the scan, the settings, the size limit), its step
// is AdoptRemote whatever the service's row holds besides, so the row is
// not kept: the hash's place in `hashes` is noted, for `adopting` (see
// `take_adopting`). Both lists come in path order; `next_hash` moves along
// `hashes`. Whether the file's time has settled is asked at its decision.
bool adopt_without_row(const Engine& engine, PlanWork& work, const RemoteRowView& remote, EarlyHashes& hashes,
                       EarlyHashes::iterator& next_hash) {
    while (next_hash != hashes.end() && next_hash->first < remote.path) ++next_hash;
    if (next_hash == hashes.end() || next_hash->first != remote.path) return false;
    ShaText& sum = next_hash->second;
    if (!sum || !remote.sha || !sum.equals(*remote.sha) || !nfc_as_is(remote.path)) return false;
    // A view of the scanned file's key in `local`, which holds every file the early look hashed.
    const std::string_view path = next_hash->first;
    if (scan_keeps_out(work, path) || kept_out(engine, path)) return false;
    if (engine.is_backup() && !valid_rel_path(path)) return false;
    if (const auto limit = engine.config.rules.size_limit(); limit != 0) {
        const auto local = work.local.find(std::string(path));
        if (local == work.local.end() || local->second.size > limit ||
            (remote.size > 0 && static_cast<std::uint64_t>(remote.size) > limit))
            return false;
    }
    work.adopting_at.push_back(static_cast<std::size_t>(next_hash - hashes.begin()));
    return true;
}

// Takes the hashes noted for `adopting` out of the early look's list, which
// keeps the others: nearly every file of a folder the service already holds
// is adopted, so the list itself becomes `adopting` rather than being copied.
void take_adopting(PlanWork& work, EarlyHashes& hashes) {
    EarlyHashes rest;
    rest.reserve(hashes.size() - work.adopting_at.size());
    std::size_t kept = 0;
    auto next = work.adopting_at.begin();
    for (std::size_t at = 0; at < hashes.size(); ++at) {
        if (next != work.adopting_at.end() && *next == at) {
            ++next;
            if (kept != at) hashes[kept] = std::move(hashes[at]);
            ++kept;
        } else {
            rest.push_back(std::move(hashes[at]));
        }
    }
    hashes.resize(kept);
    work.adopting = std::move(hashes);
    hashes = std::move(rest);
    work.adopting_at = {};
}

// Puts a service file into `mirror` by its NFC path. With `fast`, gives up
// (false) at a name spelled otherwise than NFC instead; without, of two
// service names alike in NFC one is kept and the other left out as a clash.
bool take_mirror(PlanWork& work, RemoteRow& row, bool fast, bool& spelled_otherwise) {
    MirrorEntry entry{std::move(row), {}};
    if (!nfc_as_is(entry.row.path)) {
        if (std::string key = nfc(entry.row.path); key != entry.row.path) {
            if (fast) return false;
            entry.nfc_path = std::move(key);
            spelled_otherwise = true;
        }
    }
    const auto at = work.mirror.find(entry.key());
    if (at == work.mirror.end()) {
        work.mirror.insert(std::move(entry));
        return true;
    }
    // Two service names with one NFC form: only one can be here.
    std::string key = entry.key();
    if (prefer_second(work, key, at->row, entry.row)) {
        auto node = work.mirror.extract(at);
        std::swap(node.value(), entry);
        work.mirror.insert(std::move(node));
    }
    std::string kept = find_mirror(work, key)->path;
    work.clashes.push_back({std::move(key), std::move(entry.row.path), std::move(kept), false});
    return true;
}

// Reads `base` and the mirror into the views. With `fast`, a path whose three
// sides agree goes into `agreed` instead (its two rows are read together), and
// the read gives up at the first service name spelled otherwise than NFC.
// Without, every row goes into its table (the mirror by NFC path, one of two
// service files alike in NFC left out as a clash).
enum class TablesRead { Whole, GaveUp };
Result<TablesRead> read_tables(Engine& engine, PlanWork& work, bool fast, bool& spelled_otherwise,
                               EarlyHashes* early_hashes = nullptr) {
    // In a settled folder both tables hold about one row per file here.
    bool gave_up = false;
    // Service paths are matched by their NFC form; a row keeps the service's
    // own spelling for every request about it.
    const auto take = [&](RemoteRow& row) {
        if (!gave_up) gave_up = !take_mirror(work, row, fast, spelled_otherwise);
    };
    if (!fast) {
        work.base.reserve(work.local.size());
        auto base = base_each(engine.db, [&](BaseRow& row) { work.base.insert(std::move(row)); });
        if (!base) return fail(std::move(base.error()));
        work.base_count = work.base.size();
        work.mirror.reserve(work.local.size());
        auto mirror = remote_each(engine.db, take);
        if (!mirror) return fail(std::move(mirror.error()));
        return TablesRead::Whole;
    }
    work.agreed.reserve(work.local.size());
    // The rows come in path order, as the scanned files are kept: the file
    // after the last one found is looked at first.
    auto next_local = work.local.begin();
    auto next_hash = early_hashes ? early_hashes->begin() : EarlyHashes::iterator{};
    auto both = base_and_remote_each(engine.db, [&](const BaseRowView* base, const RemoteRowView* remote) {
        if (gave_up) return;
        if (!base) {
            if (early_hashes && adopt_without_row(engine, work, *remote, *early_hashes, next_hash)) return;
            RemoteRow kept = remote->row();
            take(kept);
            return;
        }
        const BaseRowView& row = *base;
        ++work.base_count;
        if (remote) {
            auto local = next_local != work.local.end() && next_local->first == row.path
                             ? next_local
                             : work.local.find(std::string(row.path));
            if (local != work.local.end()) {
                next_local = std::next(local);
                if (agreed_path(engine, work, row, local->second, *remote)) {
                    work.agreed.push_back(local->first);  // rows come in path order
                    return;
                }
            }
        }
        work.base.insert(row.row());
        if (remote) {
            RemoteRow kept = remote->row();
            take(kept);
        }
    });
    if (!both) return fail(std::move(both.error()));
    return gave_up ? TablesRead::GaveUp : TablesRead::Whole;
}

// Base's size and time of a path where base and the service agree.
struct AgreedSizeTime {
    std::int64_t size = 0;
    std::int64_t lmtime = 0;
};

// `base` and the mirror as read on a thread of their own while the folder is
// walked: the read is the database's work, the walk the kernel's, and neither
// waits for the other. The rows of the paths where `base` and the service
// agree (and the settings keep nothing out) are not kept, only the path with
// base's size and time: whether the file here is as agreed is told after the
// walk, and the few rows of the files found otherwise are read again then.
struct TablesAhead {
    SharedPrefixList<AgreedSizeTime> agreeing;  // path, base's size and time; ascending
    std::vector<BaseRow> base_rest;             // every other row of `base`
    std::vector<RemoteRow> remote_rest;         // every other service file
    std::uint64_t base_count = 0;
    // A service name spelled otherwise than NFC: the tables are read whole
    // after the walk instead (see `read_tables`).
    bool spelled_otherwise = false;
    bool done = false;  // read to the end
    std::optional<SyncError> error;
};

void read_tables_ahead(const Engine& engine, StateDb& db, TablesAhead& ahead, const std::stop_token& stop) {
    try {
        auto both = base_and_remote_each(db, [&](const BaseRowView* base, const RemoteRowView* remote) {
            // Stopped (the walk failed) or of no further use: the rest is only stepped over.
            if (ahead.spelled_otherwise || stop.stop_requested()) return;
            if (remote && !spelled_nfc(remote->path)) {
                ahead.spelled_otherwise = true;
                return;
            }
            if (base) ++ahead.base_count;
            if (base && remote && rows_agree(*base, *remote) && !kept_out(engine, base->path)) {
                ahead.agreeing.add(base->path, AgreedSizeTime{base->size, base->lmtime});
                return;
            }
            if (base) ahead.base_rest.push_back(base->row());
            if (remote) ahead.remote_rest.push_back(remote->row());
        });
        if (!both) {
            ahead.error = std::move(both.error());
            return;
        }
        ahead.done = !stop.stop_requested();
    } catch (...) {
        ahead.done = false;  // read again after the walk, where what went wrong ends the pass
    }
}

// The rows read ahead of the walk's end into the views, as `read_tables`
// with `fast` puts them. False when too many files here are found otherwise
// than agreed to read their rows one at a time: the views are then as they
// were, for a read of the tables whole.
Result<bool> take_tables_ahead(Engine& engine, PlanWork& work, TablesAhead& ahead) {
    // Files found changed here whose rows are read again one by one, at most;
    // beyond them one read of the whole tables costs less.
    constexpr std::size_t kReadAgain = 2048;
    std::size_t read_again = 0;
    std::optional<SyncError> error;
    work.agreed.reserve(ahead.agreeing.size());
    auto local = work.local.begin();
    bool spelled_otherwise = false;
    const bool whole = ahead.agreeing.take_each([&](std::string_view path, const AgreedSizeTime& agreed) {
        // Both in path order: the scanned files before this path have no row here.
        while (local != work.local.end() && local->first.compare(path) < 0) ++local;
        if (local != work.local.end() && local->first == path &&
            unchanged_since(agreed.size, agreed.lmtime, local->second) && !scan_keeps_out(work, path)) {
            work.agreed.push_back(local->first);
            return true;
        }
        if (++read_again > kReadAgain) return false;
        auto base = base_get(engine.db, path);
        auto remote = base ? remote_by_path(engine.db, path) : Result<std::optional<RemoteRow>>{};
        if (!base || !remote) {
            error = std::move(!base ? base.error() : remote.error());
            return false;
        }
        if (*base) work.base.insert(std::move(**base));
        if (*remote) (void)take_mirror(work, **remote, true, spelled_otherwise);
        return true;
    });
    if (error) return fail(std::move(*error));
    if (!whole) {
        work.base.clear();
        work.mirror.clear();
        work.agreed.clear();
        return false;
    }
    ahead.agreeing = {};
    for (BaseRow& row : ahead.base_rest) work.base.insert(std::move(row));
    for (RemoteRow& row : ahead.remote_rest) (void)take_mirror(work, row, true, spelled_otherwise);
    work.base_count = ahead.base_count;
    return true;
}

// `ahead`: the tables as read while the folder was walked, or null.
// `early`: what the early look found, when there was one.
Result<void> load_work(Engine& engine, LocalScan& scan, PlanWork& work, TablesAhead* ahead, EarlyLook* early) {
    work.local = std::move(scan.files);
    work.dirs.insert(scan.dirs.begin(), scan.dirs.end());
    work.unreadable = std::move(scan.unreadable);
    work.others = std::move(scan.others);

    bool spelled_otherwise = false;
    std::optional<Result<TablesRead>> fast;
    if (ahead) {
        if (ahead->error) return fail(std::move(*ahead->error));
        if (ahead->done && ahead->spelled_otherwise) {
            fast = TablesRead::GaveUp;
        } else if (ahead->done) {
            auto taken = take_tables_ahead(engine, work, *ahead);
            if (!taken) return fail(std::move(taken.error()));
            if (*taken) fast = TablesRead::Whole;
        }
        *ahead = {};
    }
    if (!fast) fast = read_tables(engine, work, true, spelled_otherwise, early ? &early->hashes : nullptr);
    if (!*fast) return fail(std::move(fast->error()));
    if (**fast == TablesRead::GaveUp) {
        work.adopting_at.clear();
        // A service name is spelled otherwise than NFC: names alike in NFC
        // must meet in `mirror`, so every row is read again into its table.
        work.base.clear();
        work.mirror.clear();
        work.agreed.clear();
        work.clashes.clear();
        work.base_count = 0;
        if (auto again = read_tables(engine, work, false, spelled_otherwise); !again)
            return fail(std::move(again.error()));
    } else if (early) {
        take_adopting(work, early->hashes);
    }
    if (spelled_otherwise) {
        // A file whose name is a folder's of the service in another spelling:
        // only the folder, with its files, can be here.
        std::unordered_map<std::string, std::string> files_in_the_way;  // NFC path -> the folder's spelling
        for (const auto& entry : work.mirror) {
            const std::string& spelled = entry.row.path;
            std::size_t depth = 0;
            for (auto& folder : ancestor_folders(entry.key())) {
                depth = spelled.find('/', depth == 0 ? 0 : depth + 1);
                if (work.mirror.contains(folder)) files_in_the_way.try_emplace(folder, spelled.substr(0, depth));
            }
        }
        for (auto& [key, folder] : files_in_the_way) {
            auto file = work.mirror.extract(work.mirror.find(key));
            work.clashes.push_back({key, std::move(file.value().row.path), std::move(folder), true});
        }
        for (const auto& kept : work.mirror) work.spellings.add_folders_of(kept.row.path);
    }
    // Only the ids of `base` are looked up (to find the files the service
    // moved): with fewer base rows than service files, the other service
    // files stay out of the index (a folder met for the first time has none).
    if (work.base.size() < work.mirror.size()) {
        std::unordered_set<std::string_view> agreed_ids;
        agreed_ids.reserve(work.base.size());
        for (const auto& row : work.base) agreed_ids.insert(row.id);
        for (const auto& kept : work.mirror)
            if (agreed_ids.contains(kept.row.id)) work.id_index[kept.row.id] = &kept.row;
    } else {
        work.id_index.reserve(work.mirror.size());
        for (const auto& kept : work.mirror) work.id_index[kept.row.id] = &kept.row;
    }
    std::sort(work.clashes.begin(), work.clashes.end(),
              [](const SpellingClash& a, const SpellingClash& b) { return a.left_out < b.left_out; });

    if (engine.case_insensitive) {
        for (const auto& dir : scan.dirs) work.folder_case.try_emplace(lowercase(dir), dir);
    }
    return {};
}

// Every path of the three views once, in ascending order. The paths point
// at the views' own paths: deciding never adds to or takes from the views.
std::vector<const std::string*> union_of_paths(const PlanWork& work) {
    const auto before = [](const std::string* a, const std::string* b) { return *a < *b; };
    std::vector<const std::string*> paths;
    paths.reserve(work.local.size() + work.base.size() + work.mirror.size());
    for (const auto& [path, _] : work.local) paths.push_back(&path);  // already in order
    const auto scanned = paths.size();
    for (const auto& row : work.base)
        if (!work.local.contains(row.path)) paths.push_back(&row.path);
    for (const auto& entry : work.mirror) {
        const std::string& path = entry.key();
        if (!work.local.contains(path) && !work.base.contains(path)) paths.push_back(&path);
    }
    std::sort(paths.begin() + static_cast<std::ptrdiff_t>(scanned), paths.end(), before);
    std::inplace_merge(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(scanned), paths.end(), before);
    return paths;
}

// Every service path of the mirror table, NFC and ascending, for the folder
// upkeep of a pass without steps; none when a service name is spelled
// otherwise than NFC or was left out as a clash, as the views then differ
// from the table. The paths of agreed files are taken out of `local`, which
// is of no further use.
std::optional<std::vector<std::string>> take_service_paths(PlanWork& work) {
    if (!work.clashes.empty()) return std::nullopt;
    for (const auto& entry : work.mirror)
        if (!entry.nfc_path.empty()) return std::nullopt;
    work.ordered = {};
    std::vector<std::string> paths;
    paths.reserve(work.agreed.size() + work.adopting.size() + work.mirror.size());
    // All in path order: the next agreed and adopting paths are the only ones to look at.
    auto next_agreed = work.agreed.begin();
    auto next_adopting = work.adopting.begin();
    for (auto at = work.local.begin(); at != work.local.end();) {
        auto next = std::next(at);
        if (next_agreed != work.agreed.end() && *next_agreed == at->first) {
            ++next_agreed;
            paths.push_back(std::move(work.local.extract(at).key()));
        } else if (next_adopting != work.adopting.end() && next_adopting->first == at->first) {
            ++next_adopting;
            paths.push_back(std::move(work.local.extract(at).key()));
        }
        at = next;
    }
    work.agreed.clear();  // their views went with the nodes
    work.adopting.clear();
    const auto agreed = static_cast<std::ptrdiff_t>(paths.size());
    for (const auto& entry : work.mirror) paths.push_back(entry.key());
    std::sort(paths.begin() + agreed, paths.end());
    std::inplace_merge(paths.begin(), paths.begin() + agreed, paths.end());
    return paths;
}

}  // namespace

// ---- Public pieces -------------------------------------------------------------------------

PlanWork::PlanWork()
    : arena(std::make_unique<std::pmr::monotonic_buffer_resource>()),
      base(arena.get()),
      mirror(arena.get()),
      agreed(arena.get()),
      id_index(arena.get()) {}

const BaseRow* find_base(const PlanWork& work, std::string_view path) {
    const auto it = work.base.find(path);
    return it == work.base.end() ? nullptr : &*it;
}

const RemoteRow* find_mirror(const PlanWork& work, std::string_view path) {
    const auto it = work.mirror.find(path);
    return it == work.mirror.end() ? nullptr : &it->row;
}

bool is_agreed(const PlanWork& work, std::string_view path) {
    return std::binary_search(work.agreed.begin(), work.agreed.end(), path);
}

bool has_base(const PlanWork& work, std::string_view path) { return work.base.contains(path) || is_agreed(work, path); }

bool is_adopting(const PlanWork& work, std::string_view path) {
    const auto it = std::lower_bound(work.adopting.begin(), work.adopting.end(), path,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
    return it != work.adopting.end() && it->first == path;
}

bool has_mirror(const PlanWork& work, std::string_view path) {
    return work.mirror.contains(path) || is_agreed(work, path) || is_adopting(work, path);
}

std::string online_only_notice() { return notice_text(Notice::OnlineOnly); }

Result<const std::set<std::string>*> known_dirs(PlanRun& run) {
    if (!run.work.known_dirs) {
        auto rows = dirs_all(run.engine.db);
        if (!rows) return fail(std::move(rows.error()));
        run.work.known_dirs = std::move(*rows);
    }
    return &*run.work.known_dirs;
}

namespace {

Result<std::optional<std::string>> hash_opened(Result<std::optional<UniqueFd>> file, const LocalEntry& entry) {
    if (!file) return fail(file.error());
    if (!*file) return std::optional<std::string>();
    auto sha = file_sha256((*file)->get());
    if (!sha) return fail(sha.error());
    // Changed while it was read: the hash may be of neither version.
    if (!file_matches_snapshot((*file)->get(), entry)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*sha));
}

}  // namespace

Result<std::optional<std::string>> hash_local_file(const fs::path& root, const LocalEntry& entry) {
    return hash_opened(open_snapshot(root, entry), entry);
}

Result<std::optional<std::string>> hash_in_run(PlanRun& run, std::string_view path, const LocalEntry& local) {
    const fs::path& root = run.engine.config.root;
    if (!run.work.root_fd) {
        run.work.root_fd = open_root(root);
        if (!run.work.root_fd) return fail(SyncError::from_errno(errno));
    }
    const LocalEntry file = scanned_entry(root, path, local);
    return hash_opened(open_snapshot(run.work.root_fd.get(), root, file), file);
}

std::optional<std::string> local_sha(PlanRun& run, std::string_view path, const LocalEntry& local) {
    // Move detection or hashing ahead hashed it already; nothing asks for it
    // again after its decision.
    if (!run.work.hashes.empty()) {
        if (auto it = run.work.hashes.find(std::string(path)); it != run.work.hashes.end())
            return std::move(run.work.hashes.extract(it).mapped());
    }
    auto& ahead = run.work.hashed_ahead;
    if (const auto it = std::lower_bound(ahead.begin(), ahead.end(), path,
                                         [](const auto& entry, std::string_view key) { return entry.first < key; });
        it != ahead.end() && it->first == path && it->second)
        return it->second.value();
    auto hashed = hash_in_run(run, path, local);
    if (!hashed) {
        run.plan.odd.emplace_back(std::string(path), notice_text(Notice::FileUnreadable));
        return std::nullopt;
    }
    if (!*hashed) {
        mark_again(run.plan, path);
        return std::nullopt;
    }
    return std::move(*hashed);
}

bool deletion_settled(const Engine& engine, std::string_view path) {
    auto folders = ancestor_folders(path);
    folders.insert(folders.begin(), std::string());  // the root itself
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const auto mtime = mtime_inside(engine.config.root, *it);
        if (!mtime) continue;  // removed too: ask its parent
        return mtime_settled(*mtime, *engine.clock);
    }
    return true;
}

bool unchanged_since(const BaseRow* base, const LocalEntry* local) {
    return base && local && unchanged_since(base->size, base->lmtime, *local);
}

bool in_sync(const BaseRow* base, const LocalEntry* local, const RemoteRow* remote) {
    return base && local && remote && unchanged_since(base, local) && remote->sha && *remote->sha == base->sha;
}

std::optional<std::string> blocking_folder(PlanRun& run, std::string_view path) {
    for (auto& folder : ancestor_folders(path)) {
        if (run.work.dirs.contains(folder)) continue;
        auto [it, fresh] = run.work.parent_checked.try_emplace(folder, false);
        if (fresh) {
            // Anything there, in either spelling, that the scan did not walk into.
            it->second = entry_type_inside(run.engine.config.root, folder) != EntryType::None;
        }
        if (it->second) return std::move(folder);
    }
    return std::nullopt;
}

std::optional<std::string> blocked_parent(PlanRun& run, std::string_view path) {
    auto folder = blocking_folder(run, path);
    if (!folder) return std::nullopt;
    return notice_text(Notice::NotAFolderOnTheWay, *folder);
}

void plan_fetch(PlanRun& run, LocalEntry* local, std::string_view path) {
    if (local) {
        run.plan.actions.push_back(step_of(run, path, ActionKind::Fetch, {}, local, ShaText()));
        return;
    }
    // What stands in the way here is looked at once the plan is complete.
    auto problem = local_name_problem(run.engine.case_insensitive, path, run.work.file_case, run.work.folder_case);
    if (!problem) problem = service_path_problem(path);
    if (problem) {
        run.plan.odd.emplace_back(std::string(path), std::move(*problem));
        return;
    }
    if (run.engine.case_insensitive) {
        const std::string key(path);
        run.work.file_case[lowercase(key)] = key;
        for (const auto& folder : ancestor_folders(path)) run.work.folder_case.try_emplace(lowercase(folder), folder);
    }
    run.plan.actions.push_back(make_action(path, ActionKind::Fetch, {}, nullptr, std::nullopt));
}

namespace {

// The folders whose every scanned file is one the plan may take away from
// here, for the shape the steps leave (see `follow_steps`).
std::set<std::string> held_by_leaving(const std::map<std::string, LocalEntry>& files,
                                      const std::vector<SyncAction>& actions) {
    std::set<std::string_view> leaving;
    for (const SyncAction& action : actions) {
        if (action.kind == ActionKind::MoveHere || action.kind == ActionKind::RemoveHere ||
            action.kind == ActionKind::KeepOnlineOnly)
            leaving.insert(action.path);
    }
    std::set<std::string> folders, looked_at;
    for (const std::string_view path : leaving) {
        for (std::string& folder : ancestor_folders(path)) {
            if (looked_at.contains(folder)) continue;
            const std::string prefix = folder + "/";
            bool only = true;
            for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
                if (!leaving.contains(it->first)) {
                    only = false;
                    break;
                }
            }
            if (only) folders.insert(folder);
            looked_at.insert(std::move(folder));
        }
    }
    return folders;
}

}  // namespace

Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape) { return plan_folder(engine, shape, nullptr); }

Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape, EarlyLook* early, AdoptedFiles* adopted) {
    const bool scanned = early && early->scan;
    // The tables are read while the folder is walked; a failed walk stops the
    // read between two rows. Without a thread to spare they are read after it.
    TablesAhead ahead;
    ThreadGroup reading;
    const bool read_ahead = !scanned && reading.start([&](const std::stop_token& stop) {
        read_tables_ahead(engine, engine.db, ahead, stop);
    });
    auto scan =
        scanned ? Result<LocalScan>(std::move(*early->scan)) : scan_tree(engine.config.root, engine.config.rules);
    if (!scan) return fail(std::move(scan.error()));
    reading.join();

    PlanRun run{engine, {}, {}, adopted, 0, 0};
    run.plan.odd = scan->scan_problems;
    // The service's files the mirror refused for their names.
    for (const auto& [id, notice] : engine.refused) run.plan.odd.push_back(notice);
    if (shape) *shape = shape_of(*scan);

    if (auto loaded = load_work(engine, *scan, run.work, read_ahead ? &ahead : nullptr, early); !loaded)
        return fail(std::move(loaded.error()));

    // Moves first, so that the decisions see a moved file at its new place.
    if (!engine.is_backup()) detect_moves_in_service(run);
    if (auto detected = detect_moves_here(run); !detected) return fail(std::move(detected.error()));
    const bool moved = !run.plan.actions.empty();
    if (engine.case_insensitive) {
        for (const auto& [path, _] : run.work.local) run.work.file_case.try_emplace(lowercase(path), path);
    }

    for (const auto& clash : run.work.clashes) {
        if (path_in_folders(run.work.unreadable, clash.key) || rules_exclude(engine.config.rules, clash.key, true) ||
            path_skipped(engine.config, clash.key))
            continue;
        notice(run, clash.left_out,
               notice_text(clash.kept_is_folder ? Notice::FolderFormClash : Notice::FileFormClash, clash.kept));
    }
    run.work.ordered = union_of_paths(run.work);
    // At most one step for each path still to decide: room for them all at
    // once, so that the steps are never copied into a larger block while the
    // views are held too (room never written takes no memory).
    run.plan.actions.reserve(run.plan.actions.size() + run.work.ordered.size() - run.work.agreed.size() -
                             (adopted ? run.work.adopting.size() : 0));
    hash_ahead(run, early);
    // All in path order: the next agreed and adopting paths are the only ones to compare with.
    auto next_agreed = run.work.agreed.begin();
    auto next_adopting = run.work.adopting.begin();
    for (const std::string* path : run.work.ordered) {
        if (next_adopting != run.work.adopting.end() && next_adopting->first == *path) {
            adopt_found(run, *path, std::move(next_adopting->second));
            ++next_adopting;
            continue;
        }
        if (next_agreed != run.work.agreed.end() && *next_agreed == *path) {
            ++next_agreed;
            if (const LocalEntry* local = find_in(run.work.local, *path);
                local && DRAVIK_PLANTED_ONCE("unchanged file to the trash")) {
                const LocalEntry file = scanned_entry(engine.config.root, *path, *local);
                run.work.service_removals.push_back(
                    make_action(*path, ActionKind::RemoveHere, {}, &file, std::nullopt));
                continue;
            }
            ++run.plan.same;
        } else {
            decide_path(run, *path);
        }
    }
    run.work.hashed_ahead = {};
    for (auto& [path, sum] : run.work.adopting) sum.reset();
    for (const auto& other : run.work.blocking) notice(run, other, blocking_notice(engine, other));

    auto guarded = apply_removal_guard(engine.db, run.plan, std::move(run.work.local_removals),
                                       std::move(run.work.service_removals), run.work.base_count);
    if (!guarded) return fail(std::move(guarded.error()));
    if (auto held = hold_or_show_blocked(run); !held) return fail(std::move(held.error()));
    for (SyncAction& action : run.plan.actions) spell_for_service(run.work, action);
    if (run.plan.actions.capacity() > 2 * run.plan.actions.size()) run.plan.actions.shrink_to_fit();
    if (shape) {
        // The scanned files are planning's own by now (`load_work` took
        // them); taking the service paths below takes the agreed ones away.
        shape->held_by_leaving = held_by_leaving(run.work.local, run.plan.actions);
        // Moves re-key the mirror's views only at their own paths, which
        // are steps' paths too.
        if (run.plan.actions.empty() && !moved && (!adopted || adopted->size() == 0)) {
            shape->service_paths = take_service_paths(run.work);
        } else {
            shape->planned_service_paths = take_service_paths(run.work);
        }
    }
    return std::move(run.plan);
}

Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape) { return plan_pass(engine, shape, nullptr); }

Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape, AdoptedFiles* adopted) {
    if (auto ready = prepare_folder(engine); !ready) return fail(std::move(ready.error()));
    // A folder without any agreed state reads every file it keeps (met for
    // the first time, or after its history was rebuilt): it is scanned and
    // read while the service lists its side.
    auto first_time = base_empty(engine.db);
    if (!first_time) return fail(std::move(first_time.error()));
    std::optional<EarlyLook> early;
    {
        std::jthread looking;
        if (*first_time) {
            try {
                looking = std::jthread([&early, config = engine.config,
                                        at = FixedClock(engine.clock->wall_now())](const std::stop_token& stop) {
                    try {
                        early.emplace(look_early(config, at, stop));
                    } catch (...) {
                        early.reset();  // planning looks for itself
                    }
                });
            } catch (...) {
                early.reset();  // no thread: planning looks for itself
            }
        }
        // A failed listing ends the pass without waiting for the look: leaving
        // the scope stops it between two files.
        auto mirrored = refresh_mirror(engine);
        if (!mirrored) return fail(std::move(mirrored.error()));
        if (looking.joinable()) looking.join();
    }
    return plan_folder(engine, shape, early ? &*early : nullptr, adopted);
}

}  // namespace dravik
