// The first run against the stand-in service: sign-in through the browser,
// the first look, start and real passes, a pair, sign-out and back; and the
// daily update check.
#include "command_harness.hpp"

#include "dravik/local/names.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik::test {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds or 30 s pass.
bool eventually(const std::function<bool()>& done) {
    // 600 tries of 50 ms make the 30 s; the last check after the loop still counts a condition
    // that turned true during the final sleep.
    for (int tries = 0; tries < 600; ++tries) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Fixture with a running service and a real runner; opener.browser_ points at the service, so the
// browser step of sign_in is answered by it.
class SignInFlow : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        harness.opener.browser_ = &service;
        harness.use_real_runner();
    }
    // shell_stop stops any runner a test started, so none outlives its harness.
    void TearDown() override { harness.shell_stop(); }
    StandIn service;
    CommandHarness harness;
};

TEST_F(SignInFlow, SignInBeforeSetUpShowsNothingAndStartsNothing) {
    // Before set-up, sign_in refuses with the set-up hint, shows no window and starts no runner.
    const auto answer = harness.call("sign_in");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "This app is not set up yet. Run: dravik-sync setup --folder <path>");
    EXPECT_EQ(harness.window.shown, 0);
    EXPECT_FALSE(harness.app.shared->control.get().has_value());
}

TEST_F(SignInFlow, FirstRunFromSignInToRealPasses) {
    harness.set_up(service.service_url(), service.account_url());
    // Written an hour ago: files that just changed wait for the next pass.
    const auto hour_ago = fs::file_time_type::clock::now() - 1h;
    for (const auto& [name, content] :
         {std::pair{"same.txt", "same"}, {"mine.txt", "only here"}, {"both.txt", "here"}}) {
        std::ofstream(harness.root() / name) << content;
        fs::last_write_time(harness.root() / name, hour_ago);
    }
    // With the local files above, the first look should find one file to send (mine), one to fetch
    // (theirs), one the same and one differing on both sides.
    service.put_file("same.txt", "same");
    service.put_file("theirs.txt", "only there");
    service.put_file("both.txt", "there, longer");

    ASSERT_EQ(harness.call("view").value()["signed_in"], false);
    const auto signed_in = harness.call("sign_in");
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_TRUE(fs::exists(harness.state_dir() / "tokens.json"));
    EXPECT_GE(harness.window.shown, 1);
    // The first run: nothing was started, so no runner.
    EXPECT_FALSE(harness.app.shared->control.get().has_value());
    EXPECT_EQ(harness.call("view").value()["signed_in"], true);

    const auto counts = harness.call("first_plan");
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, json::parse(R"({"send":1,"fetch":1,"same":1,"both":1,"odd":[]})"));
    // The first look changed nothing on either side.
    EXPECT_FALSE(fs::exists(harness.root() / "theirs.txt"));
    EXPECT_EQ(test::read_bytes(harness.root() / "both.txt"), "here");
    EXPECT_FALSE(service.file("mine.txt").has_value());
    {
        auto db = open_state_db(harness.state_dir());
        ASSERT_TRUE(db.has_value());
        // No base entries exist, so the first look recorded nothing of either side in the state
        // database.
        EXPECT_TRUE(base_all(*db).value().empty());
    }

    // Starting creates the runner, which then does the real passes that copy both ways.
    ASSERT_TRUE(harness.call("start").has_value());
    EXPECT_TRUE(harness.call("view").value()["started"].get<bool>());
    ASSERT_TRUE(
        eventually([&] { return fs::exists(harness.root() / "theirs.txt") && service.file("mine.txt").has_value(); }));
    EXPECT_EQ(test::read_bytes(harness.root() / "theirs.txt"), "only there");
    ASSERT_TRUE(eventually([&] {
        const auto status = harness.app.shared->status.get();
        return status && status->state == SyncState::UpToDate;
    }));
    // The first look while the runner holds the folder.
    const auto busy = harness.call("first_plan");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), "dravik sync is already running for this folder.");

    // A pair added through the page is picked up by the running runner.
    const fs::path pictures = harness.scratch.path() / "Pictures";
    fs::create_directories(pictures);
    std::ofstream(pictures / "p.txt") << "picture";
    fs::last_write_time(pictures / "p.txt", hour_ago);
    // The new pair's file is older than an hour, so the running runner uploads it on its next
    // pass.
    ASSERT_TRUE(
        harness.call("add_folder", {{"local", pictures.string()}, {"there", "Pics"}, {"backup", false}}).has_value());
    ASSERT_TRUE(eventually([&] { return service.file("Pics/p.txt").has_value(); }));

    // Sign out: the runner stops and the tokens are gone.
    ASSERT_TRUE(harness.call("sign_out").has_value());
    EXPECT_FALSE(fs::exists(harness.state_dir() / "tokens.json"));
    EXPECT_FALSE(harness.app.shared->control.get().has_value());
    EXPECT_EQ(harness.app.shared->status.get()->state, SyncState::SignedOut);
    EXPECT_EQ(harness.call("view").value()["signed_in"], false);
    // Twice is harmless.
    ASSERT_TRUE(harness.call("sign_out").has_value());
    // The person chose it: no notification asks them to sign in again.
    const auto told = harness.notifier.bodies();
    // Zero notifications with that text are expected; only the shared alert value records the
    // sign-out.
    EXPECT_EQ(std::count(told.begin(), told.end(), "This computer is signed out of dravik. Sign in again."), 0);
    EXPECT_EQ(harness.app.shared->alert.get(), "a_out");

    // Signing in again starts syncing at once, since it was started before.
    service.put_file("later.txt", "after the sign-in");
    // This sign-in finds the folder was started before and gives a runner at once.
    ASSERT_TRUE(harness.call("sign_in").has_value());
    EXPECT_TRUE(harness.app.shared->control.get().has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(harness.root() / "later.txt"); }));
}

TEST_F(SignInFlow, SignOutThatCannotRemoveTheTokensSaysSo) {
    harness.set_up(service.service_url(), service.account_url());
    // A folder in the token file's place cannot be unlinked.
    fs::create_directories(harness.state_dir() / "tokens.json" / "x");
    const auto answer = harness.call("sign_out");
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    // The failed sign-out does not set the status to signed out.
    EXPECT_FALSE(harness.app.shared->status.get().has_value());
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        // The extra slashes on the account address must not stop the version request from reaching
        // the service.
        harness.set_up(service.service_url(), service.account_url() + "//");
    }
    StandIn service;
    CommandHarness harness;
};

TEST_F(UpdateCheck, TellsThePageOnlyWhenTheValueChanges) {
    const std::string own_commit = harness.commands.services.commit;
    service.set_version("2026-12-01T10:00:01Z", "fedcba9876543210fedcba9876543210fedcba98");
    // check_for_update answers true only when the shared update value changed, and each change
    // emits one "update" event to the window.
    EXPECT_TRUE(shell::check_for_update(harness.commands));
    EXPECT_EQ(harness.app.shared->update.get(), std::optional<std::string>("2026-12-01T10:00:01Z"));
    EXPECT_FALSE(shell::check_for_update(harness.commands));  // the next day: the same
    // An empty commit is no update, so the value falls back to none and a null event is emitted.
    service.set_version("2026-12-02T00:00:00Z", "");
    EXPECT_TRUE(shell::check_for_update(harness.commands));
    EXPECT_EQ(harness.app.shared->update.get(), std::nullopt);
    const auto events = harness.window.emitted("update");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, json("2026-12-01T10:00:01Z"));
    EXPECT_EQ(events[1].second, nullptr);
    // A broken manifest changes nothing.
    harness.app.shared->update.set("x");
    // "built" is a number here, not a string, so the manifest is refused.
    service.raw_next(Endpoint::Version, R"({"built":5,"commit":"abc"})");
    EXPECT_FALSE(shell::check_for_update(harness.commands));
    service.fail_next(Endpoint::Version, 500);
    EXPECT_FALSE(shell::check_for_update(harness.commands));
    EXPECT_EQ(harness.app.shared->update.get(), std::optional<std::string>("x"));
    (void)own_commit;
}

// Before set-up there are no settings: the check asks the account site a new
// settings file would name (DRAVIK_ACCOUNT when set), never the built-in one,
// and with the HTTP client's own default agent rather than the service client's.
TEST(UpdateCheckSite, WithoutSettingsTheOverriddenSiteIsAskedWithTheDefaultAgent) {
    StandIn service;
    service.start();
    CommandHarness harness;
    // If this site were asked, the check would fail; the true answer proves DRAVIK_ACCOUNT was
    // used instead.
    harness.app.services.account_site = "http://127.0.0.1:9";  // nobody answers there
    harness.env["DRAVIK_ACCOUNT"] = service.account_url() + "/";
    service.set_version("2026-12-01T10:00:01Z", "fedcba9876543210fedcba9876543210fedcba98");
    EXPECT_TRUE(shell::check_for_update(harness.commands));
    EXPECT_EQ(harness.app.shared->update.get(), std::optional<std::string>("2026-12-01T10:00:01Z"));
    const auto sent = service.recorded(Endpoint::Version);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].user_agent, "");
    EXPECT_EQ(sent[0].authorization, "");
}

// newer_build compares the built times as strings and treats a manifest commit that begins the own
// commit as the own build. Traced: "0123456" and the full own commit give none; own + "0" is a
// different build and is newer; an equal time gives none; "9", built + "x" and a later second sort
// after built, while "2026" sorts before it; an empty commit gives none.
TEST(UpdateRule, OwnBuildsAndOlderBuildsAreNoUpdate) {
    const std::string own = "0123456789abcdef0123456789abcdef01234567";
    const std::string built = "2026-12-01T10:00:00Z";
    using M = shell::UpdateManifest;
    EXPECT_EQ(shell::newer_build(M{"2027-01-01T00:00:00Z", "0123456"}, own, built), std::nullopt);
    EXPECT_EQ(shell::newer_build(M{"2027-01-01T00:00:00Z", own}, own, built), std::nullopt);
    EXPECT_EQ(shell::newer_build(M{"2027-01-01T00:00:00Z", own + "0"}, own, built),
              std::optional<std::string>("2027-01-01T00:00:00Z"));
    EXPECT_EQ(shell::newer_build(M{built, "ffff"}, own, built), std::nullopt);
    EXPECT_EQ(shell::newer_build(M{"2026-12-01T10:00:01Z", "ffff"}, own, built),
              std::optional<std::string>("2026-12-01T10:00:01Z"));
    EXPECT_EQ(shell::newer_build(M{"9", "ffff"}, own, built), std::optional<std::string>("9"));
    EXPECT_EQ(shell::newer_build(M{built + "x", "ffff"}, own, built), std::optional<std::string>(built + "x"));
    EXPECT_EQ(shell::newer_build(M{"2026", "ffff"}, own, built), std::nullopt);
    EXPECT_EQ(shell::newer_build(M{"2027", ""}, own, built), std::nullopt);
    // A manifest must be a JSON object with string "built" and "commit" fields; extra fields are
    // allowed.
    EXPECT_FALSE(shell::read_update_manifest(R"({"commit":"a"})").has_value());
    EXPECT_FALSE(shell::read_update_manifest(R"(["built","commit"])").has_value());
    EXPECT_FALSE(shell::read_update_manifest("not json").has_value());
    EXPECT_TRUE(shell::read_update_manifest(R"({"built":"b","commit":"c","other":1})").has_value());
}

}  // namespace
}  // namespace dravik::test

namespace dravik::test {
namespace {

TEST(FirstPlanCounts, CountsTheKindsTheFirstLookShowsInTheirOrder) {
    SyncPlan plan;
    const std::vector<ActionKind> kinds = {ActionKind::Send,        ActionKind::Send,       ActionKind::Fetch,
                                           ActionKind::AdoptRemote, ActionKind::AdoptLocal, ActionKind::KeepBoth,
                                           ActionKind::RemoveThere, ActionKind::RemoveHere, ActionKind::MoveHere,
                                           ActionKind::MoveThere,   ActionKind::Forget,     ActionKind::KeepOnlineOnly};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        plan.actions.push_back(make_action("p" + std::to_string(i), kinds[i], "", nullptr, std::nullopt));
    }
    plan.same = 3;
    plan.held = {"h"};
    plan.odd = {{"bad:name", "the name is not allowed"}};
    EXPECT_EQ(shell::first_plan_counts(plan).dump(),
              R"({"send":2,"fetch":1,"same":5,"both":1,"odd":[["bad:name","the name is not allowed"]]})");
}

}  // namespace
}  // namespace dravik::test
