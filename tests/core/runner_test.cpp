/*
 * Tests the sync runner's loop by driving run_loop on the test's own thread with a fake clock,
 * power source, settings loader, folder opener, watcher and command queue, all held in a LoopRig.
 * Each test fills the rig's settings, scripted Steps and per-folder outcomes, calls run(), and
 * then checks what was recorded: the statuses published, the time-out asked for in each wait, and
 * the events every FakeFolder appended to the shared FolderLog. Once the scripted steps run out
 * the runner receives Stop, so every run() ends. Standalone tables also check
 * changes_repeat_agreed_state, same_path and pair_still_configured.
 */
#include "dravik/runner/runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "dravik_test/fake_clock.hpp"
#include "dravik_test/fake_power.hpp"
#include "dravik_test/temp_folder.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace dravik {
namespace {

// ---- fakes -----------------------------------------------------------------------

// What every fake folder did, in order, shared by the folders of one test.
struct FolderLog {
    // Order matters here: tests compare the whole vector, so a FakeFolder's destructor logging
    // "close" shows when the runner released each folder relative to its passes.
    std::vector<std::string> events;  // "pass <name>", "forget <name>", "open <name>", "close <name>"
    // Each pass pops the front entry, so pushing several entries scripts consecutive passes of one
    // folder; a folder with no entries, or with its entries used up, gets a default SyncReport.
    std::map<std::string, std::deque<Result<SyncReport>>> outcomes;  // per folder; a clean report when empty
    // Each line is handed to the runner's progress callback before the outcome is returned, so the
    // runner can relabel it (for example, by prefixing a pair's name).
    std::map<std::string, std::vector<std::string>> progress;        // lines a folder's pass reports
    // Read through operator[], so a folder never listed here reports an empty cursor.
    std::map<std::string, std::optional<std::int64_t>> cursors;
    // erase() makes the throw happen once: the next pass of the same folder runs normally.
    std::set<std::string> throwing;                                    // folders whose next pass throws
    std::map<std::string, std::map<std::string, std::string>> agreed;  // folder -> path -> agreed SHA-256

    // Counts exact matches only, so count("pass main") does not match "pass mainX" or any event
    // with a different prefix.
    int count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// A RunnerFolder whose every action is recorded in a FolderLog and whose results come from that
// log, keyed by the folder's name ("main" for the main folder, the pair's `there` otherwise).
class FakeFolder final : public RunnerFolder {
public:
    // The log is held by reference and must outlive the folder; the rig owns both, and the runner
    // drops its folders before run_loop returns, which is when "close" events are written.
    FakeFolder(Config config, std::string name, FolderLog& log)
        : config_(std::move(config)), name_(std::move(name)), log_(log) {}
    ~FakeFolder() override { log_.events.push_back("close " + name_); }
    const Config& config() const override { return config_; }
    // Order inside a pass: log it, maybe throw, report progress lines, then return the scripted
    // outcome. A thrown pass is therefore still counted by count("pass ...").
    Result<SyncReport> sync_pass(const ProgressFn& progress) override {
        log_.events.push_back("pass " + name_);
        if (log_.throwing.erase(name_) > 0) throw std::runtime_error("out of luck");
        for (const auto& line : log_.progress[name_]) progress(line);
        auto& queue = log_.outcomes[name_];
        if (queue.empty()) return SyncReport{};
        auto outcome = std::move(queue.front());
        queue.pop_front();
        return outcome;
    }
    std::optional<std::int64_t> cursor() override { return log_.cursors[name_]; }
    void forget_cursor() override { log_.events.push_back("forget " + name_); }
    // log_.agreed[name_] inserts an empty map for an unknown folder, so any path of such a folder
    // is "not agreed" rather than an error.
    Result<std::optional<std::string>> agreed_content(std::string_view path) override {
        const auto& files = log_.agreed[name_];
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }

private:
    // Returned by config(); for pairs this is the pair's Config passed to open_pair, whose `pair`
    // names the folder.
    Config config_;
    std::string name_;
    FolderLog& log_;
};

using test::FakePower;

// A watcher handle that only says whether every folder under its root is watched; the rig builds
// one with false for roots listed in `incomplete`.
class FakeWatch final : public FolderWatch {
public:
    explicit FakeWatch(bool complete) : complete_(complete) {}
    bool complete() const override { return complete_; }

private:
    bool complete_;
};

// One answer to the runner's wait for a command: a code (after moving the
// clock by `advance`), or none: the wait runs out (the clock moves by its
// time-out).
struct Step {
    // Empty means a time-out; receive() then advances the clock by the limit it was given, not by
    // `advance`.
    std::optional<RunnerCommand> command;
    // Applied only when `command` is set, before the news is posted and the command returned.
    WaitDuration advance{};
    std::vector<ChangeEvent> news;  // left by the change watcher before the code
};

// A Step with no command: the wait ends with no command, and the fake clock jumps by the runner's
// time-out (or stays still when the runner waited without one).
Step timeout() { return Step{}; }
// The default advance of zero means the command arrives at the instant the wait starts.
Step code(RunnerCommand command, WaitDuration advance = {}) { return Step{command, advance, {}}; }
// The change watcher's ServiceChanged with the events it read.
Step news(std::vector<ChangeEvent> events, WaitDuration advance = {}) {
    // Posting ServiceChanged together with events is the only way a test puts news in front of the
    // runner mid-run; the events are added to the shared watcher just before the command is
    // returned.
    return Step{RunnerCommand::ServiceChanged, advance, std::move(events)};
}

// The id is built from the path, so two events for the same path share an id.
ChangeEvent put(std::string path, std::string sha) {
    ChangeEvent event;
    event.kind = "put";
    event.id = "id-" + path;
    event.path = std::move(path);
    event.sha = std::move(sha);
    return event;
}
// A delete event carries no sha, only kind, id and path.
ChangeEvent removed(std::string path) {
    ChangeEvent event;
    event.kind = "delete";
    event.id = "id-" + path;
    event.path = std::move(path);
    return event;
}
// Built on put() so a move carries the new path's content hash; `was` is the path it left.
ChangeEvent moved(std::string was, std::string path, std::string sha) {
    ChangeEvent event = put(std::move(path), std::move(sha));
    event.kind = "move";
    event.was = std::move(was);
    return event;
}

// Drives a runner on the test's thread with fake time.
struct LoopRig {
    // Roots live under this scratch folder; the rig never creates them itself, and they exist only
    // once the runner watches them.
    test::ScratchFolder scratch;  // the roots are created when watched
    test::FakeClock clock;
    FakePower power;
    FolderLog log;
    // Returned by load_settings on every reload, so a test can change it from on_status and the
    // runner picks it up at the next read.
    Config settings;  // what the settings file holds
    bool settings_readable = true;
    std::map<std::string, std::string> env;
    // The local time when run() starts; local_time adds the fake clock's elapsed seconds to it.
    LocalTimeOfDay local{12, 0, 0};
    std::set<std::string> unwatchable;       // roots whose watcher cannot start
    std::set<std::string> incomplete;        // roots some of whose folders are not watched
    std::set<std::string> unopenable;        // pairs (by there) that cannot be opened
    // Each opening of the pair decrements the count and throws bad_alloc while it was still
    // positive; with 2, the first two openings throw and the third opens.
    std::map<std::string, int> open_throws;  // pairs (by there) whose next openings throw, and how many
    // Consumed front to back by receive(); the steps left after run() show which were never read.
    std::deque<Step> steps;
    // One entry per call to receive(), including the last one that finds no steps and returns
    // Stop; nullopt means the runner waited without a time-out.
    std::vector<std::optional<WaitDuration>> waits;  // each wait's time-out as asked
    std::vector<SyncStatus> statuses;
    std::function<void(const SyncStatus&)> on_status;
    // Shared with the runner through the seams so a test can add news (or an unknown reset) from
    // outside, even from on_status while the runner is running.
    std::shared_ptr<ChangeWatcherShared> watcher = std::make_shared<ChangeWatcherShared>();

    // The When values are mode, a count that the tests read as minutes (60 gives 3600 s idle
    // waits, 5 gives 300 s), then the from and to hours of the window as shown in the wait JSON.
    LoopRig() {
        settings.root = scratch.path() / "Dravik";
        settings.state_dir = scratch.path() / "state";
        settings.when = When{"now", 60, 1, 6};
    }

    void run() {
        RunnerSeams seams;
        seams.clock = &clock;
        seams.power = &power;
        // A name not in `env` behaves as an unset variable.
        seams.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // The local time of day moves with the fake clock from `local`.
        const auto wall0 = clock.wall_now();
        // Worked example: local 23:30:00 and 1800 s elapsed gives (84600 + 1800) % 86400 = 0, so
        // 0:00:00; the modulo keeps the time inside one day.
        seams.local_time = [this, wall0](Clock::Wall::time_point now) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - wall0).count();
            const auto of_day = (local.hour * 3600 + local.minute * 60 + local.second + elapsed) % 86400;
            return LocalTimeOfDay{static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                                  static_cast<int>(of_day % 60)};
        };
        // The path argument is ignored: the settings are always the rig's `settings`, or a failure
        // while settings_readable is false.
        seams.load_settings = [this](const fs::path&) -> Result<Config> {
            if (!settings_readable) return fail(SyncError::message("unreadable"));
            return settings;
        };
        // The second argument (the main folder) is unused; pairs are keyed by `there`, and an
        // unopenable pair fails before the throw counter is checked.
        seams.open_pair = [this](const Config& pair_config, RunnerFolder&) -> Result<std::unique_ptr<RunnerFolder>> {
            const std::string there = pair_config.pair->there;
            if (unopenable.contains(there))
                return fail(SyncError::message("dravik sync is already running for this folder."));
            // The post-decrement compares the old value, so the count may go negative once
            // exhausted, which keeps later openings from throwing.
            if (auto throws = open_throws.find(there); throws != open_throws.end() && throws->second-- > 0)
                throw std::bad_alloc();
            log.events.push_back("open " + there);
            return std::make_unique<FakeFolder>(pair_config, there, log);
        };
        // Roots are compared after weakly_canonical on both sides, so a trailing separator or a
        // different spelling of the same path still matches a listed root.
        seams.start_watch = [this](const fs::path& root, const WatchCallback&) -> std::unique_ptr<FolderWatch> {
            const std::string seen = fs::weakly_canonical(root).string();
            auto listed = [&](const std::set<std::string>& roots) {
                return std::any_of(roots.begin(), roots.end(),
                                   [&](const std::string& r) { return fs::weakly_canonical(r).string() == seen; });
            };
            if (listed(unwatchable)) return nullptr;
            return std::make_unique<FakeWatch>(!listed(incomplete));
        };
        // Every wait is recorded before anything else, so `waits` also holds the final wait that
        // ends the run with Stop.
        seams.receive = [this](RunnerReceiver&, std::optional<WaitDuration> limit) -> std::optional<RunnerCommand> {
            waits.push_back(limit);
            if (steps.empty()) return RunnerCommand::Stop;
            Step step = steps.front();
            steps.pop_front();
            // A command step moves the clock by its own `advance`, never by the limit, so a
            // command can arrive partway through a wait.
            if (step.command) {
                clock.advance(step.advance);
                if (!step.news.empty()) watcher->news.add(std::move(step.news));
                return step.command;
            }
            // A time-out with no limit (as while paused) leaves the clock where it was.
            if (limit) clock.advance(*limit);
            return std::nullopt;
        };
        seams.watcher_shared = watcher;
        // The main folder gets a copy of the settings as they stand now; later changes to
        // `settings` reach the runner only through load_settings.
        Config main_config = settings;
        auto channel = make_runner_channel();
        // Runs to completion on this thread; it returns once the runner reads Stop, which happens
        // at the latest when `steps` runs out.
        run_loop(
            std::make_unique<FakeFolder>(main_config, "main", log), channel.sender, std::move(channel.receiver),
            [this](const SyncStatus& status) {
                statuses.push_back(status);
                if (on_status) on_status(status);
            },
            std::move(seams));
    }

    std::vector<SyncState> states() const {
        std::vector<SyncState> out;
        out.reserve(statuses.size());
        for (const auto& status : statuses) out.push_back(status.state);
        return out;
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        out.reserve(statuses.size());
        for (const auto& status : statuses) out.push_back(status.note);
        return out;
    }
    std::vector<std::optional<WaitDuration>> timeouts() const { return waits; }

    // The local folder is placed under scratch with the same name as `there`, and the last field
    // (backup) starts false.
    Pair pair_of(std::string id, const std::string& there) const {
        return Pair{std::move(id), scratch.path() / there, there, false};
    }
};

using S = SyncState;
using Waits = std::vector<std::optional<WaitDuration>>;

// ---- the schedule in the loop ----------------------------------------------------

TEST(RunnerLoop, ManualModeWaitsForSyncNowAndSaysSoOnce) {
    // Manual mode publishes Waiting once; the later waits with nothing due publish nothing new,
    // and each wait asks for the full 3600 s.
    LoopRig rig;
    rig.settings.when.mode = "manual";
    rig.steps = {timeout(), code(RunnerCommand::Wake), code(RunnerCommand::SyncNow), timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 1);
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Waiting, S::Syncing, S::UpToDate, S::Waiting}));
    EXPECT_EQ(rig.statuses[0].note, "Syncs when you press Sync now.");
    EXPECT_EQ(rig.statuses[0].wait, (SyncWait{"manual", std::nullopt, 1, 6}));
    EXPECT_EQ(rig.statuses[2].wait, (SyncWait{"manual", std::nullopt, 1, 6}));
    EXPECT_TRUE(rig.statuses[2].report);
    // Waits: the first, after the time-out, after Wake, after the forced pass (idle), after it.
    EXPECT_EQ(rig.timeouts(), (Waits{3600s, 3600s, 3600s, 3600s, 3600s}));
}

// Worked numbers: every 5 minutes gives a 300 s wait; Wake after 100 s leaves 300 - 100 = 200 s;
// the time-out then reaches the due time, so there are three passes before Stop.
TEST(RunnerLoop, EveryModeRunsAtTheDueTimeAndWaitsInBetween) {
    LoopRig rig;
    rig.settings.when = When{"every", 5, 1, 6};
    rig.steps = {code(RunnerCommand::Wake, 100s), timeout(), timeout()};
    const std::uint64_t unix0 = unix_now(rig.clock);
    rig.run();
    // Pass at once (nothing due yet), then Wake after 100 s: 200 s left, then
    // due after that wait and again after the next.
    EXPECT_EQ(rig.log.count("pass main"), 3);
    ASSERT_GE(rig.statuses.size(), 4u);
    EXPECT_EQ(rig.statuses[1].state, S::UpToDate);
    EXPECT_EQ(rig.statuses[1].wait, (SyncWait{"every", unix0 + 300, 1, 6}));
    EXPECT_EQ(rig.statuses[2].state, S::Waiting);
    EXPECT_EQ(rig.statuses[2].wait, (SyncWait{"every", unix0 + 300, 1, 6}));
    EXPECT_EQ(rig.timeouts(), (Waits{300s, 200s, 300s, 300s}));
}

// 23:30 is outside 1:00 to 6:00; the due time is 5400 s later (1:00), but each wait asks for at
// most 600 s, and unix_now is read after one 600 s time-out, hence the -600.
TEST(RunnerLoop, HoursModeWaitsOutsideTheWindow) {
    LoopRig rig;
    rig.settings.when = When{"hours", 60, 1, 6};
    rig.local = {23, 30, 0};
    rig.steps = {timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 0);
    ASSERT_EQ(rig.statuses.size(), 1u);
    EXPECT_EQ(rig.statuses[0].note, "Syncs between 1:00 and 6:00.");
    EXPECT_EQ(rig.statuses[0].wait->at, unix_now(rig.clock) - 600 + 5400);
    EXPECT_EQ(rig.timeouts(), (Waits{600s, 600s}));
}

// The first wait is the 60 s after Attention; the listener switches to battery on that status, so
// the next waits use 2 s from DRAVIK_SYNC_MINUTE, and the Waiting note for battery replaces
// Attention.
TEST(RunnerLoop, BatteryWaitsForAScheduleMinuteAndIsShownOverAttention) {
    LoopRig rig;
    rig.settings.battery = true;
    rig.env["DRAVIK_SYNC_MINUTE"] = "2";
    rig.log.outcomes["main"].push_back(fail(SyncError::server(500, "boom")));
    rig.steps = {timeout(), timeout()};
    rig.on_status = [&](const SyncStatus& status) {
        if (status.state == S::Attention) rig.power.battery = true;
    };
    rig.run();
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::Attention, S::Waiting}));
    EXPECT_EQ(rig.statuses[2].note, "On battery power. Syncing waits until this computer is plugged in.");
    EXPECT_EQ(rig.timeouts(), (Waits{60s, 2s, 2s}));
}

// With the power source on battery, "1" holds the pass and "0" lets it run, so the variable is
// read before the power source.
TEST(RunnerLoop, TheBatteryVariableDecidesBeforeThePowerSource) {
    for (const auto& [value, passes] : std::vector<std::pair<std::string, int>>{{"1", 0}, {"0", 1}}) {
        LoopRig rig;
        rig.settings.battery = true;
        rig.power.battery = true;
        rig.env["DRAVIK_SYNC_BATTERY"] = value;
        rig.run();
        EXPECT_EQ(rig.log.count("pass main"), passes) << value;
    }
}

// In manual mode the forced pass runs only on SyncNow; its held files put the runner in Attention,
// and the following manual wait must not overwrite that status with Waiting.
TEST(RunnerLoop, AScheduleWaitAfterAttentionKeepsTheQuestionShown) {
    LoopRig rig;
    rig.settings.when.mode = "manual";
    SyncReport held;
    held.held = 4;
    rig.log.outcomes["main"].push_back(held);
    rig.steps = {code(RunnerCommand::SyncNow), timeout()};
    rig.run();
    // The first Waiting, then the forced pass with its question; the manual
    // wait after it publishes nothing.
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Waiting, S::Syncing, S::Attention}));
    EXPECT_EQ(rig.statuses[2].note, "4 files were removed from this computer. Remove them from dravik too?");
}

// ---- outcomes and waits ------------------------------------------------------------

TEST(RunnerLoop, OfflineBacksOffAndAFinishedPassResetsIt) {
    // Worked backoff: three network failures wait 5, 10 and 20 s; the clean pass returns to the
    // 3600 s idle wait; the next failure starts again at 5 s.
    LoopRig rig;
    for (int i = 0; i < 3; ++i) rig.log.outcomes["main"].push_back(fail(SyncError::network("refused")));
    rig.log.outcomes["main"].push_back(SyncReport{});
    rig.log.outcomes["main"].push_back(fail(SyncError::network("refused")));
    rig.steps = {timeout(), timeout(), timeout(), timeout()};
    rig.run();
    EXPECT_EQ(rig.timeouts(), (Waits{5s, 10s, 20s, 3600s, 5s}));
    EXPECT_EQ(rig.statuses[1], make_status(S::Offline, "No connection to dravik. Trying again soon. (refused)"));
}

// A signed-out result waits 30 s, other errors such as a locked database wait 60 s; both publish
// error_text of the error as the note.
TEST(RunnerLoop, SignedOutAndOtherErrors) {
    LoopRig rig;
    rig.log.outcomes["main"].push_back(fail(SyncError::signed_out()));
    rig.log.outcomes["main"].push_back(fail(SyncError::db(5, "database is locked")));
    rig.steps = {timeout()};
    rig.run();
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::SignedOut, S::Syncing, S::Attention}));
    EXPECT_EQ(rig.statuses[1].note, error_text(SyncError::signed_out()));
    EXPECT_EQ(rig.statuses[3].note, error_text(SyncError::db(5, "database is locked")));
    EXPECT_EQ(rig.timeouts(), (Waits{30s, 60s}));
}

// A report asking to go again waits 3 s; a report with problems is Attention (index 3 after two
// Syncing statuses and the again result) and waits 60 s.
TEST(RunnerLoop, AgainAndProblemsShortenTheWait) {
    LoopRig rig;
    SyncReport again;
    again.again = true;
    SyncReport problems;
    problems.problems = {{"a.txt", "denied"}};
    rig.log.outcomes["main"] = {again, problems};
    rig.steps = {timeout(), timeout()};
    rig.run();
    EXPECT_EQ(rig.timeouts(), (Waits{3s, 60s, 3600s}));
    EXPECT_EQ(rig.statuses[3].note, "a.txt: denied");
}

// Two separate rigs: a main root whose watcher cannot start, and a pair whose watcher is
// incomplete; both cut the idle wait from 3600 s to 300 s.
TEST(RunnerLoop, AnUnwatchedRootShortensTheIdleWait) {
    LoopRig rig;
    rig.unwatchable.insert(rig.settings.root.string());
    rig.run();
    EXPECT_EQ(rig.timeouts(), (Waits{300s}));

    LoopRig partly;
    partly.settings.folders = {partly.pair_of("aaaaaaaaaaaa", "Photos")};
    partly.incomplete.insert((partly.scratch.path() / "Photos").string());
    partly.run();
    EXPECT_EQ(partly.timeouts(), (Waits{300s}));
}

// Every pass publishes "Looking for changes", each progress line, then the result; only the final
// status carries a report, and that report's JSON holds all listed keys even when zero or empty.
TEST(RunnerLoop, PublishesTheStatusSequenceOfAPassWithItsJson) {
    LoopRig rig;
    rig.log.progress["main"] = {"Sending a.txt"};
    SyncReport report;
    report.sent = 1;
    rig.log.outcomes["main"].push_back(report);
    rig.run();
    ASSERT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::Syncing, S::UpToDate}));
    EXPECT_EQ(rig.notes(), (std::vector<std::string>{"Looking for changes", "Sending a.txt", "Up to date"}));

    const auto json = nlohmann::json::parse(serialize_sync_status(rig.statuses[2]));
    EXPECT_EQ(json["state"], "UpToDate");
    EXPECT_EQ(json["note"], "Up to date");
    EXPECT_TRUE(json["wait"].is_null());
    EXPECT_EQ(json["report"]["sent"], 1);
    for (const char* key : {"sent", "fetched", "moved", "kept_both", "removed_here", "removed_there", "cleared", "same",
                            "held", "held_in", "odd", "problems", "again", "full", "big", "placed", "freed"}) {
        EXPECT_TRUE(json["report"].contains(key)) << key;
    }
    const auto syncing = nlohmann::json::parse(serialize_sync_status(rig.statuses[0]));
    EXPECT_TRUE(syncing["report"].is_null());
}

// ordered_json keeps the keys in serialized order, so this checks that every error status writes
// state, note, report, wait in that order, with wait null.
TEST(RunnerLoop, ErrorStatusesAndTheirJson) {
    LoopRig rig;
    SyncReport held;
    held.held_in = 2;
    rig.log.outcomes["main"] = {fail(SyncError::network("timed out")), fail(SyncError::signed_out()),
                                fail(SyncError::full()), held};
    rig.steps = {timeout(), timeout(), timeout()};
    rig.run();
    std::vector<std::string> outcomes;
    for (const SyncStatus& status : rig.statuses) {
        if (status.state == S::Syncing) continue;
        const auto json = nlohmann::ordered_json::parse(serialize_sync_status(status));
        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"state", "note", "report", "wait"}));
        EXPECT_TRUE(json["wait"].is_null());
        outcomes.push_back(json["state"].get<std::string>() + (json["report"].is_null() ? "" : " with report"));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Offline", "SignedOut", "Attention", "Attention with report"}));
    EXPECT_EQ(rig.statuses.back().note, "2 files were removed in dravik. Remove them from this computer too?");
    EXPECT_EQ(rig.timeouts(), (Waits{5s, 30s, 60s, 3600s}));
}

// Worked numbers: the window opens at 22:00 and it is 12:00, so the wait's `at` is 10 h = 36000 s
// ahead; no step advances the clock before Stop.
TEST(RunnerLoop, WaitingJsonCarriesItsWait) {
    LoopRig rig;
    rig.settings.when = When{"hours", 60, 22, 6};
    rig.local = {12, 0, 0};
    rig.run();
    ASSERT_EQ(rig.statuses.size(), 1u);
    const auto json = nlohmann::json::parse(serialize_sync_status(rig.statuses[0]));
    EXPECT_EQ(json["state"], "Waiting");
    EXPECT_EQ(json["wait"]["why"], "hours");
    EXPECT_EQ(json["wait"]["at"], unix_now(rig.clock) + 36000);
    EXPECT_EQ(json["wait"]["from"], 22);
    EXPECT_EQ(json["wait"]["to"], 6);
}

// The thrown message is shown inside the note, and the next cycle runs the main folder and the
// pair normally.
TEST(RunnerLoop, APassThatThrowsBecomesAnErrorStatus) {
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos")};
    rig.log.throwing = {"main"};
    rig.steps = {timeout()};
    rig.run();
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::Attention, S::Syncing, S::UpToDate}));
    EXPECT_EQ(rig.statuses[1].note, "Something went wrong while syncing (out of luck). It will be tried again.");
}

// Not only the pass: whatever throws in a cycle (here opening a pair, as
// memory runs out) becomes an error status, and the runner goes on.
TEST(RunnerLoop, ACycleThatThrowsBecomesAnErrorStatusAndTheRunnerGoesOn) {
    // The counter of 2 makes the opening at start and the opening in the first cycle both throw;
    // the first published status is therefore Attention, and the third opening succeeds so Photos
    // passes once.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos")};
    rig.open_throws = {{"Photos", 2}};  // when the runner starts, and in its first cycle
    rig.steps = {timeout()};
    rig.run();
    ASSERT_GE(rig.statuses.size(), 3u);
    EXPECT_EQ(rig.statuses[0].state, S::Attention);
    EXPECT_EQ(rig.statuses[0].note, "There was not enough memory to finish syncing. It will be tried again.");
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Attention, S::Syncing, S::UpToDate}));
    EXPECT_EQ(rig.log.count("pass Photos"), 1);
}

// Two passes means the runner survived the listener's throw on every status: the first pass and
// the one after the time-out.
TEST(RunnerLoop, AListenerThatThrowsDoesNotStopTheRunner) {
    LoopRig rig;
    rig.on_status = [](const SyncStatus&) { throw std::runtime_error("shell trouble"); };
    rig.steps = {timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 2);
}

// ---- commands -------------------------------------------------------------------------

TEST(RunnerLoop, PauseHoldsEveryPassUntilResume) {
    // The waits tell the story: 3600 s before Pause, no time-out for each of the five commands and
    // time-outs read while paused (Changed and Wake run no pass), then 3600 s twice after Resume
    // forced one pass.
    LoopRig rig;
    rig.settings.when.mode = "manual";
    rig.steps = {code(RunnerCommand::Pause),
                 code(RunnerCommand::Changed),
                 code(RunnerCommand::Wake),
                 code(RunnerCommand::Pause),
                 timeout(),
                 code(RunnerCommand::Resume),
                 timeout()};
    rig.run();
    // Waiting (manual), Paused, then one forced pass, then manual again.
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Waiting, S::Paused, S::Syncing, S::UpToDate, S::Waiting}));
    EXPECT_EQ(rig.statuses[1].note, "Paused");
    EXPECT_EQ(rig.log.count("pass main"), 1);
    // While paused the runner waits without a time-out.
    EXPECT_EQ(rig.timeouts(),
              (Waits{3600s, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3600s, 3600s}));
}

// SyncNow while paused both resumes and runs the pass; Stop while paused ends the run at once,
// leaving the final step unread.
TEST(RunnerLoop, SyncNowEndsAPauseAndStopEndsIt) {
    LoopRig rig;
    rig.settings.when.mode = "manual";
    rig.steps = {code(RunnerCommand::Pause), code(RunnerCommand::SyncNow), code(RunnerCommand::Pause),
                 code(RunnerCommand::Stop), code(RunnerCommand::SyncNow)};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 1);
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Waiting, S::Paused, S::Syncing, S::UpToDate, S::Paused}));
    EXPECT_EQ(rig.steps.size(), 1u);  // the last SyncNow was never read
}

// Worked waits: Changed ends the 3600 s wait; each later event restarts a 2 s quiet wait (Changed
// after 1 s, Wake after 1.5 s); the time-out after 2 s ends the gathering with one pass, then the
// idle 3600 s.
TEST(RunnerLoop, ChangedGathersUntilQuietThenRunsOneNormalCycle) {
    LoopRig rig;
    rig.steps = {code(RunnerCommand::Changed), code(RunnerCommand::Changed, 1s), code(RunnerCommand::Wake, 1500ms),
                 timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 2);
    EXPECT_EQ(rig.timeouts(), (Waits{3600s, 2s, 2s, 2s, 3600s}));
}

// Each Changed after 1.9 s resets the 2 s quiet wait, but the gathering also has a 30 s cap: 16 ×
// 1.9 = 30.4 s, so the 16th Changed ends it and the pass runs before Stop is read.
TEST(RunnerLoop, GatheringEndsAfterThirtySecondsOfEvents) {
    LoopRig rig;
    rig.steps.push_back(code(RunnerCommand::Changed));
    for (int i = 0; i < 16; ++i) rig.steps.push_back(code(RunnerCommand::Changed, 1900ms));
    rig.steps.push_back(code(RunnerCommand::Stop));
    rig.run();
    // 30 s / 1.9 s: the 16th Changed in the gathering sees the deadline passed.
    EXPECT_EQ(rig.log.count("pass main"), 2);
    EXPECT_EQ(std::count(rig.waits.begin(), rig.waits.end(), std::optional<WaitDuration>(2s)), 16);
}

// In manual mode the gathered Changed alone would run nothing; SyncNow during the gathering gives
// exactly one pass.
TEST(RunnerLoop, SyncNowWhileGatheringForcesTheCycle) {
    LoopRig rig;
    rig.settings.when.mode = "manual";
    rig.steps = {code(RunnerCommand::Changed), code(RunnerCommand::SyncNow), timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 1);
}

// Stop during the gathering runs no pass for the gathered change, and the two time-outs after it
// are left unread.
TEST(RunnerLoop, StopWhileGatheringEndsAtOnce) {
    LoopRig rig;
    rig.steps = {code(RunnerCommand::Changed), code(RunnerCommand::Stop), timeout(), timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 1);
    EXPECT_EQ(rig.steps.size(), 2u);
}

// A Changed while paused only adds to what waits; Resume then runs one pass, and the run ends when
// the steps are used up.
TEST(RunnerLoop, PauseWhileGatheringPauses) {
    LoopRig rig;
    rig.steps = {code(RunnerCommand::Changed), code(RunnerCommand::Pause), code(RunnerCommand::Changed),
                 code(RunnerCommand::Resume)};
    rig.run();
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::UpToDate, S::Paused, S::Syncing, S::UpToDate}));
}

// ---- the feed's news ----------------------------------------------------------------------

TEST(ChangesRepeatAgreedState, Table) {
    // The lookup fails for "unreadable.txt" to show that a failed read of the agreed state counts
    // as news that does not repeat it.
    const std::map<std::string, std::string> agreed{{"a.txt", "aaa"}, {"Work/b.txt", "bbb"}};
    const AgreedContent lookup = [&](std::string_view path) -> Result<std::optional<std::string>> {
        if (path == "unreadable.txt") return fail(SyncError::db(5, "database is locked"));
        auto it = agreed.find(std::string(path));
        if (it == agreed.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    };
    ChangeEvent no_hash = put("a.txt", "aaa");
    no_hash.sha.reset();
    ChangeEvent left_the_folder = removed("x");
    left_the_folder.path.clear();
    ChangeEvent odd_kind = put("a.txt", "aaa");
    odd_kind.kind = "touch";
    struct Case {
        const char* name;
        std::vector<ChangeEvent> events;
        bool repeats;
    };
    // Each case's expectation is the reason: news repeats the agreed state only when, for every
    // path, the last event leaves it as agreed (same hash, or absent for removals and a move's old
    // path); a missing hash, an empty path, an unknown kind or a failed lookup all count as real
    // news.
    const Case cases[] = {
        {"nothing at all", {}, true},
        {"a file sent from here comes back", {put("a.txt", "aaa")}, true},
        {"files sent to two folders come back", {put("a.txt", "aaa"), put("Work/b.txt", "bbb")}, true},
        {"another content at an agreed path", {put("a.txt", "zzz")}, false},
        {"a file not agreed at all", {put("new.txt", "nnn")}, false},
        {"a removal made here", {removed("gone.txt")}, true},
        {"a removal of an agreed file", {removed("a.txt")}, false},
        {"a move made here", {moved("old.txt", "a.txt", "aaa")}, true},
        {"a move away from an agreed file", {moved("a.txt", "c.txt", "aaa")}, false},
        {"only the last word on a path counts", {put("a.txt", "zzz"), put("a.txt", "aaa")}, true},
        {"an older word that agrees does not hide a newer one", {put("a.txt", "aaa"), put("a.txt", "zzz")}, false},
        {"put, then removed again", {put("tmp.txt", "ttt"), removed("tmp.txt")}, true},
        {"a content without a hash", {no_hash}, false},
        {"an event that left the folder", {left_the_folder}, false},
        {"a kind not known", {odd_kind}, false},
        {"an agreed state that cannot be read", {put("unreadable.txt", "uuu")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(changes_repeat_agreed_state(c.events, lookup), c.repeats) << c.name;
}

TEST(RunnerLoop, OwnChangesComingBackRunNoPassAndTheWaitGoesOn) {
    // Worked waits: news at 100 s ends the 3600 s wait; news after 1 s restarts the 2 s gathering;
    // the 2 s time-out ends it at 103 s with no pass, and the idle wait resumes with 3600 - 103 =
    // 3497 s.
    LoopRig rig;
    rig.log.agreed["main"] = {{"a.txt", "aaa"}, {"b.txt", "bbb"}};
    rig.steps = {news({put("a.txt", "aaa")}, 100s), news({put("b.txt", "bbb")}, 1s), timeout(), timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 2);  // the first, and the one after the hour
    // The idle wait, the gathering, then what is left of the hour; then the next hour.
    EXPECT_EQ(rig.timeouts(), (Waits{3600s, 2s, 2s, 3497s, 3600s}));
}

TEST(RunnerLoop, NewsThatTheAgreedStateDoesNotHoldRunsOnePassAfterGathering) {
    LoopRig rig;
    // Paths under "Work/" are looked up in the Work pair's agreed state without that prefix, so
    // "Work/b.txt" with hash "bbb" repeats the pair's agreed b.txt.
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Work")};
    rig.log.agreed["main"] = {{"a.txt", "aaa"}};
    rig.log.agreed["Work"] = {{"b.txt", "bbb"}};
    rig.steps = {news({put("a.txt", "aaa")}),       // own change: no pass
                 timeout(),                         //
                 news({put("Work/b.txt", "bbb")}),  // own change in the pair
                 timeout(),                         //
                 news({put("a.txt", "aaa")}),
                 news({put("Work/b.txt", "other")}, 1s),  // one real change
                 timeout()};                              // gathering ends: one pass
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 2);
    EXPECT_EQ(rig.log.count("pass Work"), 2);
}

TEST(RunnerLoop, OwnChangesStillPassWhenSomethingElseCameMeanwhile) {
    // Each case mixes the runner's own repeated news with another command in the same gathering;
    // the other command alone is enough to run the pass, so each rig passes twice.
    struct Case {
        const char* name;
        RunnerCommand other;
    };
    for (const Case& c : {Case{"a file event", RunnerCommand::Changed}, Case{"a settings change", RunnerCommand::Wake},
                          Case{"Sync now", RunnerCommand::SyncNow}}) {
        LoopRig rig;
        rig.log.agreed["main"] = {{"a.txt", "aaa"}};
        rig.steps = {news({put("a.txt", "aaa")}), code(c.other), timeout()};
        rig.run();
        EXPECT_EQ(rig.log.count("pass main"), 2) << c.name;
    }
    // A reset of the feed tells nothing of what changed.
    LoopRig reset;
    // A ServiceChanged with no events follows an unknown reset added after the first pass; since a
    // reset says nothing of which files changed, it still runs a second pass.
    reset.steps = {code(RunnerCommand::ServiceChanged), timeout()};
    reset.on_status = [&](const SyncStatus& status) {
        if (status.state == S::UpToDate) reset.watcher->news.add_unknown();
    };
    reset.run();
    EXPECT_EQ(reset.log.count("pass main"), 2);
}

TEST(RunnerLoop, NewsThatArrivedBeforeAPassIsCoveredByIt) {
    LoopRig rig;
    // Added before run(), so the news is already there when the first pass starts; the
    // ServiceChanged that follows must not run another pass for it.
    rig.watcher->news.add({put("new.txt", "nnn")});  // read by the first pass
    rig.steps = {code(RunnerCommand::ServiceChanged), timeout()};
    rig.run();
    EXPECT_EQ(rig.log.count("pass main"), 1);
}

TEST(RunnerLoop, APassWithNothingToDoKeepsShowingTheLastStepsCarriedOut) {
    // Five scripted passes: 40 sent, nothing new, nothing new with an odd name, one fetched,
    // nothing new.
    LoopRig rig;
    SyncReport sent;
    sent.sent = 40;
    SyncReport nothing;
    nothing.same = 40;
    SyncReport odd_now;
    odd_now.same = 40;
    odd_now.odd = {{"CON", "a name Windows cannot use"}};
    SyncReport fetched;
    fetched.fetched = 1;
    fetched.same = 40;
    rig.log.outcomes["main"] = {sent, nothing, odd_now, fetched, nothing};
    rig.steps = {timeout(), timeout(), timeout(), timeout()};
    rig.run();
    std::vector<SyncReport> shown;
    // Only the final status of each pass carries a report, so `shown` holds exactly one report per
    // pass.
    for (const auto& status : rig.statuses) {
        if (status.report) shown.push_back(*status.report);
    }
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].sent, 40u);
    EXPECT_EQ(shown[1].sent, 40u);
    EXPECT_EQ(shown[1].same, 40u);
    // What needs the person now is the pass's own.
    EXPECT_EQ(shown[2].sent, 40u);
    EXPECT_EQ(shown[2].odd, odd_now.odd);
    EXPECT_EQ(rig.statuses.back().state, S::UpToDate);
    // New steps replace the old ones, and are kept in turn.
    EXPECT_EQ(shown[3].sent, 0u);
    EXPECT_EQ(shown[3].fetched, 1u);
    EXPECT_EQ(shown[4].fetched, 1u);
    EXPECT_TRUE(shown[4].odd.empty());
}

// ---- folders ----------------------------------------------------------------------------

TEST(RunnerLoop, PairsRunAfterTheMainFolderWithLabelledProgressAndMergedReports) {
    // Pairs open before the first pass, pass after the main folder in settings order, and close
    // before the main folder when the run ends.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos"), rig.pair_of("bbbbbbbbbbbb", "Work")};
    rig.log.progress["Photos"] = {"Sending a.txt", "Looking at the service"};
    SyncReport main;
    main.sent = 1;
    SyncReport photos;
    photos.sent = 2;
    photos.odd = {{"CON", "a name Windows cannot use"}};
    rig.log.outcomes["main"].push_back(main);
    rig.log.outcomes["Photos"].push_back(photos);
    rig.log.outcomes["Work"].push_back(fail(SyncError::server(500, "boom")));
    rig.run();
    EXPECT_EQ(rig.log.events, (std::vector<std::string>{"open Photos", "open Work", "pass main", "pass Photos",
                                                        "pass Work", "close Photos", "close Work", "close main"}));
    // Photos' progress line about a file gets the pair's name put before the path; a line naming
    // no file ("Looking at the service") is passed through unchanged.
    EXPECT_EQ(rig.notes()[1], "Sending Photos/a.txt");
    EXPECT_EQ(rig.notes()[2], "Looking at the service");
    const SyncStatus& last = rig.statuses.back();
    ASSERT_TRUE(last.report);
    // Worked merge: main sent 1, Photos sent 2, so 3; Photos' odd name gets the "Photos/" prefix;
    // Work's failure becomes a problem listed under the pair's name, and that problem is the
    // Attention note.
    EXPECT_EQ(last.report->sent, 3u);
    EXPECT_EQ(last.report->odd, (PathReasons{{"Photos/CON", "a name Windows cannot use"}}));
    EXPECT_EQ(last.report->problems, (PathReasons{{"Work", error_text(SyncError::server(500, "boom"))}}));
    EXPECT_EQ(last.state, S::Attention);
    EXPECT_EQ(last.note, "Work: " + error_text(SyncError::server(500, "boom")));
}

TEST(RunnerLoop, APairOfflineEndsTheCycle) {
    // A network failure in Photos stops the cycle before Work, publishes Offline without a report,
    // and starts the 5 s backoff.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos"), rig.pair_of("bbbbbbbbbbbb", "Work")};
    rig.log.outcomes["Photos"].push_back(fail(SyncError::network("reset by peer")));
    rig.run();
    EXPECT_EQ(rig.log.count("pass Work"), 0);
    EXPECT_EQ(rig.states().back(), S::Offline);
    EXPECT_FALSE(rig.statuses.back().report);
    EXPECT_EQ(rig.timeouts(), (Waits{5s}));
}

TEST(RunnerLoop, APairThatCannotOpenIsAProblemInEveryCycle) {
    // The opening failure is retried each cycle and reported as a problem each time, so both
    // cycles end in Attention with the 60 s wait.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos")};
    rig.unopenable.insert("Photos");
    rig.steps = {timeout()};
    rig.run();
    const PathReasons expected{{"Photos", "dravik sync is already running for this folder."}};
    ASSERT_EQ(rig.states(), (std::vector<S>{S::Syncing, S::Attention, S::Syncing, S::Attention}));
    EXPECT_EQ(rig.statuses[1].report->problems, expected);
    EXPECT_EQ(rig.statuses[3].report->problems, expected);
    EXPECT_EQ(rig.statuses[3].note, "Photos: dravik sync is already running for this folder.");
    EXPECT_EQ(rig.timeouts(), (Waits{60s, 60s}));
}

TEST(RunnerLoop, PairsOpenAndCloseAsTheSettingsChange) {
    // The listener edits the settings after each UpToDate, so each change is seen at the next
    // settings load.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos")};
    int cycle = 0;
    rig.on_status = [&](const SyncStatus& status) {
        if (status.state != S::UpToDate) return;
        ++cycle;
        if (cycle == 1) rig.settings.folders.push_back(rig.pair_of("bbbbbbbbbbbb", "Work"));
        if (cycle == 2) rig.settings.folders.erase(rig.settings.folders.begin());
        if (cycle == 3) {
            // Only the direction changed: the folder stays open; a trailing
            // separator makes no difference.
            rig.settings.folders[0].backup = true;
            rig.settings.folders[0].local += "/";
        }
        if (cycle == 4) rig.settings.folders[0].there = "Work2";
    };
    rig.steps = {timeout(), timeout(), timeout(), timeout()};
    rig.run();
    // Forget events are dropped so the check covers only opens, passes and closes.
    std::erase_if(rig.log.events, [](const std::string& event) { return event.starts_with("forget"); });
    // Cycle 2 opens Work; cycle 3 closes Photos; cycle 4 keeps Work (backup and the trailing
    // separator change nothing); cycle 5 closes Work and opens Work2, because `there` changed.
    EXPECT_EQ(rig.log.events, (std::vector<std::string>{"open Photos", "pass main", "pass Photos",              //
                                                        "open Work", "pass main", "pass Photos", "pass Work",   //
                                                        "close Photos", "pass main", "pass Work",               //
                                                        "pass main", "pass Work",                               //
                                                        "close Work", "open Work2", "pass main", "pass Work2",  //
                                                        "close Work2", "close main"}));
}

TEST(RunnerLoop, UnreadableSettingsFallBackOnTheMainFolderCopy) {
    // The settings file cannot be read at start, so the runner falls back on the main folder's own
    // config, which says manual, and publishes Waiting.
    LoopRig rig;
    rig.settings.when.mode = "manual";  // the main folder's copy says manual
    rig.settings_readable = false;
    rig.on_status = [&](const SyncStatus& status) {
        if (status.state != S::Waiting) return;
        rig.settings_readable = true;  // and the file, readable again, says now
        rig.settings.when.mode = "now";
    };
    rig.steps = {timeout()};
    rig.run();
    EXPECT_EQ(rig.states(), (std::vector<S>{S::Waiting, S::Syncing, S::UpToDate}));
}

TEST(RunnerLoop, EveryHourEachFolderForgetsItsCursor) {
    // Worked times: passes run at 0, 1800 and 3599 s; the Wake at 3600 s is the first time an hour
    // has passed, so every folder forgets its cursor before that pass; the next forget is at 7200
    // s.
    LoopRig rig;
    rig.settings.folders = {rig.pair_of("aaaaaaaaaaaa", "Photos")};
    rig.steps = {code(RunnerCommand::Wake, 1800s), code(RunnerCommand::Wake, 1799s), code(RunnerCommand::Wake, 1s),
                 code(RunnerCommand::Wake, 1800s), code(RunnerCommand::Wake, 1800s)};
    rig.run();
    std::vector<std::string> forgets;
    for (const auto& event : rig.log.events) {
        if (event.starts_with("forget")) forgets.push_back(event);
    }
    EXPECT_EQ(forgets, (std::vector<std::string>{"forget main", "forget Photos", "forget main", "forget Photos"}));
    // The first relist comes after the third wait (3600 s), not before.
    auto first = std::find(rig.log.events.begin(), rig.log.events.end(), "forget main") - rig.log.events.begin();
    EXPECT_EQ(std::count(rig.log.events.begin(), rig.log.events.begin() + first, std::string("pass main")), 3);
}

TEST(SamePath, ComparesNameByName) {
    // Names are compared one by one: repeated or trailing separators do not count, but a longer
    // name, a missing name, a relative path or a different letter case is a different path.
    EXPECT_TRUE(same_path("/a/b", "/a/b/"));
    EXPECT_TRUE(same_path("/a//b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/bc"));
    EXPECT_FALSE(same_path("/a/b", "/a"));
    EXPECT_FALSE(same_path("a/b", "/a/b"));
    EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

TEST(PairStillConfigured, Table) {
    // Only this config has a pair; Config{} at the end has none, so it can never be found in any
    // list.
    Config pair_config;
    pair_config.pair = Pair{"aaaaaaaaaaaa", "/x/Photos", "Photos", false};
    // Same id, local folder (apart from a trailing separator) and `there`; only the backup flag
    // differs, and that still counts as configured.
    const std::vector<Pair> same{{"aaaaaaaaaaaa", "/x/Photos/", "Photos", true}};
    const std::vector<Pair> other_id{{"bbbbbbbbbbbb", "/x/Photos", "Photos", false}};
    const std::vector<Pair> other_local{{"aaaaaaaaaaaa", "/x/Pics", "Photos", false}};
    const std::vector<Pair> other_there{{"aaaaaaaaaaaa", "/x/Photos", "Pics", false}};
    EXPECT_TRUE(pair_still_configured(same, pair_config));
    EXPECT_FALSE(pair_still_configured(other_id, pair_config));
    EXPECT_FALSE(pair_still_configured(other_local, pair_config));
    EXPECT_FALSE(pair_still_configured(other_there, pair_config));
    EXPECT_FALSE(pair_still_configured({}, pair_config));
    EXPECT_FALSE(pair_still_configured(same, Config{}));
}

}  // namespace
}  // namespace dravik
