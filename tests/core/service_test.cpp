/*
 * Tests the service client. It covers turning service paths into paths inside a pair's place,
 * reading file rows, listing pages and change feeds from JSON, the folder list, and the bodies of
 * the move, mkdir and delete requests. Most tests run against a local scripted HTTP server set up
 * by the ServiceTest fixture. Its change and folder routes answer with the status and body last
 * given to answer_with, and its POST routes record each path and body. A mutex guards that shared
 * state, because the handlers run on the server's threads while the test body changes it.
 */
#include "dravik/service/service.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/service/json_answer.hpp"

#include <gtest/gtest.h>

#include "dravik_test/scripted_server.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

using nlohmann::json;
using test::ScratchFolder;
using test::ScriptedServer;

// A well-formed 64-digit lowercase hex hash, used wherever a valid hash must be kept.
const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A service whose change feed and folder list answer what the test sets.
class ServiceTest : public ::testing::Test {
protected:
    // All routes are registered before the server starts. Tokens are saved into the state folder
    // that every client from client_for points at.
    void SetUp() override {
        server.http().Get("/sync/changes", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // The cursor and wait parameters are joined by a bar, so one string comparison checks
            // both.
            last_query = req.get_param_value("cursor") + "|" + req.get_param_value("wait");
            res.status = status;
            res.set_content(answer, "application/json");
        });
        server.http().Get("/sync/folders", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(answer, "application/json");
        });
        // Each POST is logged as its path and body and answered with an empty object, which is
        // enough for the calls to succeed.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            posted.push_back(req.path + " " + req.body);
            res.set_content("{}", "application/json");
        };
        server.http().Post("/sync/move", record);
        server.http().Post("/sync/mkdir", record);
        server.http().Post("/sync/delete", record);
        server.start();
        EXPECT_TRUE(save_tokens({"c", "a", "r"}, state.path()));
    }

    // With a remote place, the client belongs to a pair and paths are translated. Without one,
    // paths pass through unchanged. value() throws if the client cannot be made, which fails the
    // test at once.
    ApiClient client_for(std::optional<std::string> there) {
        Config config;
        config.server = server.url();
        config.state_dir = state.path();
        if (there) config.pair = Pair{"0123456789ab", "/tmp/p", *there, false};
        return make_api_client(config).value();
    }

    // Taken under the lock because a handler thread may be reading status and answer at the same
    // moment.
    void answer_with(int new_status, std::string body) {
        std::lock_guard lock(mutex);
        status = new_status;
        answer = std::move(body);
    }

    ScratchFolder state;
    ScriptedServer server;
    std::mutex mutex;
    int status = 200;
    std::string answer;
    std::string last_query;
    std::vector<std::string> posted;
};

// Only paths strictly below "Work/" translate. The place itself, a trailing slash with nothing
// after it, and the lookalike "Workshop" give nothing. An empty place passes every path through,
// the empty path included.
TEST(PairPaths, TranslateOnlyWhatLiesInsideThePlace) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Work/a/b.txt", "a/b.txt"},  {"Work", std::nullopt},    {"Work/", std::nullopt},
        {"Workshop/x", std::nullopt}, {"Other/x", std::nullopt}, {"Work/x", "x"},
    };
    for (const auto& [service_path, local] : cases)
        EXPECT_EQ(local_path_of("Work", service_path), local) << service_path;
    EXPECT_EQ(local_path_of("", "any/thing"), "any/thing");
    EXPECT_EQ(local_path_of("", ""), "");
}

// id and path must be strings, or no row comes back. A path passed in replaces the one in the
// JSON. size must be a non-negative integer and mtime any number, otherwise each reads as 0. A
// hash is kept only when it is 64 lowercase hex digits. Unknown members such as "x" are ignored.
TEST(RemoteRowFromJson, ReadsLenientlyButKeepsOnlyValidHashes) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> path;
        std::optional<RemoteRow> row;
    };
    const Case cases[] = {
        {"full",
         R"({"id":"i","path":"a/b","size":3,"mtime":1.5,"sha":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","x":1})",
         std::nullopt, RemoteRow{"i", "a/b", 3, 1.5, kSha}},
        {"given path wins", R"({"id":"i","path":"elsewhere"})", "here", RemoteRow{"i", "here", 0, 0, std::nullopt}},
        {"integer mtime", R"({"id":"i","path":"p","mtime":7})", std::nullopt,
         RemoteRow{"i", "p", 0, 7.0, std::nullopt}},
        {"negative size", R"({"id":"i","path":"p","size":-3})", std::nullopt, RemoteRow{"i", "p", 0, 0, std::nullopt}},
        {"fraction size", R"({"id":"i","path":"p","size":2.5})", std::nullopt, RemoteRow{"i", "p", 0, 0, std::nullopt}},
        {"empty sha", R"({"id":"i","path":"p","sha":""})", std::nullopt, RemoteRow{"i", "p", 0, 0, std::nullopt}},
        {"upper-case sha",
         R"({"id":"i","path":"p","sha":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})",
         std::nullopt, RemoteRow{"i", "p", 0, 0, std::nullopt}},
        {"sha with a path in it", R"({"id":"i","path":"p","sha":"../../etc/passwd"})", std::nullopt,
         RemoteRow{"i", "p", 0, 0, std::nullopt}},
        {"no id", R"({"path":"p"})", std::nullopt, std::nullopt},
        {"numeric id", R"({"id":5,"path":"p"})", std::nullopt, std::nullopt},
        {"no path", R"({"id":"i"})", std::nullopt, std::nullopt},
        {"not an object", R"(["i","p"])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_row_from_json(json::parse(c.text), c.path), c.row) << c.name;
}

// A listing page read straight into rows gives what reading it as a JSON value
// gives (each entry as `remote_row_from_json` reads it, "cursor" and "next"),
// and declines every page of another shape, which the caller then reads as a
// JSON value to tell what is wrong.
TEST(ListingPage, ReadStraightIntoRowsAsAJsonValueReadsItOrDeclined) {
    // Quoted so it can be spliced into the raw JSON texts below.
    const std::string sha = std::string("\"") + kSha + "\"";
    struct Case {
        const char* name;
        std::string text;
        bool plain;  // read straight into rows
    };
    // Accepted pages show that member order does not matter, unknown members are skipped, the last
    // duplicate wins, members of the wrong kind are tolerated, and so is a cursor past the signed
    // range. Declined pages are not JSON, have trailing text, are not an object, lack a "files"
    // array or repeat it, hold a bad entry, or hold a number beyond double's range.
    const Case cases[] = {
        {"the service's shape",
         R"({"cursor":5,"files":[{"id":"i1","path":"a/b","size":3,"mtime":1.5,"sha":)" + sha +
             R"(},{"id":"i2","path":"c","size":0,"mtime":2,"sha":null}],"next":"c"})",
         true},
        {"members in any order, others passed over",
         R"({"x":{"a":[1,{"b":[2]}]},"next":null,"files":[{"sha":)" + sha +
             R"(,"x":[[],{}],"mtime":-1,"path":"é/\u00e9","id":"i","y":{"id":"not this"}}],"cursor":-7,"z":[]})",
         true},
        {"the last of a name counts", R"({"cursor":1,"cursor":2,"files":[{"id":"a","path":"p","id":"b"}]})", true},
        {"members of other kinds",
         R"({"cursor":"1","next":5,"files":[{"id":"i","path":"p","size":-3,"mtime":"1",)"
         R"("sha":{"x":1}},{"id":"j","path":"q","size":2.5,"mtime":true,"sha":""}]})",
         true},
        {"a cursor beyond a signed number", R"({"cursor":9223372036854775808,"files":[]})", true},
        {"no files yet", R"({"files":[]})", true},
        {"white space", " {\n \"files\" : [ { \"id\" : \"i\" , \"path\" : \"p\" } ] } \n", true},
        {"no JSON", "<html>sign in</html>", false},
        {"empty", "", false},
        {"cut short", R"({"cursor":1,"files":[{"id":"x","pa)", false},
        {"more after the object", R"({"files":[]} {})", false},
        {"an array", R"([{"files":[]}])", false},
        {"no files", R"({"cursor":1})", false},
        {"files not an array", R"({"files":{"id":"i","path":"p"}})", false},
        {"files a text", R"({"files":"none"})", false},
        {"files twice", R"({"files":[{"id":"i","path":"p"}],"files":[]})", false},
        {"an entry that is no object", R"({"files":[{"id":"i","path":"p"},"j"]})", false},
        {"an entry that is an array", R"({"files":[["i","p"]]})", false},
        {"an entry without an id", R"({"files":[{"path":"p"}]})", false},
        {"an entry whose id is an object", R"({"files":[{"id":{"v":"i"},"path":"p"}]})", false},
        {"an entry without a path", R"({"files":[{"id":"i"}]})", false},
        {"a number beyond any range", R"({"files":[{"id":"i","path":"p","size":1e400}]})", false},
        {"a cursor beyond any range", R"({"cursor":1e400,"files":[]})", false},
    };
    for (const auto& c : cases) {
        auto page = read_listing_page(c.text);
        ASSERT_EQ(page.has_value(), c.plain) << c.name;
        if (!page) continue;
        const json body = json::parse(c.text);
        std::vector<RemoteRow> rows;
        // value() throws if an entry is rejected, so an accepted page also proves that every entry
        // reads as a row.
        for (const json& entry : body.at("files")) rows.push_back(remote_row_from_json(entry).value());
        EXPECT_EQ(page->rows, rows) << c.name;
        // Comparing with the helpers, instead of with fixed numbers, makes a cursor or next of the
        // wrong kind agree with whatever the JSON reading yields.
        EXPECT_EQ(page->cursor, value_as_int64(json_member(body, "cursor"))) << c.name;
        EXPECT_EQ(page->next, value_as_string(json_member(body, "next"))) << c.name;
    }
    // What those readings are, for the pages that show the rules.
    auto plain = read_listing_page(cases[0].text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rows, (std::vector<RemoteRow>{{"i1", "a/b", 3, 1.5, kSha}, {"i2", "c", 0, 2.0, std::nullopt}}));
    EXPECT_EQ(plain->cursor, 5);
    EXPECT_EQ(plain->next, "c");
    auto last = read_listing_page(cases[2].text);
    ASSERT_TRUE(last);
    // The second "cursor" and the second "id" are the ones kept.
    EXPECT_EQ(last->cursor, 2);
    EXPECT_EQ(last->rows, (std::vector<RemoteRow>{{"b", "p", 0, 0, std::nullopt}}));
}

TEST_F(ServiceTest, ChangeBatchForAPairTranslatesDropsAndTurnsDepartedFilesIntoRemovals) {
    ApiClient client = client_for("Work");
    // Events outside "Work" are dropped, and the rest lose the "Work/" prefix. A move out of the
    // place becomes a "delete" with an empty path that keeps the old local path "a", size 4, mtime
    // 9.5 and the hash. A move in keeps kind "move" with no old path. A negative size and an empty
    // hash read as absent. A "reset" of 1 is not a boolean, so reset stays false.
    answer_with(200, R"({"cursor":42,"more":true,"reset":1,"events":[
        {"n":1,"kind":"put","id":"p1","path":"Other/x","size":1},
        {"n":2,"kind":"move","id":"m1","path":"Other/a","was":"Work/a","size":4,"mtime":9.5,"sha":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"n":3,"kind":"move","id":"m2","path":"Work/a","was":"Other/a"},
        {"n":4,"kind":"put","id":"p2","path":"Work/d/e.txt","size":-3,"sha":"","mtime":12},
        {"n":5,"kind":"delete","id":"d1","path":"Work/gone","extra":[1,2]}
    ]})");
    auto batch = get_changes(client, -1, 0);
    ASSERT_TRUE(batch) << error_text(batch.error());
    // get_changes sends its cursor and wait as given, even a cursor of -1.
    EXPECT_EQ(last_query, "-1|0");
    EXPECT_EQ(batch->cursor, 42);
    EXPECT_TRUE(batch->more);
    EXPECT_FALSE(batch->reset);
    const std::vector<ChangeEvent> expected = {
        {4u, 9.5, "delete", "m1", "", "a", kSha, 2},
        {std::nullopt, std::nullopt, "move", "m2", "a", std::nullopt, std::nullopt, 3},
        {std::nullopt, 12.0, "put", "p2", "d/e.txt", std::nullopt, std::nullopt, 4},
        {std::nullopt, std::nullopt, "delete", "d1", "gone", std::nullopt, std::nullopt, 5},
    };
    EXPECT_EQ(batch->events, expected);
}

TEST_F(ServiceTest, ChangeFeedAnswerOfTheWrongShapeIsRefusedAsAWhole) {
    ApiClient client = client_for(std::nullopt);
    const std::string stranger = "the answer did not come from dravik; a network sign-in page, perhaps";
    // The service's own answer that cannot be read says so; what is no
    // answer of the service's at all is a connection problem.
    struct Case {
        const char* name;
        const char* body;
        bool services = true;
    };
    // Any single flaw refuses the whole batch: a cursor that is not an integer within 64 signed
    // bits, missing or non-list events, one event without an id, an n that is fractional or out of
    // range, or an event that is not an object. Those rows come back as the unreadable-answer
    // message. An answer that is not a JSON object counts as a network problem.
    const Case cases[] = {
        {"cursor as a fraction", R"({"cursor":5.0,"events":[]})"},
        {"cursor as text", R"({"cursor":"5","events":[]})"},
        {"cursor beyond 64 bits", R"({"cursor":9223372036854775808,"events":[]})"},
        {"cursor beyond any range", R"({"cursor":1e400,"events":[]})"},
        {"no events", R"({"cursor":5})"},
        {"events not a list", R"({"cursor":5,"events":{}})"},
        {"third event lacks id",
         R"({"cursor":5,"events":[{"n":1,"kind":"put","id":"a","path":"a"},{"n":2,"kind":"put","id":"b","path":"b"},{"n":3,"kind":"put","path":"c"}]})"},
        {"event n as a fraction", R"({"cursor":5,"events":[{"n":1.5,"kind":"put","id":"a","path":"a"}]})"},
        {"event n beyond any range", R"({"cursor":5,"events":[{"n":-1e999,"kind":"put","id":"a","path":"a"}]})"},
        {"event not an object", R"({"cursor":5,"events":[7]})"},
        {"html page", "<html>hotel</html>", false},
        {"array", "[]", false},
        {"number beyond any range alone", "1e400", false},
    };
    for (const auto& [name, body, services] : cases) {
        answer_with(200, body);
        auto batch = get_changes(client, 5, 0);
        ASSERT_FALSE(batch) << name;
        if (services) {
            EXPECT_EQ(batch.error().kind, ErrorKind::Message) << name;
            EXPECT_EQ(batch.error().text, kUnreadableAnswerText) << name;
        } else {
            EXPECT_EQ(batch.error().kind, ErrorKind::Network) << name;
            EXPECT_EQ(batch.error().text, stranger) << name;
        }
    }
}

// A number beyond any range costs only the event that holds it: the event
// tells that what the file holds is unknown, and the others are read.
TEST_F(ServiceTest, ChangeEventWithANumberBeyondAnyRangeIsReadWithoutWhatItHolds) {
    ApiClient client = client_for(std::nullopt);
    const std::string sha(64, 'a');
    // Both a size of 1e400 and an mtime of -1E+999 mark their event unreadable and drop its hash
    // and size. The "1e400" inside the second path is only text and changes nothing. The third
    // event is read in full.
    answer_with(200, R"({"cursor":5,"events":[{"n":1,"kind":"put","id":"a","path":"a","size":1e400,"sha":")" + sha +
                         R"("},{"n":2,"kind":"put","id":"b","path":"b \"1e400\"","size":3,"mtime":-1E+999,"sha":")" +
                         sha + R"("},{"n":3,"kind":"put","id":"c","path":"c","size":3,"sha":")" + sha + R"("}]})");
    auto batch = get_changes(client, 5, 0);
    ASSERT_TRUE(batch) << error_text(batch.error());
    ASSERT_EQ(batch->events.size(), 3u);
    EXPECT_TRUE(batch->events[0].unreadable);
    EXPECT_FALSE(batch->events[0].sha);
    EXPECT_FALSE(batch->events[0].size);
    EXPECT_EQ(batch->events[1].path, "b \"1e400\"");
    EXPECT_TRUE(batch->events[1].unreadable);
    EXPECT_FALSE(batch->events[1].sha);
    EXPECT_FALSE(batch->events[2].unreadable);
    EXPECT_EQ(batch->events[2].sha, sha);
    EXPECT_EQ(batch->events[2].size, 3u);
}

TEST_F(ServiceTest, ChangeFeedResetAndRefusal) {
    ApiClient client = client_for(std::nullopt);
    // A negative cursor and an n at the top of the signed 64-bit range are both accepted. "more"
    // reads as false when absent.
    answer_with(
        200, R"({"cursor":-7,"reset":true,"events":[{"n":9223372036854775807,"kind":"put","id":"i","path":"x/y"}]})");
    auto batch = get_changes(client, 0, 50);
    ASSERT_TRUE(batch);
    EXPECT_EQ(last_query, "0|50");
    EXPECT_TRUE(batch->reset);
    EXPECT_FALSE(batch->more);
    EXPECT_EQ(batch->cursor, -7);
    ASSERT_EQ(batch->events.size(), 1u);
    EXPECT_EQ(batch->events[0].path, "x/y");

    // A refusal keeps its HTTP status, and its text comes from the body's "error" member.
    answer_with(410, R"({"error":"cursor too old"})");
    auto refused = get_changes(client, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Server);
    EXPECT_EQ(refused.error().status, 410);
    EXPECT_EQ(refused.error().text, "cursor too old");
}

TEST_F(ServiceTest, FolderListIsTranslatedAndCheckedWhole) {
    ApiClient pair = client_for("Work");
    // Folders go through the same translation as paths: the place itself, outside folders and the
    // lookalike "Workshop" are dropped.
    answer_with(200, R"({"folders":["Work","Work/a","Other/b","Work/a/c","Workshop/x"]})");
    auto folders = list_folders(pair);
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (std::vector<std::string>{"a", "a/c"}));

    // One non-string entry refuses the whole list with the unreadable-answer text.
    answer_with(200, R"({"folders":["a",3]})");
    auto bad = list_folders(pair);
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), kUnreadableAnswerText);

    answer_with(200, R"({"nothing":[]})");
    EXPECT_FALSE(list_folders(pair));

    // A 404 with an empty body is a server error, not a parse failure.
    answer_with(404, "");
    auto missing = list_folders(pair);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Server);
}

TEST_F(ServiceTest, PostBodiesCarryServicePathsAndSortedKeys) {
    ApiClient pair = client_for("Work");
    // Every call here goes to a route recorded in SetUp, so each must succeed and add one line to
    // posted.
    ASSERT_TRUE(remote_move(pair, "a", "b/c", kSha));
    ASSERT_TRUE(remote_move(pair, "a", "b", std::nullopt));
    ASSERT_TRUE(remote_mkdir(pair, "d"));
    ASSERT_TRUE(remote_delete_dir(pair, "d"));
    ASSERT_TRUE(remote_delete_file(pair, "f", std::nullopt));
    ASSERT_TRUE(remote_delete_file(pair, "f", kSha));
    // Keys come out in sorted order and paths get the "Work/" prefix. A missing hash is sent as a
    // null base. Deleting a folder sends "empty": true and no base.
    const std::vector<std::string> expected = {
        "/sync/move {\"base\":\"" + kSha + "\",\"from\":\"Work/a\",\"to\":\"Work/b/c\"}",
        "/sync/move {\"base\":null,\"from\":\"Work/a\",\"to\":\"Work/b\"}",
        "/sync/mkdir {\"path\":\"Work/d\"}",
        "/sync/delete {\"empty\":true,\"path\":\"Work/d\"}",
        "/sync/delete {\"base\":null,\"path\":\"Work/f\"}",
        "/sync/delete {\"base\":\"" + kSha + "\",\"path\":\"Work/f\"}",
    };
    EXPECT_EQ(posted, expected);
    EXPECT_EQ(remote_path(pair, "x/y"), "Work/x/y");
    // A client without a pair leaves the path as it is.
    EXPECT_EQ(remote_path(client_for(std::nullopt), "x/y"), "x/y");
}

}  // namespace
}  // namespace dravik
