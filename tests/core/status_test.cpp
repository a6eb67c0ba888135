/*
 * Checks the status a sync run hands to its listener: the fixed numbering and JSON names of
 * SyncState, what make_status fills in, and the exact compact JSON from serialize_sync_status,
 * sync_status_json and write_status_json_field. Most assertions compare whole serialized strings,
 * so they pin key order, null for absent optionals, escaping and the handling of bad UTF-8 all at
 * once. The last tests cover the progress helpers. report_progress turns plain lines into Syncing
 * statuses, and label_progress adds a pair's folder to sending and fetching lines before passing
 * them on. Parsed output is read as ordered_json so that keys_of sees insertion order.
 */
#include "dravik/runner/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace dravik {
namespace {

using ojson = nlohmann::ordered_json;

// Expected serialization of a value-initialized SyncReport, with every counter 0, both lists empty
// and both flags false, in the key order pinned below; tests splice it between status fields by
// string concatenation.
const char* kZeroReport =
    R"({"sent":0,"fetched":0,"moved":0,"kept_both":0,"removed_here":0,"removed_there":0,"cleared":0,)"
    R"("same":0,"held":0,"held_in":0,"odd":[],"problems":[],"again":false,"full":false,"big":0,"placed":0,"freed":0})";

// Returns an object's keys in iteration order, which for ordered_json is insertion order, so
// comparing with a vector checks the order the writer emitted and not just the set of keys.
std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(SyncState, ValuesAndJsonNamesAreFixed) {
    struct Case {
        SyncState state;
        int value;
        const char* name;
    };
    const Case cases[] = {
        {SyncState::Syncing, 0, "Syncing"},     {SyncState::UpToDate, 1, "UpToDate"},
        {SyncState::Offline, 2, "Offline"},     {SyncState::Paused, 3, "Paused"},
        {SyncState::SignedOut, 4, "SignedOut"}, {SyncState::Attention, 5, "Attention"},
        {SyncState::Waiting, 6, "Waiting"},
    };
    // Ties the table to sync_state_count, so a state added without a row here fails the test
    // instead of going untested.
    ASSERT_EQ(std::size(cases), sync_state_count);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.state), c.value) << c.name;
        EXPECT_EQ(sync_state_name(c.state), c.name);
        const auto text = serialize_sync_status(make_status(c.state, "n"));
        // Even a bare status writes report and wait as JSON null rather than leaving the keys out;
        // for example Paused with note n gives
        // {"state":"Paused","note":"n","report":null,"wait":null}.
        EXPECT_EQ(text, std::string(R"({"state":")") + c.name + R"(","note":"n","report":null,"wait":null})");
    }
}

TEST(MakeStatus, HasNoReportAndNoWait) {
    std::string note = "Looking for changes";
    const auto status = make_status(SyncState::Syncing, note);
    // Changing the caller's string after the call must not reach status.note, so make_status keeps
    // its own copy of the note.
    note[0] = 'X';
    EXPECT_EQ(status.state, SyncState::Syncing);
    EXPECT_EQ(status.note, "Looking for changes");
    EXPECT_FALSE(status.report.has_value());
    EXPECT_FALSE(status.wait.has_value());
}

TEST(StatusJson, CleanPassInModeNow) {
    auto status = make_status(SyncState::UpToDate, "Up to date");
    // A value-initialized report is enough to turn report from null into the full object with all
    // seventeen keys.
    status.report = SyncReport{};
    EXPECT_EQ(serialize_sync_status(status),
              std::string(R"({"state":"UpToDate","note":"Up to date","report":)") + kZeroReport + R"(,"wait":null})");
}

TEST(StatusJson, EveryWaitReason) {
    struct Case {
        const char* name;
        SyncWait wait;
        const char* json;
    };
    // Each SyncWait is {why, at, from, to}. An absent at is written as null, while at 0 is written
    // as 0, and UINT64_MAX comes out as its exact 20-digit decimal, which neither a signed 64-bit
    // integer nor a double could carry. why, from and to are written as given: the manual row's 30
    // and 99 are not clamped to hours.
    const Case cases[] = {
        {"every", {"every", 1'767'225'600, 1, 6}, R"({"why":"every","at":1767225600,"from":1,"to":6})"},
        {"hours before the window",
         {"hours", 1'767'250'800, 22, 5},
         R"({"why":"hours","at":1767250800,"from":22,"to":5})"},
        {"hours after a pass", {"hours", std::nullopt, 1, 6}, R"({"why":"hours","at":null,"from":1,"to":6})"},
        {"manual keeps the stored hours",
         {"manual", std::nullopt, 30, 99},
         R"({"why":"manual","at":null,"from":30,"to":99})"},
        {"battery", {"battery", std::nullopt, 1, 6}, R"({"why":"battery","at":null,"from":1,"to":6})"},
        {"lowpower", {"lowpower", std::nullopt, 0, 0}, R"({"why":"lowpower","at":null,"from":0,"to":0})"},
        {"at zero is a time, not absent", {"every", 0, 1, 6}, R"({"why":"every","at":0,"from":1,"to":6})"},
        {"largest at", {"every", UINT64_MAX, 1, 6}, R"({"why":"every","at":18446744073709551615,"from":1,"to":6})"},
    };
    for (const auto& c : cases) {
        auto status = make_status(SyncState::Waiting, "Waiting");
        status.wait = c.wait;
        EXPECT_EQ(serialize_sync_status(status),
                  std::string(R"({"state":"Waiting","note":"Waiting","report":null,"wait":)") + c.json + "}")
            << c.name;
    }
}

TEST(StatusJson, ReportKeysInOrderWithEachCounterUnderItsName) {
    // Every counter gets a distinct value from 1 to 13, and again differs from full, so a field
    // written under another field's key shows up as a wrong number.
    SyncReport r;
    r.sent = 1;
    r.fetched = 2;
    r.moved = 3;
    r.kept_both = 4;
    r.removed_here = 5;
    r.removed_there = 6;
    r.cleared = 7;
    r.same = 8;
    r.held = 9;
    r.held_in = 10;
    r.big = 11;
    r.placed = 12;
    r.freed = 13;
    r.again = true;
    r.full = false;
    const auto json = sync_report_json(r);
    // The two lists and the flags are mixed in with the counters: odd and problems come after
    // held_in, again and full come after them, and big, placed and freed come last.
    const std::vector<std::string> order = {"sent",    "fetched", "moved", "kept_both", "removed_here", "removed_there",
                                            "cleared", "same",    "held",  "held_in",   "odd",          "problems",
                                            "again",   "full",    "big",   "placed",    "freed"};
    EXPECT_EQ(keys_of(json), order);
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"sent", 1},          {"fetched", 2}, {"moved", 3},  {"kept_both", 4}, {"removed_here", 5},
        {"removed_there", 6}, {"cleared", 7}, {"same", 8},   {"held", 9},      {"held_in", 10},
        {"big", 11},          {"placed", 12}, {"freed", 13},
    };
    for (const auto& [key, value] : counts) EXPECT_EQ(json.at(key).get<std::uint64_t>(), value) << key;
    EXPECT_EQ(json.at("again"), true);
    EXPECT_EQ(json.at("full"), false);
}

TEST(StatusJson, OddAndProblemsArePairsInListOrder) {
    auto status = make_status(SyncState::Attention, "Some files can't be synced.");
    SyncReport r;
    r.odd = {{"path", "reason"}};
    // Each entry is written as a two-element array [path, reason], and the entries stay in the
    // order they were added.
    r.problems = {{"b.txt", "dravik answered 500: oops"}, {"Photos", "No connection to dravik (timed out)."}};
    status.report = r;
    const auto text = serialize_sync_status(status);
    // Searches for a substring because only the report's lists matter here; the rest of the text
    // is pinned by other tests.
    EXPECT_NE(text.find(R"("odd":[["path","reason"]])"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            R"("problems":[["b.txt","dravik answered 500: oops"],["Photos","No connection to dravik (timed out)."]])"),
        std::string::npos)
        << text;
}

TEST(StatusJson, StatusKeysInOrderWhenEverythingIsPresent) {
    auto status = make_status(SyncState::Waiting, "w");
    status.report = SyncReport{};
    // With both optional parts present, the status keys still come out as state, note, report,
    // wait, and the wait keys as why, at, from, to.
    status.wait = SyncWait{"every", 5, 1, 6};
    const auto json = sync_status_json(status);
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"state", "note", "report", "wait"}));
    EXPECT_EQ(keys_of(json.at("wait")), (std::vector<std::string>{"why", "at", "from", "to"}));
}

TEST(StatusJson, TextsAreEscapedAndReadBackUnchanged) {
    // Mixes a quote, a backslash, a newline, a tab, a 0x01 control byte and multibyte UTF-8, with
    // no NUL, which would end the C string early when it is turned into std::string.
    const std::string tricky =
        "quote \" backslash \\ newline \n tab \t nul-less control \x01 and caf\xc3\xa9 \xea\xb0\x80";
    auto status = make_status(SyncState::Attention, tricky);
    SyncReport r;
    r.problems = {{tricky, tricky}};
    status.report = r;
    status.wait = SyncWait{tricky, std::nullopt, 1, 6};
    const auto text = serialize_sync_status(status);
    // No raw newline in the output means the status fits on one line, with newlines and control
    // bytes escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, the control characters escaped";
    // Reading the text back must give every string byte for byte, so escaping loses nothing.
    const auto back = ojson::parse(text);
    EXPECT_EQ(back.at("note"), tricky);
    EXPECT_EQ(back.at("report").at("problems").at(0).at(0), tricky);
    EXPECT_EQ(back.at("report").at("problems").at(0).at(1), tricky);
    EXPECT_EQ(back.at("wait").at("why"), tricky);
}

TEST(StatusJson, InvalidUtf8NeverStopsTheWriter) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // The UTF-8 encoding of U+FFFD, the replacement character written in place of bytes that are
    // not valid UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // The expected replacement counts follow from the rows: two for a truncated two-byte tail, two
    // for the overlong pair, three for the encoded surrogate and one per lone byte, while a valid
    // four-byte sequence passes unchanged.
    const Case cases[] = {
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"truncated sequence at the end", "ab\xE2\x82", "ab" + fffd + fffd},
        {"latin-1 byte", "caf\xE9.txt", "caf" + fffd + ".txt"},
        {"overlong slash", "x\xC0\xAFy", "x" + fffd + fffd + "y"},
        {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"valid text untouched", "\xF0\x9F\x93\x81 folder", "\xF0\x9F\x93\x81 folder"},
    };
    for (const auto& c : cases) {
        auto status = make_status(SyncState::Attention, c.text);
        SyncReport r;
        r.odd = {{c.text, c.text}};
        status.report = r;
        std::string text;
        // nlohmann's dump throws on invalid UTF-8 under its default error handler, so reaching
        // this point means the bad bytes were replaced rather than handed to a strict dump.
        ASSERT_NO_THROW(text = serialize_sync_status(status)) << c.name;
        const auto back = ojson::parse(text);
        EXPECT_EQ(back.at("note").get<std::string>(), c.want) << c.name;
        EXPECT_EQ(back.at("report").at("odd").at(0).at(0).get<std::string>(), c.want) << c.name;

        // The value handed to other writers is just as safe.
        ojson view = ojson::object();
        write_status_json_field(view, status);
        // view.dump() uses the strict default handler, so the strings stored by
        // write_status_json_field must already hold the replacements; replacing them only inside
        // serialize_sync_status would not be enough.
        ASSERT_NO_THROW((void)view.dump()) << c.name;
    }
}

TEST(WriteStatusJsonField, NullWithoutAStatusAndTheFormWithOne) {
    ojson view = ojson::object();
    view["configured"] = true;
    // Without a status the key is still written, as null; because it is written between configured
    // and lang, the ordered dump shows where it lands.
    write_status_json_field(view, std::nullopt);
    view["lang"] = "en";
    EXPECT_EQ(view.dump(), R"({"configured":true,"status":null,"lang":"en"})");

    auto status = make_status(SyncState::Paused, "Paused");
    // Writing a second time replaces the value in place, so status stays between configured and
    // lang instead of moving to the end.
    write_status_json_field(view, status);
    EXPECT_EQ(
        view.dump(),
        R"({"configured":true,"status":{"state":"Paused","note":"Paused","report":null,"wait":null},"lang":"en"})");
    // The embedded object dumps to exactly the text serialize_sync_status gives, so both paths
    // produce one form.
    EXPECT_EQ(view.at("status").dump(), serialize_sync_status(status));
}

TEST(LabelProgressLine, OnlyFetchingAndSendingLinesGetThePlace) {
    struct Case {
        const char* line;
        const char* want;
    };
    // Only a line that begins with exactly "Sending " or "Fetching ", case and trailing space
    // included, gets "Photos/" inserted after that space, and the rest is kept byte for byte, so
    // "Sending  name" becomes "Sending Photos/ name". Bare words, longer words, a leading space,
    // other kinds of lines and "" all pass through unchanged.
    const Case cases[] = {
        {"Sending a.txt", "Sending Photos/a.txt"},
        {"Fetching 2024/b c.jpg", "Fetching Photos/2024/b c.jpg"},
        {"Fetching", "Fetching"},
        {"Sending", "Sending"},
        {"FetchingX a.txt", "FetchingX a.txt"},
        {"Fetchingmore", "Fetchingmore"},
        {"fetching a.txt", "fetching a.txt"},
        {"Sending  name", "Sending Photos/ name"},
        {"Sending ", "Sending Photos/"},
        {" Sending a", " Sending a"},
        {"Keeping both: a.txt and a (from pc, Mar 5).txt", "Keeping both: a.txt and a (from pc, Mar 5).txt"},
        {"Moving here: a -> b", "Moving here: a -> b"},
        {"Removing from dravik (to Trash): a", "Removing from dravik (to Trash): a"},
        {"Looking for changes", "Looking for changes"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(label_progress_line(c.line, "Photos"), c.want) << '"' << c.line << '"';
}

TEST(ProgressCallbacks, LinesReachTheListenerAsSyncingStatusesInOrder) {
    std::vector<SyncStatus> seen;
    // report_progress wraps a status listener into a function that takes one progress line and
    // forwards it as a Syncing status.
    auto progress = report_progress([&](const SyncStatus& s) { seen.push_back(s); });
    progress("Fetching a.txt");
    progress("Sending b.txt");
    ASSERT_EQ(seen.size(), 2u);
    // Each line arrives as the same value make_status(Syncing, line) builds, with no report and no
    // wait, in the order the lines were sent.
    EXPECT_EQ(seen[0], make_status(SyncState::Syncing, "Fetching a.txt"));
    EXPECT_EQ(seen[1], make_status(SyncState::Syncing, "Sending b.txt"));
}

TEST(ProgressCallbacks, PairLinesAreLabelledOnTheWayToTheListener) {
    std::vector<std::string> notes;
    auto main_progress = report_progress([&](const SyncStatus& s) {
        EXPECT_EQ(s.state, SyncState::Syncing);
        EXPECT_FALSE(s.report.has_value());
        EXPECT_FALSE(s.wait.has_value());
        notes.push_back(s.note);
    });
    // label_progress wraps an existing progress function. Lines sent through the wrapper are
    // labelled, while main_progress, called directly, stays unlabelled.
    auto pair_progress = label_progress(main_progress, "Photos");
    pair_progress("Sending a.txt");
    pair_progress("Keeping both: a and b");
    main_progress("Fetching c.txt");
    EXPECT_EQ(notes, (std::vector<std::string>{"Sending Photos/a.txt", "Keeping both: a and b", "Fetching c.txt"}));
}

TEST(ProgressCallbacks, EmptyListenerOrInnerCallbackIsHarmless) {
    // Calling a default-constructed std::function throws bad_function_call, so passing these
    // checks means both wrappers skip an empty target instead of calling it.
    auto progress = report_progress(StatusListener{});
    EXPECT_NO_THROW(progress("Fetching a"));
    auto labelled = label_progress(ProgressFn{}, "Photos");
    EXPECT_NO_THROW(labelled("Sending a"));
}

}  // namespace
}  // namespace dravik
