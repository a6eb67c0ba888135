/*
 * Checks how the engine keeps its mirror of the service's file list in engine.db. A first
 * refresh_mirror pages through a full listing, later ones follow the change feed from the stored
 * cursor, and a reset or an absent cursor falls back to a listing. Each test starts the StandIn in
 * SetUp, fills or scripts it, and opens an Engine through EngineFixture. It then compares
 * mirror_of with service_of, along with the stored cursor and the request counts per endpoint.
 * Failed or unreadable answers must leave rows and cursor as they were. The last tests cover
 * refresh_service_side: registering the computer's folder and reading account information.
 */
#include "engine/mirror.hpp"
#include "dravik/local/names.hpp"

#include <gtest/gtest.h>

#include "dravik/base/notices.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dravik/engine/apply.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik {
namespace {

using test::Endpoint;
using test::EngineFixture;
using test::StandIn;

// The mirror as (path -> id, size, sha) for comparing with the service.
std::map<std::string, std::tuple<std::string, std::int64_t, std::string>> mirror_of(Engine& engine) {
    // Keyed by path; a row without a sha gets an empty string, so the tuple has the same shape as
    // service_of's.
    std::map<std::string, std::tuple<std::string, std::int64_t, std::string>> out;
    const auto rows = remote_all(engine.db).value();
    for (const auto& row : rows) out[row.path] = {row.id, row.size, row.sha.value_or("")};
    return out;
}

// The service's files under `prefix` (empty: all), with the prefix taken off.
std::map<std::string, std::tuple<std::string, std::int64_t, std::string>> service_of(const StandIn& s,
                                                                                     const std::string& prefix = "") {
    // With the prefix "Photos", "Photos/a.jpg" becomes "a.jpg", and "Photoshop/c.psd" is skipped
    // because the match includes the slash.
    std::map<std::string, std::tuple<std::string, std::int64_t, std::string>> out;
    for (const auto& file : s.files(false)) {
        std::string path = file.path;
        if (!prefix.empty()) {
            if (!path.starts_with(prefix + "/")) continue;
            path = path.substr(prefix.size() + 1);
        }
        out[path] = {file.id, static_cast<std::int64_t>(file.size), file.sha};
    }
    return out;
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override { s.start(); }
    StandIn s;
};

TEST_F(MirrorTest, FirstFullListingTakesThreePagesFor12000Files) {
    // The service pages in the order of its ids; "after" is the last id of the page before.
    std::vector<std::string> paths;
    // 12000 files at 5000 per page give three List requests, holding 5000, 5000 and 2000 files.
    for (int i = 0; i < 12000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        paths.push_back(name);
        s.put_file(name, "x" + std::to_string(i), 1'600'000'000.25);
    }
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    // Cleared here so the test can see the full listing set it again.
    engine.refresh_folders = false;
    // The counts start from zero, so only this refresh's requests are recorded.
    s.reset_counts();

    ASSERT_TRUE(refresh_mirror(engine));
    const auto requests = s.recorded(Endpoint::List);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].target.find("after=&limit=5000"), std::string::npos) << requests[0].target;
    EXPECT_NE(requests[1].target.find("after=" + s.file(paths[4999], false)->id + "&limit=5000"), std::string::npos)
        << requests[1].target;
    EXPECT_NE(requests[2].target.find("after=" + s.file(paths[9999], false)->id + "&limit=5000"), std::string::npos)
        << requests[2].target;

    auto rows = remote_all(engine.db).value();
    EXPECT_EQ(rows.size(), 12000u);
    EXPECT_EQ(mirror_of(engine), service_of(s));
    auto one = remote_by_path(engine.db, "f00042.txt").value();
    ASSERT_TRUE(one);
    // The fractional .25 of the listed mtime is kept in the row.
    EXPECT_DOUBLE_EQ(one->mtime, 1'600'000'000.25);
    EXPECT_EQ(get_cursor(engine.db).value(), s.cursor());
    EXPECT_TRUE(engine.refresh_folders);
    EXPECT_EQ(s.requests(Endpoint::Changes), 0u);

    // The next refresh follows the change feed from the stored cursor.
    ASSERT_TRUE(refresh_mirror(engine));
    // The listing is not repeated, and exactly one Changes request is made.
    EXPECT_EQ(s.requests(Endpoint::List), 3u);
    EXPECT_EQ(s.requests(Endpoint::Changes), 1u);
}

TEST_F(MirrorTest, ChangeBatchesWithMoreArriveInOnePass) {
    s.put_file("keep.txt", "keep");
    s.put_file("edit.txt", "old");
    s.put_file("move/from.txt", "moving");
    s.put_file("gone.txt", "bye");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));

    // Pages of two events make the single refresh_mirror call follow "more" across batches.
    s.set_changes_page(2);
    s.put_file("edit.txt", "new content");
    ASSERT_TRUE(s.move_file("move/from.txt", "move/to.txt"));
    ASSERT_TRUE(s.remove_file("gone.txt"));
    s.put_file("new/file.txt", "fresh");
    s.put_file("new/other.txt", "fresh too");
    s.reset_counts();

    ASSERT_TRUE(refresh_mirror(engine));
    EXPECT_EQ(s.requests(Endpoint::Changes), 3u);  // 2 + 2 + 1 events
    EXPECT_EQ(s.requests(Endpoint::List), 0u);
    EXPECT_EQ(mirror_of(engine), service_of(s));
    EXPECT_EQ(get_cursor(engine.db).value(), s.cursor());
    // A move keeps the id: the row moved, it was not made anew.
    EXPECT_EQ(remote_by_path(engine.db, "move/to.txt").value()->id, s.file("move/to.txt")->id);
}

TEST_F(MirrorTest, ABoundOnBatchesLeavesTheRestForTheNextRefreshAskingNoMore) {
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    const std::int64_t start = s.cursor();
    s.set_changes_page(1);
    for (int i = 0; i < 5; ++i) s.put_file("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    // With one event per page and five puts, the refreshes make 2, 2 and 1 requests, and the
    // cursor moves by the same amount each time. The mirror was empty before the puts, so its size
    // equals cursor - start.
    const MirrorBounds two_batches{.change_batches = 2};
    // Each refresh follows two batches and asks for no third one.
    for (const auto& [requests, cursor] :
         std::vector<std::pair<std::size_t, std::int64_t>>{{2, start + 2}, {2, start + 4}, {1, start + 5}}) {
        s.reset_counts();
        ASSERT_TRUE(refresh_mirror(engine, two_batches));
        EXPECT_EQ(s.requests(Endpoint::Changes), requests);
        EXPECT_EQ(get_cursor(engine.db).value(), cursor);
        EXPECT_EQ(mirror_of(engine).size(), static_cast<std::size_t>(cursor - start));
    }
    EXPECT_EQ(mirror_of(engine), service_of(s));
}

TEST_F(MirrorTest, ResetRebuildsTheMirrorFromAFullListing) {
    s.put_file("a.txt", "a");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    s.put_file("b.txt", "b");
    ASSERT_TRUE(s.remove_file("a.txt"));
    // After forget_changes, the change feed answers with a reset, and refresh falls back to one
    // full listing, which also sets refresh_folders again.
    s.forget_changes();
    engine.refresh_folders = false;
    s.reset_counts();

    ASSERT_TRUE(refresh_mirror(engine));
    EXPECT_EQ(s.requests(Endpoint::Changes), 1u);
    EXPECT_EQ(s.requests(Endpoint::List), 1u);
    EXPECT_EQ(mirror_of(engine), service_of(s));
    EXPECT_TRUE(engine.refresh_folders);
}

TEST_F(MirrorTest, ResetBatchEventsAreNotApplied) {
    s.put_file("a.txt", "a");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    // A reset answer carrying a put event: the ghost row must not appear. The cursor ends at the
    // StandIn's cursor rather than the 99 of this answer.
    s.raw_next(Endpoint::Changes, R"({"events":[{"n":99,"kind":"put","id":"ghost","path":"ghost.txt","size":1}],)"
                                  R"("cursor":99,"more":false,"reset":true})");
    ASSERT_TRUE(refresh_mirror(engine));
    EXPECT_EQ(mirror_of(engine), service_of(s));
    EXPECT_EQ(get_cursor(engine.db).value(), s.cursor());
}

TEST_F(MirrorTest, EventsActOnTheRowOfTheirId) {
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    const std::string sha(64, 'a');
    ASSERT_TRUE(remote_upsert(engine.db, RemoteRow{"id-1", "old.txt", 11, 1000.5, sha}));
    ASSERT_TRUE(remote_upsert(engine.db, RemoteRow{"id-2", "doomed.txt", 3, 1000.5, sha}));
    // A put for id-1 with only a path renames that row, keeping its size and mtime and dropping
    // its sha. A move for the unknown id-9 makes a row from the event's fields, and a delete
    // removes id-2. The unknown kind "shrug" is passed over without failing the batch, so id-1
    // keeps the path renamed.txt.
    s.raw_next(Endpoint::Changes,
               R"({"events":[)"
               R"({"n":1,"kind":"put","id":"id-1","path":"renamed.txt"},)"
               R"({"n":2,"kind":"move","id":"id-9","path":"arrived.txt","was":"elsewhere.txt","size":5,"mtime":7.5,)"
               R"("sha":")" +
                   std::string(64, 'b') +
                   R"("},)"
                   R"({"n":3,"kind":"delete","id":"id-2","path":"doomed.txt"},)"
                   R"({"n":4,"kind":"shrug","id":"id-1","path":"x"}],)"
                   R"("cursor":4,"more":false,"reset":false})");
    ASSERT_TRUE(refresh_mirror(engine));

    auto renamed = remote_by_id(engine.db, "id-1").value();
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->path, "renamed.txt");
    EXPECT_EQ(renamed->size, 11);  // kept: the event gave none
    EXPECT_DOUBLE_EQ(renamed->mtime, 1000.5);
    EXPECT_FALSE(renamed->sha);  // dropped: the event gave none
    auto arrived = remote_by_id(engine.db, "id-9").value();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->path, "arrived.txt");
    EXPECT_EQ(arrived->size, 5);
    EXPECT_EQ(arrived->sha, std::string(64, 'b'));
    EXPECT_FALSE(remote_by_id(engine.db, "id-2").value());
    EXPECT_EQ(get_cursor(engine.db).value(), 4);
}

TEST_F(MirrorTest, AFailedBatchLeavesNeitherItsEventsNorItsCursor) {
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    const auto cursor = get_cursor(engine.db).value();
    // The second event has neither id nor path, so the whole batch is refused: the first event's
    // row is not written either, and the cursor stays where it was.
    s.raw_next(Endpoint::Changes, R"({"events":[{"n":1,"kind":"put","id":"a","path":"a.txt"},{"kind":"put"}],)"
                                  R"("cursor":2,"more":false})");
    auto refreshed = refresh_mirror(engine);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(error_text(refreshed.error()), kUnreadableAnswerText);
    EXPECT_TRUE(remote_all(engine.db).value().empty());
    EXPECT_EQ(get_cursor(engine.db).value(), cursor);
}

TEST_F(MirrorTest, AFailedListingChangesNothing) {
    s.put_file("a.txt", "a");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    // Clearing the cursor makes each refresh below start with a full listing.
    ASSERT_TRUE(meta_set(engine.db, "cursor", std::nullopt));
    const auto before = mirror_of(engine);
    // The service's answers that cannot be read say so; what is no object
    // at all is not the service's.
    for (const auto& [body, text] : std::initializer_list<std::pair<const char*, std::string_view>>{
             {R"({"cursor":1,"files":[{"path":"no id"}]})", kUnreadableAnswerText},
             {R"({"cursor":1})", kUnreadableAnswerText},
             {R"({"files":[]})", kUnreadableAnswerText},
             {R"({"cursor":1e400,"files":[]})", kUnreadableAnswerText},
             {R"([1,2])", "the answer did not come from dravik; a network sign-in page, perhaps"}}) {
        s.raw_next(Endpoint::List, body);
        auto refreshed = refresh_mirror(engine);
        ASSERT_FALSE(refreshed) << body;
        EXPECT_EQ(refreshed.error().text, text);
        EXPECT_EQ(mirror_of(engine), before);
        EXPECT_FALSE(get_cursor(engine.db).value());
    }
    // A 404 is an answer of the service, so its kind is Server rather than Network.
    s.fail_next(Endpoint::List, 404);
    auto refreshed = refresh_mirror(engine);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind, ErrorKind::Server);
}

TEST_F(MirrorTest, AServiceThatNeverMovesOnCannotKeepThePassForEver) {
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    const auto cursor = get_cursor(engine.db).value().value();
    s.reset_counts();
    // "more" behind a cursor that did not move on is no answer of the service.
    s.raw_next(Endpoint::Changes, R"({"events":[],"cursor":)" + std::to_string(cursor) + R"(,"more":true})", 200, 5);
    auto followed = refresh_mirror(engine);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().kind, ErrorKind::Network);
    EXPECT_EQ(s.requests(Endpoint::Changes), 1u);
    EXPECT_EQ(get_cursor(engine.db).value().value(), cursor);
    // clear_faults drops whatever is still scripted before the listing part starts.
    s.clear_faults();

    ASSERT_TRUE(meta_set(engine.db, "cursor", std::nullopt));
    // The first listing request gets next "same", and the second asks after "same" and gets it
    // again. That makes two List requests before the pass stops with Network.
    s.raw_next(Endpoint::List, R"({"cursor":1,"files":[],"next":"same"})", 200, 5);
    auto listed = refresh_mirror(engine);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ErrorKind::Network);
    EXPECT_EQ(s.requests(Endpoint::List), 2u);
}

TEST_F(MirrorTest, PairSeesOnlyItsPlaceWithLocalPaths) {
    s.put_file("Photos/a.jpg", "a");
    s.put_file("Photos/2024/b.jpg", "b");
    s.put_file("Photoshop/c.psd", "c");
    s.put_file("Other/d.txt", "d");
    // The pair's place is "Photos", so only a.jpg and 2024/b.jpg are mirrored, under paths without
    // the prefix.
    EngineFixture f(s.key_url(), Pair{"0123456789ab", {}, "Photos", false});
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    EXPECT_EQ(mirror_of(engine), service_of(s, "Photos"));
    EXPECT_EQ(mirror_of(engine).size(), 2u);

    // Moves across the place's border arrive as removals and arrivals.
    ASSERT_TRUE(s.move_file("Photos/a.jpg", "Other/a.jpg"));
    ASSERT_TRUE(s.move_file("Other/d.txt", "Photos/d.txt"));
    s.put_file("Other/e.txt", "e");
    ASSERT_TRUE(refresh_mirror(engine));
    EXPECT_EQ(mirror_of(engine), service_of(s, "Photos"));
    // The file moved into the place is stored under its local path, without "Photos/".
    EXPECT_TRUE(remote_by_path(engine.db, "d.txt").value());
}

TEST_F(MirrorTest, PairInTheComputersFolderRegistersItOnce) {
    const std::string name = device_folder_name("Test Computer");
    EngineFixture f(s.key_url(), Pair{"0123456789ab", {}, name + "/Photos", false});
    Engine& engine = f.open();
    s.fail_next(Endpoint::Computer, 403);
    ASSERT_TRUE(refresh_service_side(engine));  // a refusal is not the pass's end
    EXPECT_FALSE(engine.computer_registered);
    s.fail_next(Endpoint::Computer, 503);  // but a service out of reach is
    auto unreachable = refresh_service_side(engine);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, ErrorKind::Network);
    EXPECT_FALSE(engine.computer_registered);
    ASSERT_TRUE(refresh_service_side(engine));
    EXPECT_TRUE(engine.computer_registered);
    // Once registered, a further call sends no registration, which leaves three Computer requests
    // for four calls.
    ASSERT_TRUE(refresh_service_side(engine));
    EXPECT_EQ(s.requests(Endpoint::Computer), 3u);
    const auto sent = s.recorded(Endpoint::Computer);
    // The registration body carries the folder name as device_folder_name returns it.
    EXPECT_EQ(sent.back().body, R"({"name":")" + name + R"("})");
    auto computers = s.computers();
    EXPECT_NE(std::find(computers.begin(), computers.end(), name), computers.end());
    EXPECT_EQ(s.requests(Endpoint::Info), 0u);
}

// A network's sign-in page answers the registration with 200 and HTML: that
// is not the service, so the pass ends offline and the next one asks again.
TEST_F(MirrorTest, RegistrationAnsweredWithAPageIsAskedAgainNextPass) {
    const std::string name = device_folder_name("Test Computer");
    EngineFixture f(s.key_url(), Pair{"0123456789ab", {}, name + "/Photos", false});
    Engine& engine = f.open();
    test::FakeTrash trash(f.scratch() / "system-trash");
    f.write("a.txt", "from the pair");
    s.html_next(Endpoint::Computer);
    // The pass cannot go on while the registration is unanswered, so a.txt is not uploaded.
    auto first = sync_pass(engine, [](std::string_view) {}, trash);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Network);
    EXPECT_EQ(error_text(first.error()), error_text(not_from_server_error()));
    EXPECT_FALSE(engine.computer_registered);
    EXPECT_FALSE(s.file(name + "/Photos/a.txt"));

    // The next pass asks again, registers, and sends the one waiting file.
    auto second = sync_pass(engine, [](std::string_view) {}, trash);
    ASSERT_TRUE(second) << error_text(second.error());
    EXPECT_TRUE(engine.computer_registered);
    EXPECT_EQ(s.requests(Endpoint::Computer), 2u);
    EXPECT_EQ(second->sent, 1u);
    auto computers = s.computers();
    EXPECT_NE(std::find(computers.begin(), computers.end(), name), computers.end());
}

TEST_F(MirrorTest, PairOutsideTheComputersFolderAsksNothing) {
    EngineFixture f(s.key_url(), Pair{"0123456789ab", {}, "Photos", false});
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_service_side(engine));
    // A place outside the computer's folder counts as registered without any Computer request.
    EXPECT_TRUE(engine.computer_registered);
    EXPECT_EQ(s.requests(Endpoint::Computer), 0u);
}

TEST_F(MirrorTest, AccountInformationFillsTheComputers) {
    s.add_computer("Desk");
    s.add_computer("Laptop");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_service_side(engine));
    EXPECT_EQ(engine.config.computers, s.computers());
    EXPECT_EQ(meta_get(engine.db, "computers").value(), R"(["Desk","Laptop"])");

    // A negative cursor is accepted, while the non-string entries 7 and null are dropped from
    // computers.
    s.raw_next(Endpoint::Info, R"({"cursor":-3,"computers":["Desk",7,null]})");
    ASSERT_TRUE(refresh_service_side(engine));
    EXPECT_EQ(engine.config.computers, std::vector<std::string>{"Desk"});

    // A missing computers list empties both the config and the stored value, which becomes "[]".
    s.raw_next(Endpoint::Info, R"({"cursor":5})");
    ASSERT_TRUE(refresh_service_side(engine));
    EXPECT_TRUE(engine.config.computers.empty());
    EXPECT_EQ(meta_get(engine.db, "computers").value(), "[]");

    for (const char* body :
         {R"({"cursor":"5"})", R"({"computers":[]})", R"({"cursor":1.5})", R"({"cursor":18446744073709551615})"}) {
        s.raw_next(Endpoint::Info, body);
        auto refreshed = refresh_service_side(engine);
        ASSERT_FALSE(refreshed) << body;
        EXPECT_EQ(error_text(refreshed.error()), kUnreadableAnswerText);
    }
}

}  // namespace
}  // namespace dravik
