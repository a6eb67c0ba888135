#include "dravik/engine/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/planted.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"
#include "engine/adopted.hpp"
#include "engine/effects.hpp"
#include "engine/placing.hpp"
#include "engine/upkeep.hpp"
#include "engine/workers.hpp"

namespace dravik {
namespace {

// A fetched file smaller than this is flushed together with others.
constexpr std::uint64_t kSmallFile = 1u << 20;

// The failures of one transfer phase. Results arrive in whatever order the
// workers finish; the report still lists problems in the order of the jobs,
// and the error that ends the pass is that of the earliest job.
class PhaseErrors {
public:
    // Classifies a job's failure; false when it ends the pass.
    bool note(std::size_t job, std::string_view path, const SyncError& error, SyncReport& report) {
        SyncReport scratch;
        auto ending = classify_action_error(path, error, scratch);
        if (scratch.full) report.full = true;
        for (auto& problem : scratch.problems) problems_.emplace_back(job, std::move(problem));
        if (!ending) return true;
        end_with(job, std::move(*ending));
        return false;
    }
    // An error of the phase itself (its state database) ends the pass first.
    void end_with_own(SyncError error) {
        if (own_) return;
        ending_.emplace(0, std::move(error));
        own_ = true;
    }
    bool ended() const { return ending_.has_value(); }

    Result<void> close(SyncReport& report) {
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [_, problem] : problems_) report.problems.push_back(std::move(problem));
        problems_.clear();
        if (ending_) return fail(std::move(ending_->second));
        return {};
    }

private:
    void end_with(std::size_t job, SyncError error) {
        if (own_) return;
        if (!ending_ || job < ending_->first) ending_.emplace(job, std::move(error));
    }

    std::vector<std::pair<std::size_t, PathReason>> problems_;
    std::optional<std::pair<std::size_t, SyncError>> ending_;
    bool own_ = false;
};

struct FetchJob {
    RemoteRow row;
    std::string sha;
    const SyncAction* action = nullptr;
    PartFile part;
};

// A small file's flush waits on the disk far longer than its bytes take to
// arrive: each worker fetches several before flushing them together (their
// writing back started as each was written), and only then hands them on to
// be put in place.
bool small_file(const RemoteRow& row) { return row.size >= 0 && static_cast<std::uint64_t>(row.size) < kSmallFile; }

struct FlushSmallPartsTogether {
    static constexpr std::size_t kAtMost = 16;
    const std::vector<FetchJob>& jobs;
    std::vector<UniqueFd>& unflushed;  // each job's part file, while a worker holds it
    std::vector<std::uint8_t>& timed;  // each job's part file has the service's time, flushed with it

    bool may_hold(std::size_t i) const { return small_file(jobs[i].row); }
    bool holds(std::size_t i, const Result<bool>& downloaded) const {
        return downloaded && *downloaded && unflushed[i];
    }
    void release(std::size_t i, Result<bool>& downloaded) const {
        UniqueFd file = std::move(unflushed[i]);
        if (auto set = set_file_time(file.get(), jobs[i].row.mtime); !set) {
            downloaded = fail(set.error());
        } else if (auto flushed = flush_file(file.get()); !flushed) {
            file.reset();
            downloaded = fail(part_write_failed(jobs[i].part, flushed.error()));
        } else if (file.close() != 0) {
            downloaded = fail(SyncError::from_errno(errno));
        } else {
            timed[i] = 1;
        }
    }
};

// What a fetch phase downloads: one job per content (a fetch of the same
// content as another waits for the downloads, and is then a copy), each into
// its part file in the temporary area, which stays open for the phase.
struct FetchJobs {
    std::vector<FetchJob> jobs;
    std::vector<const SyncAction*> duplicates;
    UniqueFd area;
};

Result<FetchJobs> fetch_jobs(PassContext& pass, const std::vector<const SyncAction*>& fetches, SyncReport& report) {
    FetchJobs out;
    std::set<std::string> fetching;
    // The temporary area must be a folder of its own inside the root: a link
    // there would send downloads elsewhere. It is opened once for the phase.
    std::optional<SyncError> temp_area_error;
    if (!fetches.empty()) {
        auto opened = open_temp_area(pass.config.root);
        if (opened) {
            out.area = std::move(*opened);
        } else {
            temp_area_error = opened.error();
        }
    }
    // What earlier passes left in the temporary area: every other part file
    // is made afresh at once, without looking for it first.
    std::optional<std::set<std::string>> left;
    if (out.area) {
        if (auto names = names_in_folder(out.area.get())) left.emplace(names->begin(), names->end());
    }
    for (const SyncAction* action : fetches) {
        auto row = remote_by_path(pass.db, service_path_of(*action));
        if (!row) return fail(row.error());
        const auto sha = *row ? usable_sha(**row) : std::nullopt;
        if (!sha) {
            mark_again(report, action->path);
            continue;
        }
        // Nothing is fetched into a temporary area that is not a folder of its own.
        if (temp_area_error) {
            if (auto ending = classify_action_error(action->path, *temp_area_error, report)) return fail(*ending);
            continue;
        }
        if (!fetching.insert(*sha).second) {
            out.duplicates.push_back(action);
            continue;
        }
        std::string name = part_name(*sha);
        const bool fresh = left && !left->contains(name);
        out.jobs.push_back(FetchJob{**row, *sha, action, PartFile{out.area.get(), std::move(name), fresh}});
    }
    return out;
}

// One download, on a worker: true when the part file holds the content,
// false when the file waits for the next pass. Checked as the job is taken,
// so that the downloads start at once: never written are a name this folder
// cannot hold and a folder on the way that is a link; a file changed here
// since planning waits. A small file's part is left to be flushed in `*later`.
Result<bool> download_job(const ApiClient& client, const std::filesystem::path& root, const FetchJob& job,
                          UniqueFd* later) {
    const SyncAction& action = *job.action;
    auto as_planned = target_as_planned(root, action.path, action.snapshot);
    if (!as_planned) return fail(as_planned.error());
    if (!*as_planned) return false;
    auto downloaded = fetch_into_part(client, job.row.id, job.part, job.sha, job.row.size, later);
    if (!downloaded) return fail(downloaded.error());
    return *downloaded == Downloaded::Done;
}

Result<void> fetch_phase(PassContext& pass, const std::vector<const SyncAction*>& fetches, SyncReport& report,
                         const ProgressFn& progress) {
    auto planned = fetch_jobs(pass, fetches, report);
    if (!planned) return fail(planned.error());
    const std::vector<FetchJob>& jobs = planned->jobs;

    const ApiClient& client = pass.api;
    const std::filesystem::path& root = pass.config.root;
    PhaseErrors errors;
    PlacedGroup group;
    PendingGroup unsettled;
    std::vector<UniqueFd> unflushed(jobs.size());
    std::vector<std::uint8_t> timed(jobs.size(), 0);
    bool out_of_room = false;  // a download met a full disk
    // False when the pass ends.
    const auto place = [&](std::size_t i) {
        const FetchJob& job = jobs[i];
        auto placed = finish_download(pass, job.action->path, job.action->snapshot, job.row, job.sha, job.part, &group,
                                      timed[i] != 0);
        if (!placed) {
            if (!errors.note(i, job.action->path, placed.error(), report)) return false;
        } else if (*placed == Placed::Done) {
            ++report.fetched;
        } else {
            mark_again(report, job.action->path);
        }
        return !errors.ended();
    };
    // Downloads that replace a file here wait for their group: their swaps
    // are noted together, with one flushed commit instead of one each.
    std::vector<std::size_t> replacing;
    const auto settle = [&] {
        if (!replacing.empty()) {
            std::vector<PartToSwap> parts;
            parts.reserve(replacing.size());
            for (const std::size_t i : replacing) {
                parts.push_back(
                    PartToSwap{&jobs[i].part, &*jobs[i].action->snapshot, jobs[i].row.mtime, timed[i] != 0});
            }
            if (auto noted = note_swaps(pass, group, parts); !noted) {
                errors.end_with_own(noted.error());
            } else {
                // As results that come after one that ended the pass, each is still placed.
                for (const std::size_t i : replacing) (void)place(i);
            }
        }
        replacing.clear();
        if (auto settled = settle_placed(pass.db, group); !settled) errors.end_with_own(settled.error());
        unsettled = {};
    };
    run_workers<bool>(
        jobs.size(),
        [&](std::size_t i) {
            return download_job(client, root, jobs[i], small_file(jobs[i].row) ? &unflushed[i] : nullptr);
        },
        [&](std::size_t i) { say_progress(progress, ActionKind::Fetch, jobs[i].action->path); },
        [&](std::size_t i, const Result<bool>& downloaded) {
            const FetchJob& job = jobs[i];
            if (!downloaded) {
                if (is_out_of_room(downloaded.error())) out_of_room = true;
                return errors.note(i, job.action->path, downloaded.error(), report);
            }
            if (!*downloaded) {
                mark_again(report, job.action->path);
                return true;
            }
            unsettled.add();
            if (job.action->snapshot) {
                replacing.push_back(i);
                return !errors.ended();
            }
            return place(i);
        },
        [&] {
            if (unsettled.due()) settle();
        },
        FlushSmallPartsTogether{jobs, unflushed, timed});
    settle();
    // Every download has ended: what the others left to go on from would
    // keep the disk full for everything after.
    if (out_of_room && !DRAVIK_PLANTED("part kept on a full disk")) let_go_of_parts(planned->area.get());
    if (auto closed = errors.close(report); !closed) return closed;

    for (const SyncAction* action : planned->duplicates) {
        if (auto done = apply_action(pass, *action, report, progress); !done) return done;
    }
    return {};
}

// The rows of finished uploads are written in one transaction per group.
class SendGroup {
public:
    explicit SendGroup(StateDb& db) : db_(db) {}

    Result<void> open() {
        if (transaction_) return {};
        auto begun = Transaction::begin(db_);
        if (!begun) return fail(std::move(begun.error()));
        transaction_.emplace(std::move(*begun));
        return {};
    }
    void wrote() { unsettled_.add(); }
    bool due() const { return unsettled_.due(); }
    Result<void> commit() {
        unsettled_ = {};
        if (!transaction_) return {};
        auto committed = transaction_->commit();
        transaction_.reset();
        return committed;
    }

private:
    StateDb& db_;
    std::optional<Transaction> transaction_;
    PendingGroup unsettled_;
};

Result<void> send_phase(PassContext& pass, const std::vector<const SyncAction*>& sends, SyncReport& report,
                        const ProgressFn& progress) {
    std::vector<const SyncAction*> jobs;
    for (const SyncAction* action : sends)
        if (action->snapshot && action->sha) jobs.push_back(action);
    if (report.full) return {};

    const PassContext& shared = pass;
    PhaseErrors errors;
    SendGroup group(pass.db);
    const auto commit = [&] {
        if (auto committed = group.commit(); !committed) errors.end_with_own(committed.error());
    };
    run_workers<UploadOutcome>(
        jobs.size(),
        [&](std::size_t i) {
            return upload_snapshot(shared, service_path_of(*jobs[i]), *jobs[i]->snapshot, *jobs[i]->sha,
                                   jobs[i]->payload);
        },
        [&](std::size_t i) { say_progress(progress, ActionKind::Send, jobs[i]->path); },
        [&](std::size_t i, const Result<UploadOutcome>& outcome) {
            const SyncAction& action = *jobs[i];
            if (!outcome) return errors.note(i, action.path, outcome.error(), report);
            if (auto opened = group.open(); !opened) {
                errors.end_with_own(opened.error());
                return false;
            }
            auto recorded = finish_upload(pass, action.path, action.snapshot->size, action.snapshot->mtime, *action.sha,
                                          *outcome, action.service_path);
            if (!recorded) {
                if (!errors.note(i, action.path, recorded.error(), report)) return false;
            } else if (*recorded == Sent::Done) {
                ++report.sent;
            } else {
                mark_again(report, action.path);
            }
            group.wrote();
            return !errors.ended();
        },
        [&] {
            if (group.due()) commit();
        });
    commit();
    return errors.close(report);
}

Result<void> in_turn(PassContext& pass, const std::vector<const SyncAction*>& actions, SyncReport& report,
                     const ProgressFn& progress) {
    for (const SyncAction* action : actions) {
        if (auto done = apply_action(pass, *action, report, progress); !done) return done;
    }
    return {};
}

// The steps before the transfers, in turn. Moves here are made lasting in
// groups, as placed files are: the folders of a group flushed once, then its
// rows written in one transaction; a folder that moved as a whole comes first,
// in one rename. A step on a path a move of the open group left or took waits
// for that group to be settled first, and so does the error that ends the
// pass: what was done before it stays done. Steps that only write the row of
// a file already in place (the same on both sides, a new time here, a row
// let go) write a run of rows in one transaction too; the rows of files
// found the same on both sides are written many at a time. `adopted_files`
// (or null): the files the plan found alike apart from its steps, each
// carried out as its AdoptRemote step where planning decided it.
Result<void> first_steps(PassContext& pass, const std::vector<const SyncAction*>& actions, SyncReport& report,
                         const ProgressFn& progress, AdoptedFiles* adopted_files) {
    PlacedGroup group;
    PendingGroup unsettled_moves;
    std::unordered_set<std::string_view> touched;  // the old and new path of every move of the group
    std::optional<Transaction> rows;               // the open run of rows
    PendingGroup unsettled_rows;
    std::vector<const SyncAction*> adopting;  // AdoptRemote steps of the run whose rows wait to be written
    adopting.reserve(kAdoptedAtOnce);
    // The steps of `adopted_files`, made as they come; let go whenever no row of
    // them waits any more (a deque keeps them where they are meanwhile).
    std::deque<SyncAction> made;
    const auto write_adopted = [&]() -> Result<void> {
        auto written = adopt_remote_run(pass, adopting, report);
        adopting.clear();
        return written;
    };
    const auto commit_rows = [&]() -> Result<void> {
        // What was written before a step that failed stays written.
        auto adopted = write_adopted();
        unsettled_rows = {};
        if (!rows) return adopted;
        auto committed = rows->commit();
        rows.reset();
        if (!adopted) return adopted;
        return committed;
    };
    const auto settle = [&]() -> Result<void> {
        auto committed = commit_rows();
        touched.clear();
        unsettled_moves = {};
        auto settled = settle_placed(pass.db, group);
        if (!committed) return committed;
        return settled;
    };
    auto whole = move_folders_here(pass, actions, report, progress, group);
    if (!whole) {
        (void)settle();
        return fail(whole.error());
    }
    for (const SyncAction* action : *whole) {
        touched.insert(action->path);
        touched.insert(action->payload);
        unsettled_moves.add();
    }
    const auto step = [&](const SyncAction* action) -> Result<void> {
        if (unsettled_moves.due() || touched.contains(action->path) ||
            (!action->payload.empty() && touched.contains(action->payload))) {
            if (auto settled = settle(); !settled) return settled;
        }
        const bool row_only = action->kind == ActionKind::AdoptRemote || action->kind == ActionKind::AdoptLocal ||
                              action->kind == ActionKind::Forget;
        if (!row_only || unsettled_rows.due()) {
            if (auto committed = commit_rows(); !committed) {
                (void)settle();
                return committed;
            }
        }
        if (row_only && !rows) {
            auto begun = Transaction::begin(pass.db);
            if (!begun) {
                (void)settle();
                return fail(std::move(begun.error()));
            }
            rows.emplace(std::move(*begun));
        }
        if (row_only) unsettled_rows.add();
        if (action->kind == ActionKind::AdoptRemote) {
            adopting.push_back(action);
            if (adopting.size() < kAdoptedAtOnce) return {};
        }
        // The rows waiting are written before any other step, in the order of the steps.
        if (auto adopted = write_adopted(); !adopted) {
            (void)settle();
            return adopted;
        }
        if (action->kind == ActionKind::AdoptRemote) return {};
        const bool move_here = action->kind == ActionKind::MoveHere;
        auto done = apply_action(pass, *action, report, progress, move_here ? &group : nullptr);
        if (!done) {
            (void)settle();
            return done;
        }
        if (move_here) {
            touched.insert(action->path);
            touched.insert(action->payload);
            unsettled_moves.add();
        }
        return {};
    };
    // The adopted files come between the steps where planning decided them.
    std::string_view adopted_path;
    AdoptedFile adopted_file;
    bool adopted_next = adopted_files && adopted_files->next(adopted_path, adopted_file);
    const auto adopted_up_to = [&](std::uint64_t steps_before) -> Result<void> {
        for (; adopted_next && adopted_file.after_steps <= steps_before;
             adopted_next = adopted_files->next(adopted_path, adopted_file)) {
            if (adopting.empty()) made.clear();
            made.push_back(adopted_step(pass.config.root, adopted_path, adopted_file));
            if (auto done = step(&made.back()); !done) return done;
        }
        return {};
    };
    std::uint64_t index = 0;
    for (const SyncAction* action : actions) {
        if (auto done = adopted_up_to(index++); !done) return done;
        if (whole->contains(action)) continue;
        if (auto done = step(action); !done) return done;
    }
    if (auto done = adopted_up_to(std::numeric_limits<std::uint64_t>::max()); !done) return done;
    return settle();
}

std::vector<std::string> sorted_once(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// A pass left these paths waiting for something in their way and did
// nothing else; when the pass before left the very same paths, they become
// problem lines, so that nothing repeats at once for ever without a word.
// A file whose time has not settled yet is only still being written: it is
// waited for (a quick re-run) however long that takes, and never shown.
void settle_repeated_waits(Engine& engine, SyncReport& report, bool folders_changed) {
    std::vector<std::string> paths = sorted_once(std::move(report.again_paths));
    report.settling_paths = sorted_once(std::move(report.settling_paths));
    std::vector<std::string> blocked;
    std::set_difference(paths.begin(), paths.end(), report.settling_paths.begin(), report.settling_paths.end(),
                        std::back_inserter(blocked));
    const bool did_something = folders_changed || report.sent + report.fetched + report.moved + report.kept_both +
                                                          report.removed_here + report.removed_there + report.cleared >
                                                      0;
    if (report.again && !did_something && !blocked.empty() && blocked == engine.again_before) {
        // The second pass in a row that only waits for these paths: they are
        // shown, and unless a file is still being written the runner waits
        // its usual time instead of repeating.
        for (const auto& path : blocked) report.problems.emplace_back(path, unsettled_problem());
        report.again = !report.settling_paths.empty();
    }
    engine.again_before = std::move(blocked);
    report.again_paths = std::move(paths);
}

}  // namespace

std::string unsettled_problem() { return notice_text(Notice::Unsettled); }

namespace {

Result<SyncReport> one_pass(Engine& engine, const ProgressFn& progress, SystemTrash& trash) {
    TreeShape shape;
    // The files found the same on both sides on a first pass are carried compactly.
    AdoptedFiles adopted;
    auto plan = plan_pass(engine, &shape, &adopted);
    if (!plan) return fail(plan.error());
    PassContext pass = pass_context(engine, trash);
    auto report = apply_plan(pass, *plan, progress, &shape, &adopted);
    if (report) settle_repeated_waits(engine, *report, pass.folders_changed);
    if (report && pass.folders_changed && !report->again) {
        // The upkeep removed or made folders after planning: a file that
        // planning found blocked by a folder in dravik may be free now, and
        // the next pass says so at once instead of leaving the line standing.
        const std::string blocked_by_folder = notice_text(Notice::FolderThereHasTheName);
        report->again = std::any_of(report->odd.begin(), report->odd.end(),
                                    [&](const auto& problem) { return problem.second == blocked_by_folder; });
    }
    return report;
}

// A database left closed by a rebuild that could not finish is opened again
// (and made anew when it is still damaged).
Result<void> reopen_state_db(Engine& engine) {
    auto fresh = open_state_db(engine.config.state_dir);
    if (fresh) {
        engine.db = std::move(*fresh);
        return {};
    }
    if (!is_damage(fresh.error())) return fail(std::move(fresh.error()));
    return rebuild_state_db(engine);
}

}  // namespace

Result<SyncReport> sync_pass(Engine& engine, const ProgressFn& progress, SystemTrash& trash) {
    if (!engine.db.is_open()) {
        if (auto opened = reopen_state_db(engine); !opened) return fail(std::move(opened.error()));
    }
    auto report = one_pass(engine, progress, trash);
    if (!report && is_damage(report.error())) {
        // Damage that only this pass's reading met: the pass starts again on
        // a fresh history, which matches both sides by content.
        if (auto rebuilt = rebuild_state_db(engine); !rebuilt) return fail(std::move(rebuilt.error()));
        report = one_pass(engine, progress, trash);
    }
    if (report && engine.history_rebuilt) {
        report->odd.insert(report->odd.begin(), PathReason{"", notice_text(Notice::HistoryRebuilt)});
        engine.history_rebuilt = false;
        // Passes run only once syncing was started; the fresh database keeps
        // that mark, so the next start of the app starts syncing again
        // rather than asking for a first run. A failure only costs that.
        if (!engine.is_pair()) (void)set_started(engine.db);
    }
    return report;
}

Result<SyncReport> apply_plan(Engine& engine, const SyncPlan& plan, const ProgressFn& progress, SystemTrash& trash) {
    PassContext pass = pass_context(engine, trash);
    return apply_plan(pass, plan, progress);
}

namespace {

// Notes the paths of the mirror that writes change, for as long as it lives
// or until they are taken.
class MirrorWatch {
public:
    MirrorWatch(StateDb& db, bool on) : db_(on ? &db : nullptr) {
        if (db_) watch_remote_changes(*db_);
    }
    MirrorWatch(const MirrorWatch&) = delete;
    MirrorWatch& operator=(const MirrorWatch&) = delete;
    ~MirrorWatch() {
        if (db_) (void)take_remote_changes(*db_);
    }
    std::optional<std::vector<std::string>> take() {
        if (!db_) return std::nullopt;
        return take_remote_changes(*std::exchange(db_, nullptr));
    }

private:
    StateDb* db_;
};

}  // namespace

Result<SyncReport> apply_plan(PassContext& pass, const SyncPlan& plan, const ProgressFn& progress,
                              TreeShape* planned_tree, AdoptedFiles* adopted) {
    SyncReport report = start_report(plan);
    // The mirror as planning read it goes to the upkeep with what the steps changed in it.
    MirrorWatch mirror_watch(pass.db, planned_tree && planned_tree->planned_service_paths);

    std::vector<const SyncAction*> first, fetches, sends, last;
    for (const SyncAction& action : plan.actions) {
        if (action.kind == ActionKind::Fetch) {
            fetches.push_back(&action);
        } else if (action.kind == ActionKind::Send) {
            sends.push_back(&action);
        } else if (among_first_steps(action.kind)) {
            first.push_back(&action);
        } else {
            last.push_back(&action);
        }
    }

    if (auto done = first_steps(pass, first, report, progress, adopted); !done) return fail(done.error());
    // A move in dravik that did not go ahead leaves the file at its old path
    // there, so nothing can be sent below that path in this pass: those sends
    // wait for the next pass, which plans without the move.
    std::vector<std::string> unmoved;
    for (const SyncAction* action : first) {
        if (action->kind == ActionKind::MoveThere &&
            std::find(report.again_paths.begin(), report.again_paths.end(), action->path) != report.again_paths.end())
            unmoved.push_back(action->path + "/");
    }
    if (!unmoved.empty()) {
        std::erase_if(sends, [&](const SyncAction* send) {
            const bool below = std::any_of(unmoved.begin(), unmoved.end(),
                                           [&](const std::string& from) { return send->path.starts_with(from); });
            if (below) mark_again(report, send->path);
            return below;
        });
    }
    if (auto done = fetch_phase(pass, fetches, report, progress); !done) return fail(done.error());
    if (auto done = send_phase(pass, sends, report, progress); !done) return fail(done.error());
    if (auto done = in_turn(pass, last, report, progress); !done) return fail(done.error());
    if (plan.answer_used) {
        if (auto done = set_answer(pass.db, std::nullopt); !done) return fail(done.error());
    }
    // A move in capitals only, on a folder that ignores them, renames the
    // folders on its way as well, which the planned shape still names as
    // they were: the upkeep walks the tree again then.
    const bool folders_renamed_in_capitals =
        pass.case_insensitive && std::any_of(plan.actions.begin(), plan.actions.end(), [](const SyncAction& action) {
            return action.kind == ActionKind::MoveHere && folder_part(action.path) != folder_part(action.payload) &&
                   lowercase(action.path) == lowercase(action.payload);
        });
    if (folders_renamed_in_capitals) planned_tree = nullptr;
    // The tree the plan was made from, as the steps left it.
    if (planned_tree) {
        follow_steps(pass.config.root, plan, *planned_tree);
        follow_mirror_steps(pass.db, plan, mirror_watch.take(), *planned_tree);
    }
    if (auto done = folder_upkeep(pass, report, planned_tree); !done) return fail(done.error());
    // A folder here shown in the way of the service's file, which this
    // upkeep took away (the service no longer lists it): the notice is stale,
    // and the file comes with the next pass.
    const std::string folder_here = notice_text(Notice::FolderHereHasTheName);
    std::erase_if(report.odd, [&](const PathReason& odd) {
        if (odd.second != folder_here || what_stands_at(pass.config.root, odd.first).type == EntryType::Folder)
            return false;
        mark_again(report, odd.first);
        return true;
    });
    return report;
}

}  // namespace dravik
