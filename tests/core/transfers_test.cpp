/*
 * Tests uploads and downloads of file contents against TransferService, a loopback HTTP service
 * that keeps what it is sent. Tests can load it with canned answers, or tell it to ignore ranges,
 * cut, corrupt or break its download bodies. Each test builds an ApiClient on stored tokens and a
 * FakeClock, whose recorded waits are read back from clock.sleeps(). An upload runs start, then
 * pieces at the offsets the service reports, then finish. A download resumes a part file with a
 * Range request and hashes the whole result. Outcomes, error kinds, statuses and texts are
 * compared against tables of cases.
 */
#include "dravik/service/transfers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "dravik/base/unique_fd.hpp"
#include "dravik/local/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravik_test/fake_clock.hpp"
#include "dravik_test/file_size_limit.hpp"
#include "dravik_test/scripted_server.hpp"
#include "dravik_test/sha256.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ScratchFolder;
using test::ScriptedServer;

using test::sha256_hex;

// Fills the buffer from a linear congruential generator, taking the top 8 bits of the 32-bit state
// for each byte. The same size and seed always give the same bytes, and the unsigned arithmetic
// wraps rather than overflowing.
std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string data(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// An answer the test puts in the way of the next request of one kind.
struct Canned {
    // Sent back as the status as it stands; the body always goes out typed as JSON, even when it
    // is empty or an HTML page.
    int status;
    std::string body;
};

// An upload and download service on the loopback that keeps what it is sent
// and follows the wire format; tests queue canned answers to make it misbehave.
class TransferService {
public:
    // Registers the four routes and then starts the server. Every handler takes the mutex, so a
    // test that takes the same lock can change faults or read records between requests.
    TransferService() {
        http().Post("/sync/upload/start", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Each start body is recorded before any canned answer is used, so tests can see what
            // was sent even when the start is refused.
            starts.push_back(json::parse(req.body));
            if (answer_canned(start_faults, res)) return;
            const json& d = starts.back();
            json reply = {{"id", "u1"}, {"have", start_have}};
            // The piece size goes in the reply only when a test sets start_piece; otherwise the
            // client chooses its own.
            if (start_piece) reply["piece"] = *start_piece;
            expected_size = d["size"].get<std::uint64_t>();
            expected_sha = d["sha"].get<std::string>();
            // received restarts with each upload. When start_have is 0 it becomes empty; otherwise
            // the next statement replaces it with the first start_have bytes of held_before, so
            // the client must continue from that offset.
            received.assign(static_cast<std::size_t>(std::min<std::uint64_t>(start_have, expected_size)), '?');
            if (start_have > 0) received = held_before.substr(0, static_cast<std::size_t>(start_have));
            res.set_content(reply.dump(), "application/json");
        });
        http().Post(R"(/sync/upload/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            const std::uint64_t at = std::stoull(req.get_param_value("at"));
            // The offset, the length and the announced Content-Length are recorded before a canned
            // answer is used, so refused and resent pieces appear in the record too.
            pieces.push_back({at, req.body.size()});
            piece_content_lengths.push_back(req.get_header_value("Content-Length"));
            if (answer_canned(piece_faults, res)) return;
            // Only a piece starting exactly where the held bytes end is appended; any other piece
            // is ignored. The reply always gives the count held, so holding 3000 and receiving
            // 2000 at 3000 answers have 5000.
            if (at == received.size()) received += req.body;
            res.set_content(json{{"have", received.size()}}.dump(), "application/json");
        });
        http().Post(R"(/sync/upload/([^/]+)/finish)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++finishes;
            if (answer_canned(finish_faults, res)) return;
            // With fewer bytes than announced, the answer is a 409 carrying have, so the client
            // can send the rest. A count that is too large, or a SHA-256 that does not match, gets
            // a 422.
            if (received.size() < expected_size) {
                res.status = 409;
                res.set_content(json{{"have", received.size()}}.dump(), "application/json");
                return;
            }
            if (received.size() != expected_size || sha256_hex(received) != expected_sha) {
                res.status = 422;
                return;
            }
            res.set_content(R"({"id":"f1","mtime":1700000000.25})", "application/json");
        });
        http().Get(R"(/sync/f/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            ranges.push_back(req.get_header_value("Range"));
            // This service answers ranges itself (and wrongly, when a test asks);
            // httplib would cut the answer again, so its own range handling is switched off.
            const_cast<httplib::Request&>(req).ranges.clear();
            if (answer_canned(download_faults, res)) return;
            // matches[1] is the id after /sync/f/ as the server decoded it, so "a%2F..%2Fb" looks
            // up "a/../b".
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            std::string content = it->second;
            std::size_t from = 0;
            const std::string range = req.get_header_value("Range");
            if (!range.empty() && !ignore_range) {
                // substr(6) skips "bytes=", and stoull stops at the '-', so "bytes=3-" gives an
                // offset of 3. An offset at or past the end gets 416; any other offset gets 206
                // with the rest of the file.
                from = std::stoull(range.substr(6));
                if (from >= content.size()) {
                    res.status = 416;
                    return;
                }
                res.status = 206;
            }
            std::string body = content.substr(from);
            // The body is cut before set_content sets its length, so the answer is complete as
            // sent but holds fewer bytes than the file.
            if (truncate_to) body.resize(std::min(body.size(), *truncate_to));
            // Flipping the low bit of the first byte keeps the size right and makes the hash
            // wrong.
            if (corrupt && !body.empty()) body[0] ^= 1;
            if (break_after) {
                const std::size_t announced = body.size();
                const std::size_t keep = *break_after;
                // The provider announces the whole body but writes only keep bytes on its first
                // call. It returns false on any later call, so the connection ends short of its
                // announced length.
                res.set_content_provider(announced, "application/octet-stream",
                                         [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(body.data(), keep);
                                             return true;
                                         });
                return;
            }
            res.set_content(body, "application/octet-stream");
        });
        server.start();
    }

    httplib::Server& http() { return server.http(); }
    std::string url() const { return server.url(); }

    // Call under the lock.
    bool answer_canned(std::deque<Canned>& queue, httplib::Response& res) {
        if (queue.empty()) return false;
        res.status = queue.front().status;
        res.set_content(queue.front().body, "application/json");
        queue.pop_front();
        return true;
    }

    std::mutex mutex;
    // upload side
    std::vector<json> starts;
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;  // (at, length)
    std::vector<std::string> piece_content_lengths;
    int finishes = 0;
    // The byte count the start answer claims is already held. held_before supplies those bytes so
    // that finish can hash the whole file.
    std::uint64_t start_have = 0;
    std::string held_before;
    std::optional<json> start_piece;
    std::uint64_t expected_size = 0;
    std::string expected_sha;
    std::string received;
    std::deque<Canned> start_faults, piece_faults, finish_faults;
    // download side
    std::map<std::string, std::string> files;
    // The raw target and the Range header of each download request, in order; the Range entry is
    // "" when no Range was sent.
    std::vector<std::string> targets, ranges;
    bool ignore_range = false;
    bool corrupt = false;
    std::optional<std::size_t> truncate_to;
    std::optional<std::size_t> break_after;
    std::deque<Canned> download_faults;

private:
    ScriptedServer server;
};

class TransfersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tokens are saved into the state folder before the client is built on that same folder.
        ASSERT_TRUE(save_tokens({"c", "a", "r"}, folder.path() / "state"));
        Config config;
        config.server = service.url();
        config.state_dir = folder.path() / "state";
        // value() throws if no client can be made, which fails the test during setup.
        client = make_api_client(config, clock).value();
    }

    std::filesystem::path local_file(std::string_view content) {
        auto path = folder.path() / "file.bin";
        test::write_bytes(path, content);
        return path;
    }

    // The local file always holds content. Passing a snapshot_size larger than content makes the
    // file shorter than the size the upload announces.
    Result<UploadOutcome> upload(std::string_view content, std::optional<std::uint64_t> snapshot_size = {}) {
        auto path = local_file(content);
        return upload_file(client, "docs/file.bin", path, 1700000000.5, snapshot_size.value_or(content.size()),
                           sha256_hex(content), std::nullopt);
    }

    // Members are destroyed in reverse order, so the client goes before the clock and service it
    // was built on, and the scratch folder goes last.
    ScratchFolder folder;
    TransferService service;
    test::FakeClock clock;
    ApiClient client;
};

// ---- uploads

TEST_F(TransfersTest, UploadSizesGoInPiecesAtTheOffsetsTheServiceGives) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    };
    // The size the client uses when the service gives no piece size; 40 MiB therefore goes as 16 +
    // 16 + 8 MiB.
    const std::size_t mib16 = 16u << 20;
    const Case cases[] = {
        {"empty file goes straight to finish", 0, {}},
        {"one piece", 1000, {{0, 1000}}},
        {"40 MiB in three pieces", 40u << 20, {{0, mib16}, {mib16, mib16}, {2 * mib16, 8u << 20}}},
    };
    for (const auto& c : cases) {
        {
            // Pieces and finishes are cleared under the lock between cases, but starts is not.
            // After the loop, starts.back() is therefore the 40 MiB case's start.
            std::lock_guard lock(service.mutex);
            service.pieces.clear();
            service.finishes = 0;
        }
        const std::string content = pattern(c.size);
        auto outcome = upload(content);
        ASSERT_TRUE(outcome) << c.name << ": " << error_text(outcome.error());
        EXPECT_EQ(*outcome, UploadOutcome(Uploaded{"f1", 1700000000.25})) << c.name;
        EXPECT_EQ(service.pieces, c.pieces) << c.name;
        EXPECT_EQ(service.finishes, 1) << c.name;
        EXPECT_EQ(service.received == content, true) << c.name;
    }
    const json& start = service.starts.back();
    // nlohmann's json object keeps its keys sorted, so both dumps list the keys alphabetically
    // whatever order the client sent them in. base is null because no base was passed, and name is
    // the last part of the path.
    EXPECT_EQ(start.dump(), json({{"base", nullptr},
                                  {"mtime", 1700000000.5},
                                  {"name", "file.bin"},
                                  {"path", "docs/file.bin"},
                                  {"sha", sha256_hex(pattern(40u << 20))},
                                  {"size", 40u << 20}})
                                .dump());
}

TEST_F(TransfersTest, UploadResumesFromWhatTheServiceHas) {
    const std::string content = pattern(5000);
    service.start_have = 3000;
    service.held_before = content;
    auto outcome = upload(content);
    ASSERT_TRUE(outcome) << error_text(outcome.error());
    // 3000 of the 5000 bytes are already held, so one piece carries the last 2000.
    EXPECT_EQ((service.pieces), (std::vector<std::pair<std::uint64_t, std::size_t>>{{3000, 2000}}));
    // The rest is read from where the service's bytes end, not from the file's start.
    EXPECT_EQ(*outcome, UploadOutcome(Uploaded{"f1", 1700000000.25}));
    EXPECT_TRUE(service.received == content);

    service.pieces.clear();
    // The service already holds the whole file, so no piece is sent and the upload goes straight
    // to finish.
    service.start_have = 5000;
    ASSERT_TRUE(upload(content));
    EXPECT_TRUE(service.pieces.empty());
}

TEST_F(TransfersTest, PieceSizeFromTheStartAnswer) {
    const std::pair<json, std::size_t> cases[] = {
        {json(0), 1}, {json(2), 2}, {json(-5), 16u << 20}, {json(2.5), 16u << 20}, {json("4"), 16u << 20}};
    for (const auto& [piece, expected] : cases) {
        service.pieces.clear();
        service.start_piece = piece;
        ASSERT_TRUE(upload(pattern(3)));
        ASSERT_FALSE(service.pieces.empty());
        EXPECT_EQ(service.pieces[0].second, std::min<std::size_t>(expected, 3)) << piece.dump();
        EXPECT_EQ(service.pieces.size(), (3 + expected - 1) / expected) << piece.dump();
    }
}

TEST_F(TransfersTest, SameContentEndsAtOnceWithoutOpeningTheFile) {
    // A start answered same with an id ends the upload with that id and no mtime. The path given
    // does not exist, so a success shows the file was never opened.
    service.start_faults = {{200, R"({"same":true,"id":"f9"})"}};
    auto outcome = upload_file(client, "a.txt", folder.path() / "not-there", 1.0, 3, sha256_hex("abc"), "b");
    ASSERT_TRUE(outcome) << error_text(outcome.error());
    EXPECT_EQ(*outcome, UploadOutcome(Uploaded{"f9", std::nullopt}));
    EXPECT_TRUE(service.pieces.empty());
    EXPECT_EQ(service.starts.back()["base"], "b");
}

// One upload scenario: the canned answers for each stage, and either the outcome or the error
// kind, status and text it must end in, with the number of 2-second pauses expected.
struct OutcomeCase {
    const char* name;
    std::deque<Canned> start, piece, finish;
    std::optional<UploadOutcome> outcome;
    ErrorKind kind = ErrorKind::Message;
    std::uint16_t status = 0;
    std::string text = {};
    int sleeps = 0;
};

TEST_F(TransfersTest, UploadAnswersAndWhatTheyBecome) {
    const std::string current =
        R"({"id":"r7","path":"elsewhere","size":9,"mtime":3,"sha":")" + sha256_hex("x") + R"("})";
    // In a changed answer the row keeps the path being uploaded, not the path in the current
    // object, and the integer mtime 3 becomes 3.0. A 507 means Full at start and at finish but a
    // Server error on a piece. A 5xx other than 507 becomes Network with status 0. Each 423 costs
    // one pause. The sixth answer that makes no progress ends the upload with that answer's error
    // text.
    const OutcomeCase cases[] = {
        {"start changed with current",
         {{409, R"({"error":"changed","current":)" + current + "}"}},
         {},
         {},
         UploadOutcome(CloudChanged{RemoteRow{"r7", "docs/file.bin", 9, 3.0, sha256_hex("x")}})},
        {"start changed without current",
         {{409, R"({"error":"changed"})"}},
         {},
         {},
         UploadOutcome(CloudChanged{std::nullopt})},
        {"start 409 of another kind",
         {{409, R"({"error":"locked"})"}},
         {},
         {},
         std::nullopt,
         ErrorKind::Server,
         409,
         "locked"},
        {"start full", {{507, ""}}, {}, {}, std::nullopt, ErrorKind::Full},
        {"start without id", {{200, R"({"piece":5})"}}, {}, {}, std::nullopt, ErrorKind::Server, 200, "no upload id"},
        {"same without id", {{200, R"({"same":true})"}}, {}, {}, std::nullopt, ErrorKind::Server, 200, "no file id"},
        {"start html page", {{200, "<html>wifi</html>"}}, {}, {}, std::nullopt, ErrorKind::Server, 200, "no upload id"},
        {"start 503", {{503, ""}}, {}, {}, std::nullopt, ErrorKind::Network, 0, "the server answered 503"},
        {"piece 200 without have",
         {},
         {{200, R"({"ok":1})"}},
         {},
         std::nullopt,
         ErrorKind::Server,
         200,
         "no reason given"},
        {"piece 507 is not full", {}, {{507, R"({"error":"full"})"}}, {}, std::nullopt, ErrorKind::Server, 507, "full"},
        {"piece 409 without have", {}, {{409, R"({"error":"odd"})"}}, {}, std::nullopt, ErrorKind::Server, 409, "odd"},
        {"423 pauses and resends",
         {},
         {{423, ""}},
         {},
         UploadOutcome(Uploaded{"f1", 1700000000.25}),
         ErrorKind::Message,
         0,
         "",
         1},
        {"three 423 then three 409 exhaust the budget",
         {},
         {{423, ""},
          {423, ""},
          {423, ""},
          {409, R"({"have":0})"},
          {409, R"({"have":0})"},
          {409, R"({"have":0,"error":"busy"})"}},
         {},
         std::nullopt,
         ErrorKind::Server,
         409,
         "busy",
         3},
        {"pieces that never move forward",
         {},
         {{200, R"({"have":0})"},
          {200, R"({"have":0})"},
          {200, R"({"have":0})"},
          {200, R"({"have":0})"},
          {200, R"({"have":0})"},
          {200, R"({"have":0,"error":"stuck"})"}},
         {},
         std::nullopt,
         ErrorKind::Server,
         200,
         "stuck"},
        {"finish changed",
         {},
         {},
         {{409, R"({"error":"changed","current":)" + current + "}"}},
         UploadOutcome(CloudChanged{RemoteRow{"r7", "docs/file.bin", 9, 3.0, sha256_hex("x")}})},
        {"finish 422", {}, {}, {{422, ""}}, UploadOutcome(LocalChanged{})},
        {"finish full", {}, {}, {{507, ""}}, std::nullopt, ErrorKind::Full},
        {"finish without id", {}, {}, {{200, R"({"mtime":5})"}}, std::nullopt, ErrorKind::Server, 200, "no file id"},
        {"finish wants more from have",
         {},
         {},
         {{409, R"({"have":10})"}},
         UploadOutcome(Uploaded{"f1", 1700000000.25})},
        {"finish 500", {}, {}, {{500, ""}}, std::nullopt, ErrorKind::Network, 0, "the server answered 500"},
    };
    // The clock is shared by every case, so only sleeps added by this case are counted, and each
    // of them must be exactly 2 s.
    for (const auto& c : cases) {
        {
            std::lock_guard lock(service.mutex);
            service.start_faults = c.start;
            service.piece_faults = c.piece;
            service.finish_faults = c.finish;
        }
        const auto sleeps_before = clock.sleeps().size();
        auto outcome = upload(pattern(100));
        if (c.outcome) {
            ASSERT_TRUE(outcome) << c.name << ": " << error_text(outcome.error());
            EXPECT_EQ(*outcome, *c.outcome) << c.name;
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
            EXPECT_EQ(outcome.error().status, c.status) << c.name;
            EXPECT_EQ(outcome.error().text, c.text) << c.name;
        }
        const auto sleeps = clock.sleeps();
        EXPECT_EQ(sleeps.size() - sleeps_before, static_cast<std::size_t>(c.sleeps)) << c.name;
        for (auto i = sleeps_before; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 2s) << c.name;
    }
}

TEST_F(TransfersTest, After423TheSamePieceGoesAgain) {
    service.piece_faults = {{423, ""}};
    ASSERT_TRUE(upload(pattern(100)));
    // Both the refused piece and its resend appear, at offset 0, because pieces are recorded
    // before the canned answer is used.
    EXPECT_EQ(service.pieces, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 100}, {0, 100}}));
}

TEST_F(TransfersTest, FileShorterThanItsSnapshotIsLocalChangedWithoutFinish) {
    // The snapshot claims 200 bytes but the file holds 100. The outcome is LocalChanged and finish
    // is never called.
    auto outcome = upload(pattern(100), 200);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, UploadOutcome(LocalChanged{}));
    EXPECT_EQ(service.finishes, 0);
}

TEST_F(TransfersTest, MissingFileIsAnIoError) {
    // Unlike the same-content case, the start asks for bytes here, so the missing file surfaces as
    // an Io error.
    auto outcome = upload_file(client, "a", folder.path() / "nope", 0, 5, sha256_hex("hello"), std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Io);
}

TEST_F(TransfersTest, LimitedUploadPaysTheLimiterAndAnnouncesItsLength) {
    client.up_throttle->set_rate(1 << 20);
    const std::string content = pattern(3u << 20);
    auto outcome = upload(content);
    ASSERT_TRUE(outcome) << error_text(outcome.error());
    EXPECT_TRUE(service.received == content);
    // The 3 MiB fits in one piece whose Content-Length is the whole size, even though the limiter
    // hands its bytes over in blocks.
    EXPECT_EQ(service.piece_content_lengths.back(), std::to_string(content.size()));
    std::chrono::nanoseconds slept{0};
    for (auto s : clock.sleeps()) slept += s;
    // Three seconds' worth of bytes less the half second an idle limiter grants,
    // less the last block, which starts before its own end is paid.
    EXPECT_GE(slept, 2400ms);
    EXPECT_LE(slept, 2500ms);
}

// ---- downloads

class DownloadTest : public TransfersTest {
protected:
    // The part file that downloads resume from and write into.
    std::filesystem::path part() const { return folder.path() / "part"; }
    const std::string content = "0123456789";
};

TEST_F(DownloadTest, ResumesByRangeAndChecksTheWholeFile) {
    service.files["f1"] = content;
    test::write_bytes(part(), "012");
    // Three bytes are already in the part, so the request asks for bytes=3- and the hash covers
    // the whole file, old bytes included.
    auto ok = download_file(client, "f1", part(), sha256_hex(content), content.size());
    ASSERT_TRUE(ok) << error_text(ok.error());
    EXPECT_EQ(*ok, Downloaded::Done);
    EXPECT_EQ(service.ranges.back(), "bytes=3-");
    EXPECT_EQ(test::read_bytes(part()), content);
}

TEST_F(DownloadTest, WholeAnswerInsteadOfARangeRewritesThePartFile) {
    service.files["f1"] = content;
    // The service answers 200 with the whole file, so the old "xyz" must be overwritten, not kept
    // in front of it.
    service.ignore_range = true;
    test::write_bytes(part(), "xyz");
    auto ok = download_file(client, "f1", part(), sha256_hex(content), content.size());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Downloaded::Done);
    EXPECT_EQ(test::read_bytes(part()), content);
}

TEST_F(DownloadTest, CompletePartFileIsOnlyHashed) {
    service.files["f1"] = content;
    test::write_bytes(part(), content);
    // A part already of the listed size is only hashed; no request goes out in either call. On a
    // mismatch the part is removed and the answer is NotAsListed.
    EXPECT_EQ(download_file(client, "f1", part(), sha256_hex(content), content.size()), Downloaded::Done);
    test::write_bytes(part(), "0123456780");
    EXPECT_EQ(download_file(client, "f1", part(), sha256_hex(content), content.size()), Downloaded::NotAsListed);
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_TRUE(service.ranges.empty());
}

TEST_F(DownloadTest, OversizedPartFileIsReplacedByAWholeRequest) {
    service.files["f1"] = content;
    // A part longer than the listed size is not resumed; the request carries no Range.
    test::write_bytes(part(), "0123456789ABC");
    EXPECT_EQ(download_file(client, "f1", part(), sha256_hex(content), content.size()), Downloaded::Done);
    EXPECT_EQ(service.ranges, std::vector<std::string>{""});
    EXPECT_EQ(test::read_bytes(part()), content);
}

struct DownloadCase {
    const char* name;
    std::string part_before;  // "-" for none
    std::deque<Canned> faults;
    bool corrupt = false;
    std::optional<std::size_t> truncate_to;
    std::optional<std::size_t> break_after;
    std::optional<Downloaded> result;
    ErrorKind kind = ErrorKind::Message;
    std::uint16_t status = 0;
    std::string text;
    std::string part_after;  // "-" for removed
};

TEST_F(DownloadTest, AnswersAndWhatTheyLeaveBehind) {
    // In the truncation case the part holds "012", so the range starts at 3 and the body "3456789"
    // is cut to 4 bytes. The part keeps "0123456", and the answer, though short, is reported as a
    // dropped connection. 404 and 416 remove the part, while 403, 503 and 207 leave it as it was.
    const DownloadCase cases[] = {
        {"416 removes the part", "012", {{416, ""}}, false, {}, {}, Downloaded::NotAsListed, {}, 0, "", "-"},
        {"404 removes the part", "012", {{404, ""}}, false, {}, {}, Downloaded::NotAsListed, {}, 0, "", "-"},
        {"403 leaves the part",
         "012",
         {{403, ""}},
         false,
         {},
         {},
         std::nullopt,
         ErrorKind::Server,
         403,
         "the file could not be fetched",
         "012"},
        {"503 is no connection",
         "012",
         {{503, ""}},
         false,
         {},
         {},
         std::nullopt,
         ErrorKind::Network,
         0,
         "the server answered 503",
         "012"},
        {"207 is unexpected",
         "-",
         {{207, ""}},
         false,
         {},
         {},
         std::nullopt,
         ErrorKind::Server,
         207,
         "the file could not be fetched",
         "-"},
        {"a range answer ending early keeps what came",
         "012",
         {},
         false,
         4,
         {},
         std::nullopt,
         ErrorKind::Network,
         0,
         "the connection dropped during a download",
         "0123456"},
        {"corrupt content is removed", "-", {}, true, {}, {}, Downloaded::NotAsListed, {}, 0, "", "-"},
        {"corrupt resumed content is removed", "012", {}, true, {}, {}, Downloaded::NotAsListed, {}, 0, "", "-"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(service.mutex);
            service.files["f1"] = content;
            service.download_faults = c.faults;
            service.corrupt = c.corrupt;
            service.truncate_to = c.truncate_to;
            service.break_after = c.break_after;
        }
        // Each case starts from its own part file, or from none.
        std::filesystem::remove(part());
        if (c.part_before != "-") test::write_bytes(part(), c.part_before);
        auto got = download_file(client, "f1", part(), sha256_hex(content), content.size());
        if (c.result) {
            ASSERT_TRUE(got) << c.name << ": " << error_text(got.error());
            EXPECT_EQ(*got, *c.result) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind, c.kind) << c.name;
            EXPECT_EQ(got.error().status, c.status) << c.name;
            EXPECT_EQ(got.error().text, c.text) << c.name;
        }
        if (c.part_after == "-") {
            EXPECT_FALSE(std::filesystem::exists(part())) << c.name;
        } else {
            EXPECT_EQ(test::read_bytes(part()), c.part_after) << c.name;
        }
    }
}

TEST_F(DownloadTest, BrokenConnectionKeepsWhatArrivedForTheNextAttempt) {
    const std::string big = pattern(300000);
    service.files["f1"] = big;
    // Only 100000 of the 300000 bytes arrive before the connection breaks. The error is Network,
    // but without the text used for a complete answer that came up short.
    service.break_after = 100000;
    auto got = download_file(client, "f1", part(), sha256_hex(big), big.size());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Network);
    EXPECT_NE(got.error().text, "the connection dropped during a download");
    const auto kept = std::filesystem::file_size(part());
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 100000u);

    service.break_after.reset();
    auto again = download_file(client, "f1", part(), sha256_hex(big), big.size());
    ASSERT_TRUE(again) << error_text(again.error());
    EXPECT_EQ(*again, Downloaded::Done);
    // The retry asks for the bytes after exactly what the first attempt kept.
    EXPECT_EQ(service.ranges.back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(test::read_bytes(part()) == big);
}

// Large files are written back to the disk in windows while they arrive; a
// file of several windows, fresh or resumed at a place inside one, is whole.
TEST_F(DownloadTest, FilesOfSeveralWriteBackWindowsArriveWhole) {
    const std::string big = pattern((19u << 20) + 4321, 11);
    // The second pass resumes 77 bytes past a whole MiB, so the resume point is not aligned with a
    // MiB boundary.
    for (const std::size_t had : {std::size_t{0}, std::size_t{(9u << 20) + 77}}) {
        std::filesystem::remove(part());
        if (had > 0) test::write_bytes(part(), big.substr(0, had));
        service.files["f1"] = big;
        auto got = download_file(client, "f1", part(), sha256_hex(big), big.size());
        ASSERT_TRUE(got) << had << ": " << error_text(got.error());
        EXPECT_EQ(*got, Downloaded::Done) << had;
        EXPECT_EQ(service.ranges.back(), had ? "bytes=" + std::to_string(had) + "-" : "") << had;
        EXPECT_TRUE(test::read_bytes(part()) == big) << had;
    }
}

// A large download is written and hashed beside the connection: its bytes
// that do not match are still found, a connection that breaks still leaves
// what arrived (and only that) for the next attempt, and a disk that fills up
// ends it with that error.
TEST_F(DownloadTest, LargeDownloadsThatGoWrongLeaveOnlyBytesThatArrived) {
    const std::string big = pattern((13u << 20) + 999, 5);
    struct Case {
        const char* name;
        bool corrupt;
        std::optional<std::size_t> break_after;
        std::optional<std::uint64_t> disk_room;
        std::optional<std::errc> io;  // none: the answer is NotAsListed and the part is gone
    };
    // An io of nullopt expects NotAsListed with the part removed. std::errc{} accepts any error.
    // file_too_large requires that exact errno from the size limit.
    const Case cases[] = {
        {"bytes that do not match", true, {}, {}, {}},
        {"a connection that breaks", false, (6u << 20) + 12345, {}, std::errc{}},
        {"a disk that fills up", false, {}, (5u << 20) + 7, std::errc::file_too_large},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(service.mutex);
            service.files["f1"] = big;
            service.corrupt = c.corrupt;
            service.break_after = c.break_after;
        }
        std::filesystem::remove(part());
        auto got = c.disk_room ? test::with_file_size_limit(
                                     *c.disk_room,
                                     [&] { return download_file(client, "f1", part(), sha256_hex(big), big.size()); })
                               : download_file(client, "f1", part(), sha256_hex(big), big.size());
        if (!c.io) {
            ASSERT_TRUE(got) << c.name << ": " << error_text(got.error());
            EXPECT_EQ(*got, Downloaded::NotAsListed) << c.name;
            EXPECT_FALSE(std::filesystem::exists(part())) << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        if (*c.io != std::errc{}) {
            EXPECT_EQ(got.error().io, *c.io) << c.name;
        }
        const std::string kept = test::read_bytes(part());
        EXPECT_GT(kept.size(), 0u) << c.name;
        // The kept bytes may not exceed what the service sent (break_after) or what the size limit
        // allowed (disk_room), and they must be the file's opening bytes.
        EXPECT_LE(kept.size(), c.break_after.value_or(c.disk_room.value_or(0))) << c.name;
        EXPECT_TRUE(kept == big.substr(0, kept.size())) << c.name;

        {
            std::lock_guard lock(service.mutex);
            service.break_after.reset();
        }
        // The retry runs with no break and no size limit, so it must finish from the kept prefix.
        auto again = download_file(client, "f1", part(), sha256_hex(big), big.size());
        ASSERT_TRUE(again) << c.name << ": " << error_text(again.error());
        EXPECT_EQ(*again, Downloaded::Done) << c.name;
        EXPECT_TRUE(test::read_bytes(part()) == big) << c.name;
    }
}

// A download that leaves the flush to its caller hands over the open part
// file, whole; one whose bytes did not match hands over nothing.
TEST_F(DownloadTest, AnUnflushedDownloadHandsOverItsOpenPartFile) {
    service.files["f1"] = content;
    // The part is named relative to an open folder descriptor through PartFile rather than by a
    // full path.
    UniqueFd folder_fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_fd);
    const PartFile in_folder{folder_fd.get(), "part"};
    struct Case {
        const char* name;
        std::string part_before;  // "-" for none
        std::string sha;
        bool handed;
    };
    const Case cases[] = {
        {"fetched whole", "-", sha256_hex(content), true},
        {"resumed", "0123", sha256_hex(content), true},
        {"already whole", content, sha256_hex(content), true},
        {"bytes that do not match", "-", sha256_hex("something else"), false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(part());
        if (c.part_before != "-") test::write_bytes(part(), c.part_before);
        UniqueFd handed;
        // Passing a place for the descriptor asks the download to leave the flush to the caller
        // and hand the open part file over.
        auto got = download_file(client, "f1", in_folder, c.sha, content.size(), &handed);
        ASSERT_TRUE(got) << c.name << ": " << error_text(got.error());
        EXPECT_EQ(*got, c.handed ? Downloaded::Done : Downloaded::NotAsListed) << c.name;
        EXPECT_EQ(static_cast<bool>(handed), c.handed) << c.name;
        if (!c.handed) {
            EXPECT_FALSE(std::filesystem::exists(part())) << c.name;
            continue;
        }
        struct stat held{}, named{};
        ASSERT_EQ(::fstat(handed.get(), &held), 0);
        ASSERT_EQ(::stat(part().c_str(), &named), 0);
        // The same inode proves the handed descriptor is the named part file, and its size shows
        // it is whole before the flush.
        EXPECT_EQ(held.st_ino, named.st_ino) << c.name;
        EXPECT_EQ(held.st_size, static_cast<off_t>(content.size())) << c.name;
        EXPECT_TRUE(flush_file(handed.get())) << c.name;
        EXPECT_EQ(test::read_bytes(part()), content) << c.name;
    }
}

TEST_F(DownloadTest, EmptyFileIsFetchedAgainAndIdsAreEncodedIntoThePath) {
    service.files["a/../b"] = "";
    test::write_bytes(part(), "");
    // An empty part with a listed size of 0 is still fetched, without a Range. The slashes in the
    // id are percent-encoded, so the id stays one path segment.
    EXPECT_EQ(download_file(client, "a/../b", part(), sha256_hex(""), 0), Downloaded::Done);
    EXPECT_EQ(service.targets.back(), "/sync/f/a%2F..%2Fb");
    EXPECT_EQ(service.ranges.back(), "");
}

TEST_F(DownloadTest, LimitedDownloadPaysAfterEachBlock) {
    const std::string big = pattern(2u << 20);
    service.files["f1"] = big;
    client.down_throttle->set_rate(1 << 20);
    ASSERT_EQ(download_file(client, "f1", part(), sha256_hex(big), big.size()), Downloaded::Done);
    std::chrono::nanoseconds slept{0};
    for (auto s : clock.sleeps()) slept += s;
    // Two seconds' worth of bytes at 1 MiB/s, less the half second an idle limiter grants, gives
    // the upper bound of 1.5 s; the lower bound allows 100 ms of slack.
    EXPECT_GE(slept, 1400ms);
    EXPECT_LE(slept, 1500ms);
}

}  // namespace
}  // namespace dravik
