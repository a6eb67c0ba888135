#include "dravik/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <dirent.h>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "dravik/effects.hpp"
#include "dravik/local_files.hpp"
#include "dravik/names.hpp"
#include "dravik/notices.hpp"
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

    enum class Got { Message, Nothing, Closed };

    // The next message into `out`; Nothing when none came within `wait`;
    // Closed once every sender is gone and nothing is left.
    Got receive(WorkerMessage<Value>& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; })) return Got::Nothing;
        if (queue_.empty()) return Got::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        return Got::Message;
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

// How long finished files may wait for their group to be made lasting.
constexpr auto kGroupWait = std::chrono::milliseconds(500);
// How many finished files a group takes at most.
constexpr std::size_t kGroupFiles = 256;
// A fetched file smaller than this is flushed together with others.
constexpr std::uint64_t kSmallFile = 1u << 20;

// Results that a worker reports at once.
struct ReportAtOnce {
    static constexpr std::size_t kAtMost = 0;
    bool may_hold(std::size_t) const { return false; }
    template <class Value>
    bool holds(std::size_t, const Result<Value>&) const {
        return false;
    }
    template <class Value>
    void release(std::size_t, Result<Value>&) const {}
};

// Runs `body` for each job on up to four workers. On the pass's thread, as
// the workers report: `announce(i)` when a worker takes job i, `finish(i,
// result)` when it is done (false stops the workers taking more jobs), and
// `tick()` after each of these and whenever nothing came for a while, so the
// caller can make what it finished lasting without waiting for the next result.
//
// A worker may hold finished results back to complete them together (`hold`):
// a job `hold.may_hold(i)` whose result `hold.holds(i, result)` waits, and up
// to `kAtMost` such results are completed by `hold.release(i, result)` on the
// worker, in the order they finished, then reported. The worker does that when
// it holds that many, before it takes a job that may not be held or when the
// first it holds has waited a group's time, when it stops, and when no job is
// left.
template <class Value, class Body, class Announce, class Finish, class Tick, class Hold = ReportAtOnce>
void run_workers(std::size_t jobs, const Body& body, const Announce& announce, const Finish& finish,
                 const Tick& tick, const Hold& hold = {}) {
    const std::size_t workers = std::min(jobs, kMaxWorkers);
    if (workers == 0) return;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    Channel<Value> channel(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    // However this thread leaves, the workers are told to stop and are joined
    // before what they share goes away.
    struct JoinAll {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            stop.store(true);
            for (auto& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } join_all{stop, threads};
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            // Nothing a job throws may leave the thread: it becomes the job's
            // error (a Message, which stops the other workers and ends the pass).
            const auto report = [&](std::size_t i, Result<Value> result) {
                if (!result && stops_workers(result.error())) stop.store(true);
                try {
                    channel.send({i, std::move(result)});
                } catch (...) {
                    stop.store(true);  // the result is lost; the pass ends without it
                }
            };
            std::vector<std::pair<std::size_t, Result<Value>>> held;
            std::chrono::steady_clock::time_point held_since;
            const auto release_held = [&] {
                for (auto& [i, result] : held) {
                    try {
                        hold.release(i, result);
                    } catch (...) {
                        result = fail(error_from_exception(std::current_exception()));
                    }
                    report(i, std::move(result));
                }
                held.clear();
            };
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= jobs) break;
                if (!held.empty() && (!hold.may_hold(i) || std::chrono::steady_clock::now() - held_since >= kGroupWait))
                    release_held();
                std::optional<Result<Value>> result;
                try {
                    channel.send({i, std::nullopt});
                    result.emplace(body(i));
                } catch (...) {
                    result.emplace(fail(error_from_exception(std::current_exception())));
                }
                if (hold.may_hold(i) && hold.holds(i, *result)) {
                    if (held.empty()) held_since = std::chrono::steady_clock::now();
                    held.emplace_back(i, std::move(*result));
                    if (held.size() >= Hold::kAtMost) release_held();
                } else {
                    report(i, std::move(*result));
                }
            }
            release_held();
            channel.sender_done();
        });
    }
    using Got = typename Channel<Value>::Got;
    WorkerMessage<Value> message;
    for (Got got; (got = channel.receive(message, kGroupWait)) != Got::Closed;) {
        if (got == Got::Message) {
            if (!message.result) {
                announce(message.index);
            } else if (!finish(message.index, *message.result)) {
                stop.store(true);
            }
        }
        tick();
    }
}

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

// A group of finished transfers that is made lasting when it is full or has
// waited long enough, and at the end of the phase.
struct GroupClock {
    std::size_t files = 0;
    std::chrono::steady_clock::time_point opened;

    void add() {
        if (files++ == 0) opened = std::chrono::steady_clock::now();
    }
    bool due() const {
        return files >= kGroupFiles || (files > 0 && std::chrono::steady_clock::now() - opened >= kGroupWait);
    }
};

// ---- Helpers ----------------------------------------------------------------

void say(const ProgressFn& progress, ActionKind kind, std::string_view path) {
    if (!progress) return;
    if (auto line = progress_line(kind, path)) progress(*line);
}

// Something that is not a folder (a file, a link) on the way to a path: put
// there since planning, which sees it next time and says so.
bool in_the_way_since_planning(const SyncError& error) {
    return error.is(ErrorKind::Io) &&
           (error.io == std::errc::not_a_directory || error.io == std::errc::too_many_symbolic_link_levels);
}

// A path from the service that a download may be put at: a name this folder
// could have made itself, whose folders are real folders (or missing).
Result<void> writable_target(const std::filesystem::path& root, std::string_view path) {
    if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
    auto parent = open_parent_inside(root, path, false);
    if (!parent && parent.error().io != std::errc::no_such_file_or_directory) return fail(parent.error());
    return {};
}

// The not-found error of a file that was put in place and is gone at once:
// it compares equal to the system's not-found kind, but reads as what happened.
class FetchedFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "fetched file"; }
    std::string message(int) const override { return notice_text(Notice::FetchedFileGone); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::error_condition(code, std::generic_category());
    }
};

SyncError fetched_file_gone() {
    static const FetchedFileCategory category;
    return SyncError::from_io(std::error_code(ENOENT, category));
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

Result<void> set_part_time(const ParentAt& part, double mtime) {
    auto file = open_file_at(part.dir.get(), part.name, O_WRONLY);
    if (!file) return fail(file.error());
    const struct timespec times[2] = {{0, UTIME_OMIT}, file_time_of(mtime)};
    if (::futimens(file->get(), times) != 0) return fail(SyncError::from_errno(errno));
    return {};
}

std::optional<std::string> base_of(std::string_view base) {
    if (base.empty()) return std::nullopt;
    return std::string(base);
}

// The file is opened through the folder and checked against its snapshot
// once; the bytes sent are read from that very file, whatever is put at its
// path meanwhile.
Result<UploadOutcome> upload_snapshot(const PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                      std::string_view sha, std::string_view base) {
    auto file = open_snapshot(pass.config.root, snapshot);
    if (!file) return fail(file.error());
    if (!*file) return UploadOutcome{LocalChanged{}};
    return upload_file(pass.api, path, (*file)->get(), static_cast<double>(snapshot.mtime) / 1e9, snapshot.size,
                       sha, base_of(base));
}

// ---- A swap that a kill may interrupt -----------------------------------------------
//
// Putting a fetched file in the place of a local one swaps the two in one step
// and only then checks the file swapped out before letting it go (or swapping
// it back). A process killed in between would leave the swapped-out file (the
// agreed version, or an edit made that very moment) under the part file's
// name, where a later download takes it for a broken part and removes it. So
// a note beside the part file says where it was going, and the next pass
// puts the swapped-out file back before anything else looks at the folder.

constexpr std::string_view kSwapNote = ".swap";

Result<void> note_swap(const ParentAt& part, const std::string& target) {
    struct stat st{};
    if (::fstatat(part.dir.get(), part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(SyncError::from_errno(errno));
    const std::string text = target + "\n" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) + "\n";
    const std::string name = part.name + std::string(kSwapNote);
    // A note left by an earlier swap that a kill cut short has been dealt
    // with before this pass began; anything at the name now is stale.
    ::unlinkat(part.dir.get(), name.c_str(), 0);
    auto note = create_file_at(part.dir.get(), name, O_WRONLY, 0600);
    if (!note) return fail(note.error());
    if (auto written = write_all(note->get(), text); !written) return fail(written.error());
    return {};
}

void forget_swap(const ParentAt& part) {
    ::unlinkat(part.dir.get(), (part.name + std::string(kSwapNote)).c_str(), 0);
}

// What a swap note says: where the fetched file went, and that file as it was.
struct SwapNote {
    std::string target;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;

    bool is(const struct stat& st) const {
        return static_cast<std::uint64_t>(st.st_ino) == ino && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_size) == size && mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == mtime;
    }
};

std::optional<SwapNote> read_swap_note(int area, const std::string& name) {
    // A note holds one path and three numbers: far less than this.
    const auto content = read_whole_file_at(area, name, 4096);
    if (!content || content->empty()) return std::nullopt;
    const std::string_view text(*content);
    const auto first = text.find('\n');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    SwapNote note{std::string(text.substr(0, first))};
    const std::string numbers(text.substr(first + 1));
    if (std::sscanf(numbers.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64, &note.ino, &note.size, &note.mtime) != 3)
        return std::nullopt;
    return note;
}

// Keeps the swapped-out file beside the target as a second copy (at the
// target itself when nothing is there): the first free name of the copy names.
Result<void> keep_swapped_out(Engine& engine, int area, const std::string& part, const std::string& target) {
    auto at = open_parent_inside(engine.config.root, target, true);
    if (!at) return fail(at.error());
    const LocalDate today = local_date(*engine.clock);
    for (int n = 0; n <= 999; ++n) {
        std::string name = at->name;
        if (n > 0) {
            name = conflict_copy_name(nfc(target), engine.config.device, engine.config.lang, today.month, today.day, n);
            name = std::string(last_component(name));
        }
        if (::renameat2(area, part.c_str(), at->dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
            flush_folder(at->dir.get());
            flush_folder(area);
            return {};
        }
        if (errno != EEXIST) return fail(SyncError::from_errno(errno));
    }
    return fail(SyncError::message("No free name beside " + target + " for the second copy."));
}

// ---- Phases -------------------------------------------------------------------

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

struct FlushTogether {
    static constexpr std::size_t kAtMost = 16;
    const std::vector<FetchJob>& jobs;
    std::vector<UniqueFd>& unflushed;  // each job's part file, while a worker holds it

    bool may_hold(std::size_t i) const { return small_file(jobs[i].row); }
    bool holds(std::size_t i, const Result<bool>& downloaded) const {
        return downloaded && *downloaded && unflushed[i];
    }
    void release(std::size_t i, Result<bool>& downloaded) const {
        UniqueFd file = std::move(unflushed[i]);
        if (auto flushed = flush_file(file.get()); !flushed) {
            downloaded = fail(flushed.error());
        } else if (file.close() != 0) {
            downloaded = fail(SyncError::from_errno(errno));
        }
    }
};

// What an earlier attempt left under the content's name may be bytes of
// another file, or of a version replaced while it was fetched: when going on
// from them fails the check (the part file is then gone), the file is fetched
// once more from its start instead of waiting a whole pass.
Result<bool> fetch_into_part(const ApiClient& client, std::string_view id, const PartFile& part, std::string_view sha,
                             std::uint64_t size, UniqueFd* unflushed = nullptr) {
    struct stat st{};
    const bool went_on =
        ::fstatat(part.folder, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    auto downloaded = download_file(client, id, part, sha, size, unflushed);
    if (downloaded && !*downloaded && went_on) return download_file(client, id, part, sha, size, unflushed);
    return downloaded;
}

Result<void> fetch_phase(PassContext& pass, const std::vector<const SyncAction*>& fetches, SyncReport& report,
                         const ProgressFn& progress) {
    std::vector<FetchJob> jobs;
    std::vector<const SyncAction*> duplicates;
    std::set<std::string> fetching;
    // The temporary area must be a folder of its own inside the root: a link
    // there would send downloads elsewhere. It is opened once for the phase.
    std::optional<SyncError> temp_area_error;
    UniqueFd area;
    if (!fetches.empty()) {
        auto opened = open_temp_area(pass.config.root);
        if (opened) {
            area = std::move(*opened);
        } else {
            temp_area_error = opened.error();
        }
    }
    for (const SyncAction* action : fetches) {
        auto row = remote_by_path(pass.db, service_path_of(*action));
        if (!row) return fail(row.error());
        const auto sha = *row ? usable_sha(**row) : std::nullopt;
        if (!sha) {
            mark_again(report, action->path);
            continue;
        }
        // Never written: a name this folder cannot hold, a folder on the way
        // that is a link, or a temporary area that is not a folder of its own.
        if (auto writable = writable_target(pass.config.root, action->path); !writable || temp_area_error) {
            const SyncError error = temp_area_error ? *temp_area_error : writable.error();
            if (!temp_area_error && in_the_way_since_planning(error)) {
                mark_again(report, action->path);
                continue;
            }
            if (auto ending = classify_action_error(action->path, error, report)) return fail(*ending);
            continue;
        }
        if (!local_unchanged(pass.config.root, action->path, action->snapshot)) {
            mark_again(report, action->path);
            continue;
        }
        if (!fetching.insert(*sha).second) {
            duplicates.push_back(action);
            continue;
        }
        jobs.push_back(FetchJob{**row, *sha, action, PartFile{area.get(), part_name(*sha)}});
    }

    const ApiClient& client = pass.api;
    PhaseErrors errors;
    PlacedGroup group;
    GroupClock clock;
    const auto settle = [&] {
        if (auto settled = settle_placed(pass.db, group); !settled) errors.end_with_own(settled.error());
        clock = {};
    };
    std::vector<UniqueFd> unflushed(jobs.size());
    run_workers<bool>(
        jobs.size(),
        [&](std::size_t i) {
            UniqueFd* later = small_file(jobs[i].row) ? &unflushed[i] : nullptr;
            return fetch_into_part(client, jobs[i].row.id, jobs[i].part, jobs[i].sha, jobs[i].row.size, later);
        },
        [&](std::size_t i) { say(progress, ActionKind::Fetch, jobs[i].action->path); },
        [&](std::size_t i, const Result<bool>& downloaded) {
            const FetchJob& job = jobs[i];
            if (!downloaded) return errors.note(i, job.action->path, downloaded.error(), report);
            if (!*downloaded) {
                mark_again(report, job.action->path);
                return true;
            }
            auto placed =
                finish_download(pass, job.action->path, job.action->snapshot, job.row, job.sha, job.part, &group);
            if (!placed) {
                if (!errors.note(i, job.action->path, placed.error(), report)) return false;
            } else if (*placed) {
                ++report.fetched;
                clock.add();
            } else {
                mark_again(report, job.action->path);
            }
            return !errors.ended();
        },
        [&] {
            if (clock.due()) settle();
        },
        FlushTogether{jobs, unflushed});
    settle();
    if (auto closed = errors.close(report); !closed) return closed;

    for (const SyncAction* action : duplicates) {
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
    void wrote() { clock_.add(); }
    bool due() const { return clock_.due(); }
    Result<void> commit() {
        clock_ = {};
        if (!transaction_) return {};
        auto committed = transaction_->commit();
        transaction_.reset();
        return committed;
    }

private:
    StateDb& db_;
    std::optional<Transaction> transaction_;
    GroupClock clock_;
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
        [&](std::size_t i) { say(progress, ActionKind::Send, jobs[i]->path); },
        [&](std::size_t i, const Result<UploadOutcome>& outcome) {
            const SyncAction& action = *jobs[i];
            if (!outcome) return errors.note(i, action.path, outcome.error(), report);
            if (auto opened = group.open(); !opened) {
                errors.end_with_own(opened.error());
                return false;
            }
            auto recorded = finish_upload(pass, action.path, action.snapshot->size, action.snapshot->mtime,
                                          *action.sha, *outcome, action.service_path);
            if (!recorded) {
                if (!errors.note(i, action.path, recorded.error(), report)) return false;
            } else if (*recorded) {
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

}  // namespace

PassContext pass_context(Engine& engine, SystemTrash& trash) {
    return PassContext{engine.config, engine.api, engine.db, engine.case_insensitive, engine.refresh_folders,
                       trash, *engine.clock, false, &engine.refused_moves};
}

std::string unsettled_problem() {
    return notice_text(Notice::Unsettled);
}

namespace {

// A pass left these paths unsettled and did nothing else; when the pass
// before left the very same paths, they become problem lines and `again` is
// cleared, so that nothing repeats at once for ever without a word.
void settle_repeated_waits(Engine& engine, SyncReport& report, bool folders_changed) {
    std::vector<std::string> paths = std::move(report.again_paths);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const bool did_something = folders_changed || report.sent + report.fetched + report.moved + report.kept_both +
                                                          report.removed_here + report.removed_there + report.cleared >
                                                      0;
    if (report.again && !did_something && !paths.empty() && paths == engine.again_before) {
        // The second pass in a row that only waits for these paths: they are
        // shown, and the runner waits its usual time instead of repeating.
        for (const auto& path : paths) report.problems.emplace_back(path, unsettled_problem());
        report.again = false;
    }
    engine.again_before = paths;
    report.again_paths = std::move(paths);
}

}  // namespace

Result<SyncReport> sync_pass(Engine& engine, const ProgressFn& progress, SystemTrash& trash) {
    TreeShape shape;
    auto plan = plan_pass(engine, &shape);
    if (!plan) return fail(plan.error());
    PassContext pass = pass_context(engine, trash);
    // A plan without steps leaves the tree as the planner saw it.
    auto report = apply_plan(pass, *plan, progress, plan->actions.empty() ? &shape : nullptr);
    if (report) settle_repeated_waits(engine, *report, pass.folders_changed);
    return report;
}

Result<SyncReport> apply_plan(Engine& engine, const SyncPlan& plan, const ProgressFn& progress, SystemTrash& trash) {
    PassContext pass = pass_context(engine, trash);
    return apply_plan(pass, plan, progress);
}

std::string part_name(std::string_view sha) { return std::string(sha) + ".part"; }

Result<UniqueFd> open_temp_area(const std::filesystem::path& root) {
    return open_folder_inside(root, std::string(kTempArea), true);
}

Result<SyncReport> apply_plan(PassContext& pass, const SyncPlan& plan, const ProgressFn& progress,
                              TreeShape* unchanged_tree) {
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
    if (auto done = folder_upkeep(pass, report, unchanged_tree); !done) return fail(done.error());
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

Result<bool> fetch_file(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                        std::string_view service_path) {
    auto row = remote_by_path(pass.db, service_path.empty() ? path : service_path);
    if (!row) return fail(row.error());
    if (!*row) return false;
    const auto sha = usable_sha(**row);
    if (!sha) return false;
    if (auto writable = writable_target(pass.config.root, path); !writable) {
        if (in_the_way_since_planning(writable.error())) return false;
        return fail(writable.error());
    }
    if (!local_unchanged(pass.config.root, path, snapshot)) return false;
    auto area = open_temp_area(pass.config.root);
    if (!area) return fail(area.error());
    const PartFile part{area->get(), part_name(*sha)};
    auto downloaded = fetch_into_part(pass.api, (*row)->id, part, *sha, (*row)->size);
    if (!downloaded) return fail(downloaded.error());
    if (!*downloaded) return false;
    return finish_download(pass, path, snapshot, **row, *sha, part);
}

Result<bool> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot, std::string_view sha,
                       std::string_view base, std::string_view service_path) {
    auto outcome = upload_snapshot(pass, service_path.empty() ? path : service_path, snapshot, sha, base);
    if (!outcome) return fail(outcome.error());
    return finish_upload(pass, path, snapshot.size, snapshot.mtime, sha, *outcome, service_path);
}

Result<void> settle_placed(StateDb& db, PlacedGroup& group) {
    group.flushes.flush_all();
    std::vector<BaseRow> rows = std::move(group.rows);
    group.rows.clear();
    if (rows.empty()) return {};
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const BaseRow& row : rows) {
        if (auto written = base_upsert(db, row); !written) return written;
    }
    return transaction->commit();
}

Result<bool> finish_download(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                             const RemoteRow& row, std::string_view sha, const PartFile& part,
                             PlacedGroup* group) {
    const auto& root = pass.config.root;
    std::optional<std::string> target;
    if (snapshot) {
        target = relative_inside(root, snapshot->abs_path);
        if (!target) return false;
    } else {
        if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
        target = std::string(path);
    }
    // Each side's folder is reached once (the part's is the temporary area
    // the download used; the target's is made when missing) and every step
    // after works from the two open folders.
    const int area = ::fcntl(part.folder, F_DUPFD_CLOEXEC, 0);
    if (area < 0) return fail(SyncError::from_errno(errno));
    const ParentAt part_at{UniqueFd(area), part.name};
    if (auto timed = set_part_time(part_at, row.mtime); !timed) return fail(timed.error());
    auto target_at = open_parent_inside(root, *target, true);
    if (!target_at) {
        if (in_the_way_since_planning(target_at.error())) return false;  // the part file stays for later
        return fail(target_at.error());
    }
    if (snapshot) {
        const auto there = regular_file_at(*target_at);
        if (!there || there->size != snapshot->size || there->mtime != snapshot->mtime) return false;
    } else if (entry_type_at(*target_at) != EntryType::None) {
        return false;
    }

    FolderFlushes* later = group ? &group->flushes : nullptr;
    if (snapshot) {
        if (auto noted = note_swap(part_at, *target); !noted) return fail(noted.error());
    }
    auto placed = snapshot ? replace_checked_at(part_at, *target_at, SizeMtime{snapshot->size, snapshot->mtime}, later)
                           : rename_noreplace_at(part_at, *target_at, later);
    if (snapshot) forget_swap(part_at);
    if (!placed) return fail(placed.error());
    if (!*placed) return false;

    const auto now = regular_file_at(*target_at);
    if (!now) return fail(fetched_file_gone());
    BaseRow agreed{std::string(path), row.id, std::string(sha), static_cast<std::int64_t>(now->size), now->mtime};
    if (group) {
        group->rows.push_back(std::move(agreed));
        return true;
    }
    if (auto written = base_upsert(pass.db, agreed); !written) return fail(written.error());
    return true;
}

Result<void> recover_interrupted_swaps(Engine& engine) {
    const auto& root = engine.config.root;
    auto area = open_folder_inside(root, std::string(kTempArea), false);
    if (!area) return {};  // no temporary area: nothing was ever swapped
    std::vector<std::string> notes;
    {
        const int listed = ::openat(area->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return fail(SyncError::from_errno(errno));
        DIR* dir = ::fdopendir(listed);
        if (!dir) {
            ::close(listed);
            return fail(SyncError::from_errno(errno));
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() > kSwapNote.size() && name.ends_with(kSwapNote)) notes.emplace_back(name);
        }
        ::closedir(dir);
    }
    for (const auto& note : notes) {
        const std::string part = note.substr(0, note.size() - kSwapNote.size());
        const auto noted = read_swap_note(area->get(), note);
        struct stat part_st{};
        const bool part_there = ::fstatat(area->get(), part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) == 0;
        if (noted && part_there && static_cast<std::uint64_t>(part_st.st_ino) != noted->ino) {
            // The part file's name holds the file swapped out of the target.
            const std::string& target = noted->target;
            auto at = open_parent_inside(root, target, false);
            struct stat there{};
            const bool ours_in_place =
                at && ::fstatat(at->dir.get(), at->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && noted->is(there);
            if (ours_in_place) {
                // Back where it was; the fetched file goes back to being a part file.
                if (::renameat2(area->get(), part.c_str(), at->dir.get(), at->name.c_str(), RENAME_EXCHANGE) != 0)
                    return fail(SyncError::from_errno(errno));
                flush_folder(at->dir.get());
                flush_folder(area->get());
            } else if (auto kept = keep_swapped_out(engine, area->get(), part, target); !kept) {
                return kept;
            }
        }
        ::unlinkat(area->get(), note.c_str(), 0);
    }
    return {};
}

Result<bool> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size, std::int64_t lmtime,
                           std::string_view sha, const UploadOutcome& outcome, std::string_view service_path) {
    const std::string_view there = service_path.empty() ? path : service_path;
    if (const auto* uploaded = std::get_if<Uploaded>(&outcome)) {
        auto based = base_upsert(pass.db, BaseRow{std::string(path), uploaded->id, std::string(sha),
                                                  static_cast<std::int64_t>(size), lmtime});
        if (!based) return fail(based.error());
        const double mtime = uploaded->mtime ? *uploaded->mtime : static_cast<double>(lmtime) / 1e9;
        auto mirrored = remote_upsert(pass.db, RemoteRow{uploaded->id, std::string(there),
                                                         static_cast<std::int64_t>(size), mtime, std::string(sha)});
        if (!mirrored) return fail(mirrored.error());
        return true;
    }
    if (const auto* changed = std::get_if<CloudChanged>(&outcome)) {
        auto written = changed->current ? remote_upsert(pass.db, *changed->current) : remote_delete_path(pass.db, there);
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
