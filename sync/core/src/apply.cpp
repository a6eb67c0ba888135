#include "dravik/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "dravik/effects.hpp"
#include "dravik/local_files.hpp"
#include "dravik/names.hpp"
#include "dravik/planner.hpp"
#include "dravik/service.hpp"
#include "dravik/upkeep.hpp"

namespace dravik {
namespace {

constexpr std::size_t kMaxWorkers = 4;

// ---- The worker pool of one transfer phase ---------------------------------

// What a worker hands back: that it took job `index`, or the job's result.
template <class Value>
struct WorkerMessage {
    std::size_t index = 0;
    std::optional<Result<Value>> result;  // none: a start notice
};

// An unbounded channel from the workers to the pass's thread. It closes when
// the last sender is gone.
template <class Value>
class Channel {
public:
    explicit Channel(std::size_t senders) : senders_(senders) {}

    void send(WorkerMessage<Value> message) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
    }
    void sender_done() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        ready_.notify_one();
    }
    // The next message, or none once every sender is gone and nothing is left.
    std::optional<WorkerMessage<Value>> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        auto message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WorkerMessage<Value>> queue_;  // guarded by mutex_
    std::size_t senders_;                     // guarded by mutex_
};

bool stops_workers(const SyncError& error) {
    return error.is(ErrorKind::Network) || error.is(ErrorKind::SignedOut) || error.is(ErrorKind::Full) ||
           error.is(ErrorKind::Message);
}

// Runs `body` for each job on up to four workers and gives one result slot
// per job (empty for a job never started). `announce(i)` runs on the pass's
// thread when a worker takes job i.
template <class Value, class Body, class Announce>
std::vector<std::optional<Result<Value>>> run_workers(std::size_t jobs, const Body& body, const Announce& announce) {
    std::vector<std::optional<Result<Value>>> slots(jobs);
    const std::size_t workers = std::min(jobs, kMaxWorkers);
    if (workers == 0) return slots;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    Channel<Value> channel(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= jobs) break;
                channel.send({i, std::nullopt});
                Result<Value> result = body(i);
                if (!result && stops_workers(result.error())) stop.store(true);
                channel.send({i, std::move(result)});
            }
            channel.sender_done();
        });
    }
    while (auto message = channel.receive()) {
        if (!message->result) {
            announce(message->index);
        } else {
            slots[message->index] = std::move(message->result);
        }
    }
    for (auto& thread : threads) thread.join();
    return slots;
}

// ---- Helpers ----------------------------------------------------------------

void say(const ProgressFn& progress, ActionKind kind, std::string_view path) {
    if (!progress) return;
    if (auto line = progress_line(kind, path)) progress(*line);
}

// The temporary area must be a folder of its own inside the root: a link
// there would send downloads elsewhere.
Result<void> check_temp_area(const std::filesystem::path& root) {
    auto area = open_folder_inside(root, std::string(kTempArea), true);
    if (!area) return fail(area.error());
    return {};
}

// A path from the service that a download may be put at: a name this folder
// could have made itself, whose folders are real folders (or missing).
Result<void> writable_target(const std::filesystem::path& root, std::string_view path) {
    if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
    auto parent = open_parent_inside(root, path, false);
    if (!parent && parent.error().io != std::errc::no_such_file_or_directory) return fail(parent.error());
    return {};
}

std::optional<std::string> usable_sha(const RemoteRow& row) {
    if (row.sha && is_sha256_hex(*row.sha)) return row.sha;
    return std::nullopt;
}

// The service's time as a file time: not a positive finite number counts as
// 0; a time too far ahead for nanoseconds in 64 bits (the year 2262) is held
// at the last whole second that fits, so the recorded time stays exact.
struct timespec file_time_of(double seconds) {
    constexpr double kLatest = 9223372035.0;
    if (!std::isfinite(seconds) || seconds <= 0) return {0, 0};
    if (seconds > kLatest) seconds = kLatest;
    double whole = std::floor(seconds);
    long nanos = std::lround((seconds - whole) * 1e9);
    if (nanos >= 1'000'000'000L) {
        whole += 1;
        nanos -= 1'000'000'000L;
    }
    return {static_cast<time_t>(whole), nanos};
}

Result<void> set_part_time(const std::filesystem::path& root, std::string_view part_rel, double mtime) {
    auto parent = open_parent_inside(root, part_rel, false);
    if (!parent) return fail(parent.error());
    const int fd = ::openat(parent->dir.get(), parent->name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(SyncError::from_errno(errno));
    UniqueFd file(fd);
    const struct timespec times[2] = {{0, UTIME_OMIT}, file_time_of(mtime)};
    if (::futimens(fd, times) != 0) return fail(SyncError::from_errno(errno));
    return {};
}

std::optional<std::string> base_of(std::string_view base) {
    if (base.empty()) return std::nullopt;
    return std::string(base);
}

Result<UploadOutcome> upload_snapshot(const PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                      std::string_view sha, std::string_view base) {
    if (!file_matches_snapshot(pass.config.root, snapshot)) return UploadOutcome{LocalChanged{}};
    return upload_file(pass.api, path, snapshot.abs_path, static_cast<double>(snapshot.mtime) / 1e9, snapshot.size,
                       sha, base_of(base));
}

// Remembers the first error that ends the pass; later ones are dropped.
void classify_into(std::optional<SyncError>& ending, std::string_view path, const SyncError& error,
                   SyncReport& report) {
    auto returned = classify_action_error(path, error, report);
    if (returned && !ending) ending = std::move(returned);
}

// ---- Phases -------------------------------------------------------------------

struct FetchJob {
    RemoteRow row;
    std::string sha;
    const SyncAction* action = nullptr;
    std::filesystem::path part;
};

Result<void> fetch_phase(PassContext& pass, const std::vector<const SyncAction*>& fetches, SyncReport& report,
                         const ProgressFn& progress) {
    std::vector<FetchJob> jobs;
    std::vector<const SyncAction*> duplicates;
    std::set<std::string> fetching;
    std::optional<SyncError> temp_area_error;
    if (!fetches.empty()) {
        if (auto area = check_temp_area(pass.config.root); !area) temp_area_error = area.error();
    }
    for (const SyncAction* action : fetches) {
        auto row = remote_by_path(pass.db, action->path);
        if (!row) return fail(row.error());
        const auto sha = *row ? usable_sha(**row) : std::nullopt;
        if (!sha) {
            report.again = true;
            continue;
        }
        // Never written: a name this folder cannot hold, a folder on the way
        // that is a link, or a temporary area that is not a folder of its own.
        if (auto writable = writable_target(pass.config.root, action->path); !writable || temp_area_error) {
            const SyncError error = temp_area_error ? *temp_area_error : writable.error();
            if (auto ending = classify_action_error(action->path, error, report)) return fail(*ending);
            continue;
        }
        if (!local_unchanged(pass.config.root, action->path, action->snapshot)) {
            report.again = true;
            continue;
        }
        if (!fetching.insert(*sha).second) {
            duplicates.push_back(action);
            continue;
        }
        jobs.push_back(FetchJob{**row, *sha, action, part_path(pass.config.root, *sha)});
    }

    const ApiClient& client = pass.api;
    auto results = run_workers<bool>(
        jobs.size(),
        [&](std::size_t i) { return download_file(client, jobs[i].row.id, jobs[i].part, jobs[i].sha, jobs[i].row.size); },
        [&](std::size_t i) { say(progress, ActionKind::Fetch, jobs[i].action->path); });

    std::optional<SyncError> ending;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!results[i]) continue;
        const FetchJob& job = jobs[i];
        const Result<bool>& downloaded = *results[i];
        if (!downloaded) {
            classify_into(ending, job.action->path, downloaded.error(), report);
            continue;
        }
        if (!*downloaded) {
            report.again = true;
            continue;
        }
        auto placed = finish_download(pass, job.action->path, job.action->snapshot, job.row, job.sha, job.part);
        if (!placed) {
            classify_into(ending, job.action->path, placed.error(), report);
        } else if (*placed) {
            ++report.fetched;
        } else {
            report.again = true;
        }
    }
    if (ending) return fail(std::move(*ending));

    for (const SyncAction* action : duplicates) {
        if (auto done = apply_action(pass, *action, report, progress); !done) return done;
    }
    return {};
}

Result<void> send_phase(PassContext& pass, const std::vector<const SyncAction*>& sends, SyncReport& report,
                        const ProgressFn& progress) {
    std::vector<const SyncAction*> jobs;
    for (const SyncAction* action : sends)
        if (action->snapshot && action->sha) jobs.push_back(action);
    if (report.full) return {};

    const PassContext& shared = pass;
    auto results = run_workers<UploadOutcome>(
        jobs.size(),
        [&](std::size_t i) {
            return upload_snapshot(shared, jobs[i]->path, *jobs[i]->snapshot, *jobs[i]->sha, jobs[i]->payload);
        },
        [&](std::size_t i) { say(progress, ActionKind::Send, jobs[i]->path); });

    std::optional<SyncError> ending;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!results[i]) continue;
        const SyncAction& action = *jobs[i];
        const Result<UploadOutcome>& outcome = *results[i];
        if (!outcome) {
            classify_into(ending, action.path, outcome.error(), report);
            continue;
        }
        auto recorded = finish_upload(pass, action.path, action.snapshot->size, action.snapshot->mtime, *action.sha,
                                      *outcome);
        if (!recorded) {
            classify_into(ending, action.path, recorded.error(), report);
        } else if (*recorded) {
            ++report.sent;
        } else {
            report.again = true;
        }
    }
    if (ending) return fail(std::move(*ending));
    return {};
}

Result<void> in_turn(PassContext& pass, const std::vector<const SyncAction*>& actions, SyncReport& report,
                     const ProgressFn& progress) {
    for (const SyncAction* action : actions) {
        if (auto done = apply_action(pass, *action, report, progress); !done) return done;
    }
    return {};
}

}  // namespace

PassContext pass_context(Engine& engine, SystemTrash& trash) {
    return PassContext{engine.config, engine.api, engine.db, engine.case_insensitive, engine.refresh_folders,
                       trash, *engine.clock};
}

Result<SyncReport> sync_pass(Engine& engine, const ProgressFn& progress, SystemTrash& trash) {
    TreeShape shape;
    auto plan = plan_pass(engine, &shape);
    if (!plan) return fail(plan.error());
    PassContext pass = pass_context(engine, trash);
    // A plan without steps leaves the tree as the planner saw it.
    return apply_plan(pass, *plan, progress, plan->actions.empty() ? &shape : nullptr);
}

Result<SyncReport> apply_plan(Engine& engine, const SyncPlan& plan, const ProgressFn& progress, SystemTrash& trash) {
    PassContext pass = pass_context(engine, trash);
    return apply_plan(pass, plan, progress);
}

std::filesystem::path part_path(const std::filesystem::path& root, std::string_view sha) {
    return root / std::string(kTempArea) / (std::string(sha) + ".part");
}

Result<SyncReport> apply_plan(PassContext& pass, const SyncPlan& plan, const ProgressFn& progress,
                              const TreeShape* unchanged_tree) {
    SyncReport report = start_report(plan);

    std::vector<const SyncAction*> first, fetches, sends, last;
    for (const SyncAction& action : plan.actions) {
        switch (action.kind) {
            case ActionKind::Fetch: fetches.push_back(&action); break;
            case ActionKind::Send: sends.push_back(&action); break;
            case ActionKind::KeepBoth:
            case ActionKind::RemoveThere:
            case ActionKind::RemoveHere: last.push_back(&action); break;
            default: first.push_back(&action); break;
        }
    }

    if (auto done = in_turn(pass, first, report, progress); !done) return fail(done.error());
    if (auto done = fetch_phase(pass, fetches, report, progress); !done) return fail(done.error());
    if (auto done = send_phase(pass, sends, report, progress); !done) return fail(done.error());
    if (auto done = in_turn(pass, last, report, progress); !done) return fail(done.error());
    if (plan.answer_used) {
        if (auto done = meta_set(pass.db, "answer", std::nullopt); !done) return fail(done.error());
    }
    if (auto done = folder_upkeep(pass, report, unchanged_tree); !done) return fail(done.error());
    return report;
}

Result<bool> fetch_file(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot) {
    auto row = remote_by_path(pass.db, path);
    if (!row) return fail(row.error());
    if (!*row) return false;
    const auto sha = usable_sha(**row);
    if (!sha) return false;
    if (auto writable = writable_target(pass.config.root, path); !writable) return fail(writable.error());
    if (!local_unchanged(pass.config.root, path, snapshot)) return false;
    if (auto area = check_temp_area(pass.config.root); !area) return fail(area.error());
    const auto part = part_path(pass.config.root, *sha);
    auto downloaded = download_file(pass.api, (*row)->id, part, *sha, (*row)->size);
    if (!downloaded) return fail(downloaded.error());
    if (!*downloaded) return false;
    return finish_download(pass, path, snapshot, **row, *sha, part);
}

Result<bool> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot, std::string_view sha,
                       std::string_view base) {
    if (!file_matches_snapshot(pass.config.root, snapshot)) return false;
    auto outcome = upload_file(pass.api, path, snapshot.abs_path, static_cast<double>(snapshot.mtime) / 1e9,
                               snapshot.size, sha, base_of(base));
    if (!outcome) return fail(outcome.error());
    return finish_upload(pass, path, snapshot.size, snapshot.mtime, sha, *outcome);
}

Result<bool> finish_download(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                             const RemoteRow& row, std::string_view sha, const std::filesystem::path& part) {
    const auto& root = pass.config.root;
    std::optional<std::string> target;
    if (snapshot) {
        target = relative_inside(root, snapshot->abs_path);
        if (!target) return false;
    } else {
        if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
        target = std::string(path);
    }
    const auto part_rel = relative_inside(root, part.native());
    if (!part_rel) return fail(SyncError::from_errno(EINVAL));

    if (auto timed = set_part_time(root, *part_rel, row.mtime); !timed) return fail(timed.error());
    if (auto slash = target->rfind('/'); slash != std::string::npos) {
        if (auto made = make_folders_inside(root, std::string_view(*target).substr(0, slash)); !made)
            return fail(made.error());
    }
    if (!local_unchanged(root, path, snapshot)) return false;

    auto placed = snapshot ? replace_checked_inside(root, *part_rel, *target, SizeMtime{snapshot->size, snapshot->mtime})
                           : rename_noreplace_inside(root, *part_rel, *target);
    if (!placed) return fail(placed.error());
    if (!*placed) return false;

    const auto now = regular_file_inside(root, *target);
    if (!now) return fail(SyncError::from_errno(ENOENT));
    auto written = base_upsert(pass.db, BaseRow{std::string(path), row.id, std::string(sha),
                                                static_cast<std::int64_t>(now->size), now->mtime});
    if (!written) return fail(written.error());
    return true;
}

Result<bool> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size, std::int64_t lmtime,
                           std::string_view sha, const UploadOutcome& outcome) {
    if (const auto* uploaded = std::get_if<Uploaded>(&outcome)) {
        auto based = base_upsert(pass.db, BaseRow{std::string(path), uploaded->id, std::string(sha),
                                                  static_cast<std::int64_t>(size), lmtime});
        if (!based) return fail(based.error());
        const double mtime = uploaded->mtime ? *uploaded->mtime : static_cast<double>(lmtime) / 1e9;
        auto mirrored = remote_upsert(pass.db, RemoteRow{uploaded->id, std::string(path),
                                                         static_cast<std::int64_t>(size), mtime, std::string(sha)});
        if (!mirrored) return fail(mirrored.error());
        return true;
    }
    if (const auto* changed = std::get_if<CloudChanged>(&outcome)) {
        auto written = changed->current ? remote_upsert(pass.db, *changed->current) : remote_delete_path(pass.db, path);
        if (!written) return fail(written.error());
    }
    return false;
}

std::optional<SyncError> classify_action_error(std::string_view path, const SyncError& error, SyncReport& report) {
    switch (error.kind) {
        case ErrorKind::Full: report.full = true; return std::nullopt;
        case ErrorKind::Server:
        case ErrorKind::Io: report.problems.emplace_back(std::string(path), error_text(error)); return std::nullopt;
        default: return error;
    }
}

bool local_unchanged(const std::filesystem::path& root, std::string_view path,
                     const std::optional<LocalEntry>& snapshot) {
    if (snapshot) return file_matches_snapshot(root, *snapshot);
    return entry_type_inside(root, path) == EntryType::None;
}

bool file_matches_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot) {
    return snapshot_still_there(root, snapshot);
}

}  // namespace dravik
