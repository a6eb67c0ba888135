/*
 * Exercises the state database module through its public functions: opening the folder, schema and
 * journal; the meta key-value store and cursor parsing; the base, remote, swaps and dirs tables;
 * transactions; staged refills; batched adoption; change watching; and the cached computers list.
 * A fixture gives each test a fresh scratch folder and opens a StateDb there. Its raw helper runs
 * SQL through a separate sqlite3 connection to plant foreign tables, triggers or wrongly typed
 * values that the module's own writers would not produce. Small helpers turn Result values into
 * non-fatal gtest expectations carrying the error text, so a failed call is reported and the test
 * goes on.
 */
#include "dravik/engine/state_db.hpp"
#include "dravik_test/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace dravik {
namespace {

namespace fs = std::filesystem;

class StateDbTest : public ::testing::Test {
protected:
    // Records a failed open as a non-fatal expectation with the error text, then returns the
    // connection moved out of the result.
    StateDb open(const fs::path& where) {
        auto db = open_state_db(where);
        EXPECT_TRUE(db.has_value()) << (db ? "" : error_text(db.error()));
        return std::move(*db);
    }
    // Opens in the fixture's own folder. Tests that need one database per case call open(path)
    // with their own ScratchFolder instead.
    StateDb open() { return open(dir_); }

    // Runs SQL on a connection of the test's own, as another program would.
    void raw(const std::string& sql) {
        sqlite3* handle = nullptr;
        // Uses the same file name that open_state_db uses inside its folder, so these statements
        // land in the database the module opened.
        ASSERT_EQ(sqlite3_open((dir_ / "state.db").c_str(), &handle), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        // The message is copied before sqlite3_free releases it, because the assertion below
        // reports it after the connection is closed.
        std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        // Closing comes before the assertion: ASSERT_EQ returns from the function on failure, so
        // the handle and message are released first.
        sqlite3_close(handle);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    // Declared before dir_ because members are initialized in declaration order and dir_ reads
    // this folder's path.
    test::ScratchFolder scratch_;
    fs::path dir_ = scratch_.path();
};

// Unwraps a result. On failure it records the error text and returns a value-initialized T, so the
// comparison that follows still runs and fails visibly.
template <class T>
T value_of(Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : error_text(result.error()));
    return result ? std::move(*result) : T{};
}

// Begins a transaction; a failure ends the test (gtest reports the exception).
Transaction begin(StateDb& db) {
    auto transaction = Transaction::begin(db);
    // Throwing rather than using ASSERT keeps the return type a Transaction; gtest's ASSERT macros
    // return void, which this function cannot do.
    if (!transaction) throw std::runtime_error("BEGIN failed: " + error_text(transaction.error()));
    return std::move(*transaction);
}

// Non-fatal check for writes that return nothing; the test keeps going after a failed write.
void ok(const Result<void>& result) { EXPECT_TRUE(result.has_value()) << (result ? "" : error_text(result.error())); }

TEST_F(StateDbTest, OpeningCreatesThePrivateFolderTheTablesAndTheJournal) {
    const fs::path state = dir_ / "deep" / "state";
    {
        // The state folder is two levels below the scratch folder, so opening has to create both
        // "deep" and "state".
        StateDb db = open(state);
        EXPECT_EQ(db.file(), state / "state.db");
        // A write is made so the connection has used its journal. The -wal and -shm files are
        // checked while the connection is still open, inside this block.
        ok(meta_set(db, "folder", "0123"));
        EXPECT_TRUE(fs::exists(state / "state.db-wal"));
        EXPECT_TRUE(fs::exists(state / "state.db-shm"));
    }
    struct stat info{};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits. 0700 is read, write and execute for the
    // owner and nothing for group or others, and both created levels are checked.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ / "deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((state / "state.db").c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> tables;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    // A fresh connection still reports "wal", because SQLite keeps WAL mode in the database file
    // rather than per connection.
    ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    // The query returned every table sorted by name, so this matches only if there are exactly
    // these five and no others.
    EXPECT_EQ(tables, (std::vector<std::string>{"base", "dirs", "meta", "remote", "swaps"}));
}

TEST_F(StateDbTest, AnExistingFolderKeepsItsMode) {
    // Sets the existing folder to 0750 before opening; opening must leave it as it is, unlike the
    // 0700 it gives folders it creates.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    open();
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(StateDbTest, AnExistingDatabaseKeepsItsExtraTablesAndRows) {
    // A prior database with an unrelated table, and a meta table that already has a row; opening
    // must add the missing tables and drop neither.
    raw("CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('kept');"
        "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT); INSERT INTO meta VALUES('started', '1');");
    StateDb db = open();
    // The row written before the module ever opened the file is readable through meta_get.
    EXPECT_EQ(value_of(meta_get(db, "started")), std::optional<std::string>("1"));
    ok(dirs_add(db, "a"));  // the missing tables were added
    ok(swap_add(db, SwapRow{"p.part", "a/b.txt", 1, 2, 3}));
    // The foreign table is still writable by another connection after the module has opened the
    // file.
    raw("INSERT INTO notes VALUES('still works');");
}

TEST_F(StateDbTest, SwapRowsAreWrittenReplacedAndDeleted) {
    StateDb db = open();
    const SwapRow first{"aa.part", "dir/doc.txt", 1234, 5, 1'700'000'000'123'456'789};
    ok(swap_add(db, first));
    ok(swap_add(db, SwapRow{"bb.part", "other.txt", 7, 8, 9}));
    const SwapRow again{"aa.part", "elsewhere.txt", 99, 6, 10};
    ok(swap_add(db, again));  // the same part file: the row is replaced
    auto rows = value_of(swaps_all(db));
    // The order of swaps_all is not relied on; sorting by part gives a fixed order to compare
    // against.
    std::ranges::sort(rows, {}, &SwapRow::part);
    EXPECT_EQ(rows, (std::vector<SwapRow>{again, SwapRow{"bb.part", "other.txt", 7, 8, 9}}));
    ok(swap_delete(db, "aa.part"));
    // Deleting a part that has no row succeeds.
    ok(swap_delete(db, "missing.part"));
    EXPECT_EQ(value_of(swaps_all(db)), (std::vector<SwapRow>{SwapRow{"bb.part", "other.txt", 7, 8, 9}}));
}

TEST_F(StateDbTest, AFileThatIsNotADatabaseIsRefusedAndLeftUntouched) {
    std::string junk;
    // Two hundred lines make the file much longer than zero bytes; an empty file would be accepted
    // by SQLite as an empty database.
    for (int i = 0; i < 200; ++i) junk += "this is a shopping list, not a database\n";
    {
        std::ofstream out(dir_ / "state.db", std::ios::binary);
        out << junk;
    }
    auto db = open_state_db(dir_);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, ErrorKind::Db);
    // The exact user-facing message is a fixed prefix followed by SQLite's own error text.
    EXPECT_EQ(error_text(db.error()), "The app's own notes could not be read or written: file is not a database");
    // The bytes are compared whole, so opening must not write a header or journal setting into the
    // foreign file. The check on the next line shows that no -wal file was made either.
    EXPECT_EQ(test::read_bytes(dir_ / "state.db"), junk);
    EXPECT_FALSE(fs::exists(dir_ / "state.db-wal"));
}

TEST_F(StateDbTest, AStateFolderThatCannotBeMadeIsAnIoError) {
    { std::ofstream(dir_ / "file") << "x"; }
    auto db = open_state_db(dir_ / "file" / "state");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, ErrorKind::Io);
    EXPECT_EQ(db.error().io, std::errc::not_a_directory);
}

TEST_F(StateDbTest, MetaValuesAreSetReadAndDeleted) {
    StateDb db = open();
    EXPECT_EQ(value_of(meta_get(db, "answer")), std::nullopt);
    ok(meta_set(db, "answer", std::nullopt));  // deleting what is not there changes nothing
    EXPECT_EQ(value_of(meta_get(db, "answer")), std::nullopt);
    ok(meta_set(db, "answer", "remove"));
    // A second set under the same key overwrites the first, so only "restore" is read back.
    ok(meta_set(db, "answer", "restore"));
    EXPECT_EQ(value_of(meta_get(db, "answer")), std::optional<std::string>("restore"));
    ok(meta_set(db, "empty", ""));
    EXPECT_EQ(value_of(meta_get(db, "empty")), std::optional<std::string>(""));  // empty text, not NULL
    // Passing nullopt as the value deletes a key that exists.
    ok(meta_set(db, "answer", std::nullopt));
    EXPECT_EQ(value_of(meta_get(db, "answer")), std::nullopt);
}

TEST_F(StateDbTest, TheCursorIsReadOnlyWhenItIsADecimalNumber) {
    struct Case {
        const char* stored;
        std::optional<std::int64_t> read;
    };
    // Accepted: an optional single sign, then one or more decimal digits, leading zeros allowed,
    // within int64 range. Both limits parse, and one past either limit is rejected. Rejected:
    // white space on either side, trailing text, a bare sign, two signs, fractions and hex
    // prefixes.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7a", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    StateDb db = open();
    for (const auto& c : cases) {
        // Each case overwrites the same key, so get_cursor sees only the current case's string.
        ok(meta_set(db, "cursor", std::string_view(c.stored)));
        // On failure the stored string is printed in quotes, which makes cases such as " 7" and "7
        // " easy to tell apart.
        EXPECT_EQ(value_of(get_cursor(db)), c.read) << '"' << c.stored << '"';
    }
    // A missing cursor key reads as nullopt, not as an error.
    ok(meta_set(db, "cursor", std::nullopt));
    EXPECT_EQ(value_of(get_cursor(db)), std::nullopt);
}

TEST_F(StateDbTest, TheCursorIsWrittenInPlainDecimal) {
    StateDb db = open();
    // Includes both int64 extremes. std::to_string gives the expected text: for example -5 is
    // stored as "-5", with no plus sign or padding, and reads back as the same number.
    for (std::int64_t cursor : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{42},
                                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        ok(set_cursor(db, cursor));
        EXPECT_EQ(value_of(meta_get(db, "cursor")), std::optional<std::string>(std::to_string(cursor)));
        EXPECT_EQ(value_of(get_cursor(db)), std::optional<std::int64_t>(cursor));
    }
}

TEST_F(StateDbTest, ACursorOfTheWrongTypeIsADbError) {
    StateDb db = open();
    raw("INSERT INTO meta VALUES('cursor', x'3132')");  // a blob: TEXT columns turn numbers into text
    auto cursor = get_cursor(db);
    ASSERT_FALSE(cursor.has_value());
    // A malformed string reads as nullopt, as the test above shows, but a value of another storage
    // type is an error of kind Db; the two outcomes are kept apart.
    EXPECT_EQ(cursor.error().kind, ErrorKind::Db);
}

TEST_F(StateDbTest, BaseRowsAreUpsertedReadAndDeleted) {
    StateDb db = open();
    const BaseRow first{"Docs/a.txt", "id-1", std::string(64, 'a'), 12, -3};
    const BaseRow changed{"Docs/a.txt", "id-2", std::string(64, 'b'), 99, 1'700'000'000'123'456'789};
    // An empty id with zero size and zero time is stored and read back unchanged.
    const BaseRow other{"b", "", std::string(64, 'c'), 0, 0};

    EXPECT_EQ(value_of(base_get(db, first.path)), std::nullopt);
    ok(base_upsert(db, first));
    EXPECT_EQ(value_of(base_get(db, first.path)), std::optional<BaseRow>(first));
    // Upserting at an existing path replaces every field of that row, so first is no longer
    // readable.
    ok(base_upsert(db, changed));
    ok(base_upsert(db, other));
    EXPECT_EQ(value_of(base_get(db, first.path)), std::optional<BaseRow>(changed));
    EXPECT_EQ(value_of(base_get(db, "b")), std::optional<BaseRow>(other));  // an empty id stays text

    auto all = value_of(base_all(db));
    // base_all's order is not relied on; the rows are sorted by path before comparing.
    std::sort(all.begin(), all.end(), [](const BaseRow& x, const BaseRow& y) { return x.path < y.path; });
    EXPECT_EQ(all, (std::vector<BaseRow>{changed, other}));

    ok(base_delete(db, first.path));
    // Deleting a path that has no row succeeds.
    ok(base_delete(db, "never there"));
    EXPECT_EQ(value_of(base_get(db, first.path)), std::nullopt);
    // Only "b" remains after Docs/a.txt is deleted.
    EXPECT_EQ(value_of(base_all(db)).size(), 1u);
}

TEST_F(StateDbTest, AMovedRowTakesTheNewPathInPlaceOfAnyRowThere) {
    const BaseRow moving{"a/x", "id-1", std::string(64, 'a'), 12, 7};
    const BaseRow there{"b/x", "id-2", std::string(64, 'b'), 5, 9};
    const BaseRow bystander{"a/y", "id-3", std::string(64, 'c'), 1, 2};
    struct Case {
        std::vector<BaseRow> before;
        std::vector<BaseRow> after;
    };
    // The moved row keeps every field of the row at a/x except its path.
    const BaseRow moved{"b/x", "id-1", std::string(64, 'a'), 12, 7};
    // In the second case the row that was at b/x (id-2) disappears, replaced by the moved row
    // rather than merged with it. The bystander at a/y never changes.
    const std::vector<Case> cases = {
        {{moving, bystander}, {bystander, moved}},         // to a free path
        {{moving, there, bystander}, {bystander, moved}},  // in place of the row there
        {{there, bystander}, {bystander, there}},          // nothing at the old path: nothing changes
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh folder per case, so rows from one case do not carry into the next.
        test::ScratchFolder folder;
        StateDb db = open(folder.path());
        for (const BaseRow& row : cases[i].before) ok(base_upsert(db, row));
        // Every case moves "a/x" to "b/x"; the cases differ only in which rows exist beforehand.
        ok(base_move(db, "a/x", "b/x"));
        auto all = value_of(base_all(db));
        std::sort(all.begin(), all.end(), [](const BaseRow& x, const BaseRow& y) { return x.path < y.path; });
        EXPECT_EQ(all, cases[i].after);
    }
}

TEST_F(StateDbTest, AFolderMovedWholeTakesExactlyTheRowsBelowItOrNone) {
    const auto row = [](std::string path, const char* id) {
        return BaseRow{std::move(path), id, std::string(64, 'a'), 3, 4};
    };
    // Paths beside the folder that sort next to its rows: a name that goes on
    // past the folder's, one with the character just before "/" and one just after.
    const std::vector<BaseRow> beside = {row("폴더", "f"), row("폴더-b/x", "b"), row("폴더0/x", "z"),
                                         row("폴더 옛날/x", "s")};
    const std::vector<BaseRow> below = {row("폴더/한국어.txt", "1"), row("폴더/아래/日本語 ファイル.txt", "2")};
    const std::vector<BaseRow> moved = {row("옮김/폴더/한국어.txt", "1"),
                                        row("옮김/폴더/아래/日本語 ファイル.txt", "2")};
    const BaseRow in_the_way = row("옮김/폴더/한국어.txt", "w");
    struct Case {
        const char* what;
        std::vector<BaseRow> before;
        std::int64_t rows;  // the rows the caller counts on below the folder
        bool whole;
        std::vector<BaseRow> after;
    };
    const auto joined = [](std::vector<BaseRow> a, const std::vector<BaseRow>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The move happens only when the rows under the folder match the count the caller gives. With
    // 2 rows below and 2 counted, both move and the result is true. With 3 below and 2 counted, or
    // 2 below and 3 counted, nothing moves and the result is false. Rows beside the folder,
    // including its own name as a plain file path, never move. In the last case a row already at a
    // target path is replaced.
    const std::vector<Case> cases = {
        {"exactly the rows counted on", joined(beside, below), 2, true, joined(beside, moved)},
        {"one more row below", joined(joined(beside, below), {row("폴더/남은.txt", "3")}), 2, false,
         joined(joined(beside, below), {row("폴더/남은.txt", "3")})},
        {"one row fewer", joined(beside, below), 3, false, joined(beside, below)},
        {"a row at a new path is replaced", joined(joined(beside, below), {in_the_way}), 2, true,
         joined(beside, moved)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder folder;
        StateDb db = open(folder.path());
        for (const BaseRow& one : c.before) ok(base_upsert(db, one));
        // The returned bool tells whether the whole folder moved.
        EXPECT_EQ(value_of(base_move_folder(db, "폴더", "옮김/폴더", c.rows)), c.whole);
        const auto sorted = [](std::vector<BaseRow> rows) {
            std::sort(rows.begin(), rows.end(), [](const BaseRow& x, const BaseRow& y) { return x.path < y.path; });
            return rows;
        };
        // Both sides are sorted by path, so the order of base_all and of each case's list does not
        // matter.
        EXPECT_EQ(sorted(value_of(base_all(db))), sorted(c.after));
    }
}

TEST_F(StateDbTest, RemoteUpsertKeepsOneRowPerIdAndPerPath) {
    // Both writers of a row come to the same end.
    using Writer = Result<void> (*)(StateDb&, const RemoteRow&);
    for (const Writer write : {Writer{&remote_upsert}, Writer{&remote_put}}) {
        // The function pointer is compared to pick the name shown in the trace.
        SCOPED_TRACE(write == &remote_upsert ? "remote_upsert" : "remote_put");
        test::ScratchFolder folder;
        StateDb db = open(folder.path());
        ok(write(db, {"A", "p", 1, 10.5, "aa"}));
        ok(write(db, {"B", "q", 2, 20.25, std::nullopt}));
        ok(write(db, {"B", "p", 3, 30.0, "bb"}));  // B moves onto A's path; A goes

        auto all = value_of(remote_all(db));
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0], (RemoteRow{"B", "p", 3, 30.0, "bb"}));
        // After the clash only B remains, at p; A's id and B's old path q both read as absent.
        EXPECT_EQ(value_of(remote_by_id(db, "A")), std::nullopt);
        EXPECT_EQ(value_of(remote_by_path(db, "q")), std::nullopt);
        EXPECT_EQ(value_of(remote_by_path(db, "p")), std::optional<RemoteRow>(all[0]));

        ok(write(db, {"B", "p", 4, 40.0, std::nullopt}));  // same id, same path: updated in place
        EXPECT_EQ(value_of(remote_by_id(db, "B")),
                  std::optional<RemoteRow>(RemoteRow{"B", "p", 4, 40.0, std::nullopt}));
        ok(write(db, {"C", "r", 5, 50.0, "cc"}));
        ok(write(db, {"B", "s", 4, 40.0, std::nullopt}));  // a move to a free path leaves the others
        // B now at s and C at r: moving B to a free path removed no other row.
        EXPECT_EQ(value_of(remote_all(db)).size(), 2u);
        EXPECT_EQ(value_of(remote_by_path(db, "r")), std::optional<RemoteRow>(RemoteRow{"C", "r", 5, 50.0, "cc"}));
    }
}

TEST_F(StateDbTest, AFailedRemoteUpsertLeavesTheMirrorAsItWas) {
    StateDb db = open();
    ok(remote_upsert(db, {"A", "p", 1, 1.0, "aa"}));
    // Another program refuses negative sizes; the insert fails after the delete ran.
    raw("CREATE TRIGGER refuse BEFORE INSERT ON remote WHEN NEW.size < 0 BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    auto outcome = remote_upsert(db, {"B", "p", -1, 2.0, std::nullopt});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Db);
    // A's row is back at p: the failed upsert undid its own delete.
    EXPECT_EQ(value_of(remote_by_path(db, "p")), std::optional<RemoteRow>(RemoteRow{"A", "p", 1, 1.0, "aa"}));

    {  // inside a caller's transaction only the upsert's own part is undone
        auto transaction = begin(db);
        ok(remote_upsert(db, {"C", "r", 5, 5.0, std::nullopt}));
        EXPECT_FALSE(remote_upsert(db, {"B", "p", -1, 2.0, std::nullopt}).has_value());
        // The outer commit keeps C's row, although an upsert failed inside the same transaction.
        ok(transaction.commit());
    }
    EXPECT_EQ(value_of(remote_by_path(db, "p")), std::optional<RemoteRow>(RemoteRow{"A", "p", 1, 1.0, "aa"}));
    // value_or gives an empty row if r is missing, so a missing row fails the comparison instead
    // of throwing.
    EXPECT_EQ(value_of(remote_by_path(db, "r")).value_or(RemoteRow{}).id, "C");
}

TEST_F(StateDbTest, BothTablesAreReadTogetherInPathOrderEachPathOnce) {
    StateDb db = open();
    const BaseRow both{"both.txt", "id-1", std::string(64, 'a'), 1, 10};
    const BaseRow here_only{"gone there.txt", "id-2", std::string(64, 'b'), 2, 20};
    const BaseRow spelled{"caf\xC3\xA9", "id-3", std::string(64, 'c'), 3, 30};  // NFC here
    const BaseRow last{"z/last.txt", "id-5", std::string(64, 'e'), 6, 60};
    for (const auto& row : {both, here_only, spelled, last}) ok(base_upsert(db, row));
    const RemoteRow at_both{"id-9", "both.txt", 4, 40.5, std::nullopt};  // another id, no hash yet
    const RemoteRow there_only{"id-4", "new.txt", 5, 50.0, "dd"};
    const RemoteRow decomposed{"id-3", "cafe\xCC\x81", 3, 30.0, "cc"};  // the same name, spelled otherwise
    const RemoteRow first{"id-6", "a.txt", 7, 70.0, "ee"};              // before every row of base
    const RemoteRow at_last{"id-5", "z/last.txt", 6, 60.0, "ff"};
    for (const auto& row : {at_both, there_only, decomposed, first, at_last}) ok(remote_upsert(db, row));

    using Pair = std::pair<std::optional<BaseRow>, std::optional<RemoteRow>>;
    std::vector<Pair> read;
    // The callback receives a pointer for each side, null where that table has no row at the path;
    // row() turns each view into an owned row kept in read.
    ok(base_and_remote_each(db, [&](const BaseRowView* base, const RemoteRowView* remote) {
        read.emplace_back(base ? std::optional<BaseRow>(base->row()) : std::nullopt,
                          remote ? std::optional<RemoteRow>(remote->row()) : std::nullopt);
    }));
    // Rows are paired by exact path, not by id: at_both has another id but is paired with both.
    // The order follows the bytes of each path, so the decomposed spelling, whose bytes go on with
    // 'e', comes before the precomposed one. Since paths are compared byte for byte, the two
    // spellings of one name come out as two entries, each with one side null. Each path appears
    // only once.
    EXPECT_EQ(read, (std::vector<Pair>{{std::nullopt, first},
                                       {both, at_both},
                                       {std::nullopt, decomposed},
                                       {spelled, std::nullopt},
                                       {here_only, std::nullopt},
                                       {std::nullopt, there_only},
                                       {last, at_last}}));

    // Either table alone.
    raw("DELETE FROM remote;");
    std::size_t bases = 0;
    ok(base_and_remote_each(db, [&](const BaseRowView* base, const RemoteRowView* remote) {
        // Counts calls that carry only a base row; with remote emptied, all four base rows come
        // through unpaired.
        bases += base != nullptr && remote == nullptr;
    }));
    EXPECT_EQ(bases, 4U);
}

TEST_F(StateDbTest, RemoteRowsAreReadWithTheirStoredTypes) {
    StateDb db = open();
    // The raw inserts store mtime once as an integer and once as a real. Reading turns 1700000000
    // into the double 1700000000.0, and a NULL sha becomes nullopt.
    raw("INSERT INTO remote VALUES('int', 'whole', 5, 1700000000, NULL);"
        "INSERT INTO remote VALUES('real', 'fraction', 5, 12.75, 'ff');");
    EXPECT_EQ(value_of(remote_by_id(db, "int")),
              std::optional<RemoteRow>(RemoteRow{"int", "whole", 5, 1700000000.0, std::nullopt}));
    EXPECT_EQ(value_of(remote_by_path(db, "fraction")),
              std::optional<RemoteRow>(RemoteRow{"real", "fraction", 5, 12.75, "ff"}));
    EXPECT_EQ(value_of(remote_by_path(db, "none")), std::nullopt);
}

TEST_F(StateDbTest, AStoredValueOfTheWrongTypeFailsTheReadAndTheNextReadWorks) {
    StateDb db = open();
    struct Case {
        const char* name;
        const char* insert;
        const char* path;
    };
    // Each case plants one base row whose column has the wrong storage type, or whose text is not
    // valid UTF-8.
    const Case cases[] = {
        {"size as text", "INSERT INTO base VALUES('s', 'i', 'h', 'big', 0)", "s"},
        {"lmtime as real", "INSERT INTO base VALUES('l', 'i', 'h', 1, 2.5)", "l"},
        {"size as blob", "INSERT INTO base VALUES('n', 'i', 'h', x'01', 2)", "n"},
        {"sha as blob", "INSERT INTO base VALUES('b', 'i', x'00ff', 1, 2)", "b"},
        {"id not UTF-8", "INSERT INTO base VALUES('u', CAST(x'ff' AS TEXT), 'h', 1, 2)", "u"},
    };
    // A well-formed row, read after each failure to show that the connection still works.
    ok(base_upsert(db, {"good", "i", "h", 1, 2}));
    for (const auto& c : cases) {
        raw(c.insert);
        auto row = base_get(db, c.path);
        ASSERT_FALSE(row.has_value()) << c.name;
        EXPECT_EQ(row.error().kind, ErrorKind::Db) << c.name;
        // The failed read left its statement reset for the next use.
        EXPECT_TRUE(value_of(base_get(db, "good")).has_value()) << c.name;
        // Removes the planted row before the next case.
        raw(std::string("DELETE FROM base WHERE path='") + c.path + "'");
    }
    // A remote mtime stored as text makes the read of all rows fail.
    raw("INSERT INTO remote VALUES('x', 'x', 1, 'soon', NULL)");
    auto all = remote_all(db);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, ErrorKind::Db);
    // With mtime now a real, the sha stored as a blob still makes the read by id fail.
    raw("UPDATE remote SET mtime=1.0, sha=x'00'");
    EXPECT_FALSE(remote_by_id(db, "x").has_value());
}

TEST_F(StateDbTest, RemoteRowsAreDeletedByPathAndById) {
    StateDb db = open();
    ok(remote_upsert(db, {"A", "a", 1, 1.0, std::nullopt}));
    ok(remote_upsert(db, {"B", "b", 1, 1.0, std::nullopt}));
    ok(remote_delete_path(db, "a"));
    ok(remote_delete_id(db, "B"));
    // Deleting an id that has no row succeeds.
    ok(remote_delete_id(db, "never"));
    EXPECT_TRUE(value_of(remote_all(db)).empty());
}

// What a watch of the mirror notes must hold every path whose row came, went
// or moved, whichever write did it; a refill makes the changes unknown.
TEST_F(StateDbTest, AWatchOfTheMirrorNotesEveryPathAWriteMovedOrRemoved) {
    struct Case {
        const char* name;
        std::function<Result<void>(StateDb&)> write;
        std::optional<std::set<std::string>> must_note;  // none: the changes are unknown
    };
    // Each write's noted paths must include the paths listed for it; extra paths may be noted, but
    // never "c", which no write touches. A refill gives nullopt, meaning the set of changed paths
    // is unknown.
    const std::vector<Case> cases = {
        {"a new row", [](StateDb& db) { return remote_upsert(db, {"N", "n", 1, 1.0, std::nullopt}); },
         std::set<std::string>{"n"}},
        {"a row moved by its id", [](StateDb& db) { return remote_upsert(db, {"A", "a2", 1, 1.0, "aa"}); },
         std::set<std::string>{"a", "a2"}},
        {"a row put on another's path", [](StateDb& db) { return remote_upsert(db, {"B", "a", 1, 1.0, "bb"}); },
         std::set<std::string>{"a", "b"}},
        {"a row moved by its id in one statement",
         [](StateDb& db) { return remote_put(db, {"A", "a2", 1, 1.0, "aa"}); }, std::set<std::string>{"a", "a2"}},
        {"a row put on another's path in one statement",
         [](StateDb& db) { return remote_put(db, {"B", "a", 1, 1.0, "bb"}); }, std::set<std::string>{"a", "b"}},
        {"a row removed by its path", [](StateDb& db) { return remote_delete_path(db, "a"); },
         std::set<std::string>{"a"}},
        {"a row removed by its id", [](StateDb& db) { return remote_delete_id(db, "B"); }, std::set<std::string>{"b"}},
        {"the mirror refilled",
         [](StateDb& db) { return remote_refill(db, std::vector<RemoteRow>{{"A", "z", 1, 1.0, std::nullopt}}); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchFolder folder;
        StateDb db = open(folder.path());
        // The three starting rows are written before the watch begins, so they are not noted.
        ok(remote_upsert(db, {"A", "a", 1, 1.0, "aa"}));
        ok(remote_upsert(db, {"B", "b", 1, 1.0, "bb"}));
        ok(remote_upsert(db, {"C", "c", 1, 1.0, "cc"}));
        watch_remote_changes(db);
        ok(c.write(db));
        const auto noted = take_remote_changes(db);
        // A refill must give nullopt, and every other write must give a set.
        ASSERT_EQ(noted.has_value(), c.must_note.has_value());
        if (noted) {
            const std::set<std::string> paths(noted->begin(), noted->end());
            for (const auto& path : *c.must_note) EXPECT_TRUE(paths.contains(path)) << path;
            EXPECT_FALSE(paths.contains("c"));
        }
        // Taking ends the watch: later writes are not noted.
        ok(remote_delete_path(db, "c"));
        // A take with no watch running gives nullopt, the same answer as unknown changes.
        EXPECT_EQ(take_remote_changes(db), std::nullopt);
    }
}

TEST_F(StateDbTest, RefillingReplacesTheMirrorOrKeepsTheOldOne) {
    StateDb db = open();
    ok(remote_upsert(db, {"old", "old", 1, 1.0, std::nullopt}));
    const std::vector<RemoteRow> listing = {
        {"A", "a", 1, 1.0, "aa"},
        {"B", "b", 2, 2.0, std::nullopt},
        {"A", "a2", 3, 3.0, std::nullopt},  // a later row of the same id wins
    };
    // The listing has two rows for id A; only the later one, at a2, is kept, and the "old" row
    // from before the refill is gone.
    ok(remote_refill(db, listing));
    auto all = value_of(remote_all(db));
    std::sort(all.begin(), all.end(), [](const RemoteRow& x, const RemoteRow& y) { return x.id < y.id; });
    EXPECT_EQ(all, (std::vector<RemoteRow>{listing[2], listing[1]}));

    // The trigger refuses D's negative size, which is reached after C's row.
    raw("CREATE TRIGGER refuse BEFORE INSERT ON remote WHEN NEW.size < 0 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<RemoteRow> broken = {{"C", "c", 1, 1.0, std::nullopt}, {"D", "d", -1, 1.0, std::nullopt}};
    auto outcome = remote_refill(db, broken);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Db);
    // The whole refill failed: the two rows from the earlier refill remain and C was not written.
    EXPECT_EQ(value_of(remote_all(db)).size(), 2u);
    EXPECT_EQ(value_of(remote_by_id(db, "C")), std::nullopt);
    ok(meta_set(db, "after", "1"));  // no transaction was left open
}

// What a long transaction wrote reaches the database file itself while the
// connection stays open (the log is copied into it), as it would with
// SQLite's own copying inside the commit: a copy of the file alone, without
// its log, holds the rows.
TEST_F(StateDbTest, ALongLogIsCopiedIntoTheDatabaseFileWhileTheConnectionStaysOpen) {
    StateDb db = open();
    constexpr std::size_t kRows = 40000;  // a few thousand pages of log
    std::vector<RemoteRow> listing;
    listing.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        listing.push_back({"id" + std::to_string(i), "folder/file " + std::to_string(i), 1, 1.0, std::string(64, 'a')});
    }
    // The staged route: clear the stage, add the listing to it, then replace the mirror from the
    // stage.
    ok(remote_stage_clear(db));
    ok(remote_stage_add(db, listing));
    ok(remote_refill_staged(db));

    test::ScratchFolder other;
    const fs::path copy = other.path() / "state.db";
    // Copies only the database file, opens the copy by itself and counts its remote rows, giving
    // -1 if the copy or the query fails.
    const auto rows_in_copy = [&]() -> std::int64_t {
        std::error_code error;
        fs::copy_file(dir_ / "state.db", copy, fs::copy_options::overwrite_existing, error);
        if (error) return -1;
        sqlite3* handle = nullptr;
        std::int64_t count = -1;
        sqlite3_stmt* statement = nullptr;
        // If an earlier step fails, the later ones are skipped. The statement stays null, and
        // sqlite3_finalize on a null statement does nothing.
        if (sqlite3_open(copy.c_str(), &handle) == SQLITE_OK &&
            sqlite3_prepare_v2(handle, "SELECT count(*) FROM remote", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        // Removes any -wal and -shm files SQLite made beside the copy, so the next copy starts
        // from the database file alone.
        for (const char* part : {"-wal", "-shm"}) fs::remove(copy.string() + part, error);
        return count;
    };
    // The copying may run beside the commit: it is waited for, within a bound
    // that only a copy that never comes reaches.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::int64_t held = rows_in_copy();
    // Polls every 20 ms until the copy holds all 40000 rows or two minutes pass.
    while (held != static_cast<std::int64_t>(kRows) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = rows_in_copy();
    }
    EXPECT_EQ(held, static_cast<std::int64_t>(kRows)) << "the database file never got the rows";
    // The module's own connection still sees every row.
    EXPECT_EQ(value_of(remote_all(db)).size(), kRows);
}

// A listing staged page by page becomes the mirror as if its rows went in one
// after another: of two rows with one id or one path, the later one wins,
// whatever the order of their paths. Without such a pair the table holds its
// rows in path order, the order planning reads them in, whatever the
// listing's order.
TEST_F(StateDbTest, AStagedListingBecomesTheMirrorTheLaterOfTwoRowsWinning) {
    struct Case {
        const char* name;
        std::vector<RemoteRow> listing;
        std::vector<RemoteRow> want;  // by id
        // Marks cases where two rows share an id or a path; only the cases without such a pair
        // check the table's own order.
        bool clash = false;
    };
    // The paths sort c, m/b, z/a, so path order is c, b, a; a_moved at "b/a" sorts before "c".
    const RemoteRow a{"A", "z/a", 1, 1.0, "aa"}, b{"B", "m/b", 2, 2.0, std::nullopt}, c{"C", "c", 3, 3.0, "cc"};
    const RemoteRow a_moved{"A", "b/a", 4, 4.0, "ab"};  // the same id, at a path before its first one
    const RemoteRow on_c{"D", "c", 5, 5.0, "dd"};       // another id at c's path
    // For example, in "an id twice, the later one first in path order", a_moved at b/a is staged
    // first and a at z/a later, so a wins even though b/a sorts first. In "a path twice", C and
    // then D are staged at path c, so D wins and C is gone.
    const std::vector<Case> cases = {
        {"each once", {a, b, c}, {a, b, c}},
        {"each once, in path order", {c, b, a}, {a, b, c}},
        {"in path order but for the last", {c, b, a, a_moved}, {a_moved, b, c}, true},
        {"an id twice", {a, b, a_moved, c}, {a_moved, b, c}, true},
        {"an id twice, the later one first in path order", {a_moved, b, a}, {a, b}, true},
        {"an id twice in path order", {a_moved, c, a}, {a, c}, true},
        {"a path twice", {c, a, on_c}, {a, on_c}, true},
        {"a path twice in a row", {b, c, on_c}, {b, on_c}, true},
    };
    for (const auto& x : cases) {
        SCOPED_TRACE(x.name);
        test::ScratchFolder folder;
        StateDb db = open(folder.path());
        // An "old" row that no listing contains; every case's expected rows omit it, so each case
        // also checks that the refill drops it.
        ok(remote_upsert(db, {"old", "old", 1, 1.0, std::nullopt}));
        ok(remote_stage_clear(db));
        // Two pages.
        const auto half = static_cast<std::ptrdiff_t>(x.listing.size() / 2);
        ok(remote_stage_add(db, std::vector<RemoteRow>(x.listing.begin(), x.listing.begin() + half)));
        ok(remote_stage_add(db, std::vector<RemoteRow>(x.listing.begin() + half, x.listing.end())));
        ok(remote_refill_staged(db));
        auto all = value_of(remote_all(db));
        if (!x.clash) {
            // remote_all's order is taken as the order in which the table holds its rows.
            EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const RemoteRow& l, const RemoteRow& r) {
                return l.path < r.path;
            })) << "the table's own order is not path order";
        }
        std::sort(all.begin(), all.end(), [](const RemoteRow& l, const RemoteRow& r) { return l.id < r.id; });
        EXPECT_EQ(all, x.want);
    }
}

// Rows adopted many at once are what one statement each would have written:
// the id of the mirror's row at the service's spelling, the rest as given; a
// path the mirror lacks is neither written nor counted; an agreed row is
// replaced. A statement that fails writes none of its rows.
TEST_F(StateDbTest, RowsAdoptedAtOnceAreThoseAdoptedOneByOne) {
    const std::string sha(64, 'a');
    std::vector<std::string> paths, there;
    // kAdoptedAtOnce is the only batch size the call accepts, as the last check in this test
    // shows.
    for (std::size_t i = 0; i < kAdoptedAtOnce; ++i) {
        paths.push_back("d/f" + std::to_string(i));
        there.push_back("D/f" + std::to_string(i));  // the service spells the folder otherwise
    }
    std::vector<AdoptedRow> rows;
    rows.reserve(paths.size());
    // The fourth value is the size, 10 + i, so row 3 has size 13.
    for (std::size_t i = 0; i < paths.size(); ++i) rows.push_back({paths[i], there[i], sha, 10 + std::int64_t(i), 7});
    StateDb db = open();
    // The mirror holds every row but the first; the second is agreed already.
    for (std::size_t i = 1; i < paths.size(); ++i)
        ok(remote_upsert(db, {"id" + std::to_string(i), there[i], 1, 1.0, std::nullopt}));
    // paths[1] already has a base row with other values, which adoption must replace.
    ok(base_upsert(db, {paths[1], "old", std::string(64, 'b'), 1, 1}));

    // Row 0 has no mirror row, so it is neither written nor counted, which gives kAdoptedAtOnce -
    // 1.
    EXPECT_EQ(value_of(base_adopt_remote_at_once(db, rows)), std::int64_t(kAdoptedAtOnce) - 1);
    EXPECT_EQ(value_of(base_get(db, paths[0])), std::nullopt);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        // Each written row carries the mirror's id and the given sha, size and last value, under
        // the local path.
        EXPECT_EQ(value_of(base_get(db, paths[i])),
                  (BaseRow{paths[i], "id" + std::to_string(i), sha, 10 + std::int64_t(i), 7}));
    }

    // One row that fails: none is written.
    ok(base_delete(db, paths[2]));
    // Removes paths[2] from base, then adds a trigger that refuses updates of base to a negative
    // size; rows[3] is then given size -1.
    raw("CREATE TRIGGER refuse BEFORE UPDATE ON base WHEN NEW.size < 0 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    rows[3].size = -1;
    auto failed = base_adopt_remote_at_once(db, rows);
    ASSERT_FALSE(failed.has_value());
    // paths[2] was not written back, although its own row was valid: the failed batch wrote none
    // of its rows.
    EXPECT_EQ(value_of(base_get(db, paths[2])), std::nullopt);
    // Row 3 keeps size 13 from the first adoption.
    EXPECT_EQ(value_of(base_get(db, paths[3]))->size, 13);

    // Any other number of rows is refused.
    EXPECT_FALSE(base_adopt_remote_at_once(db, std::span(rows).first(kAdoptedAtOnce - 1)).has_value());
    EXPECT_EQ(value_of(base_get(db, paths[2])), std::nullopt);
}

TEST_F(StateDbTest, DirsAreASet) {
    StateDb db = open();
    ok(dirs_add(db, "a"));
    // Adding a folder already in the set succeeds and adds no duplicate.
    ok(dirs_add(db, "a"));
    ok(dirs_add(db, "a/b"));
    EXPECT_EQ(value_of(dirs_all(db)), (std::set<std::string>{"a", "a/b"}));
    ok(dirs_delete(db, "a"));
    // Deleting a folder that is not in the set succeeds.
    ok(dirs_delete(db, "missing"));
    EXPECT_EQ(value_of(dirs_all(db)), (std::set<std::string>{"a/b"}));
}

TEST_F(StateDbTest, ATransactionRollsBackUnlessCommitted) {
    StateDb db = open();
    {
        auto transaction = begin(db);
        ok(dirs_add(db, "dropped"));
    }
    EXPECT_TRUE(value_of(dirs_all(db)).empty());
    {
        auto transaction = begin(db);
        ok(dirs_add(db, "kept"));
        ok(transaction.commit());
        // Committing the same transaction a second time is a Db error.
        auto again = transaction.commit();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, ErrorKind::Db);
    }
    EXPECT_EQ(value_of(dirs_all(db)), (std::set<std::string>{"kept"}));
    {
        auto outer = begin(db);
        // Beginning a second transaction while one is open on the same connection is refused as a
        // Db error; the outer one then rolls back at the end of its scope.
        auto nested = Transaction::begin(db);
        ASSERT_FALSE(nested.has_value());
        EXPECT_EQ(nested.error().kind, ErrorKind::Db);
    }
}

TEST_F(StateDbTest, AMovedConnectionKeepsWorking) {
    StateDb first = open();
    ok(meta_set(first, "k", "v"));
    // Only the moved-to object is used afterwards; it still reads what was written through first.
    StateDb second = std::move(first);
    EXPECT_EQ(value_of(meta_get(second, "k")), std::optional<std::string>("v"));
}

TEST_F(StateDbTest, AnotherConnectionSeesCommittedRows) {
    StateDb writer = open();
    StateDb reader = open();
    // The write is not inside an explicit transaction, so it is committed at once and visible to
    // the reader's separate connection.
    ok(base_upsert(writer, {"a", "i", "h", 1, 2}));
    EXPECT_TRUE(value_of(base_get(reader, "a")).has_value());
}

TEST_F(StateDbTest, AWriterWaitsForAnotherConnectionsTransaction) {
    StateDb engine = open();
    StateDb shell = open();
    std::atomic<bool> begun{false};
    // The thread holds a write transaction on the engine connection for 300 ms before committing.
    std::thread holder([&] {
        auto transaction = begin(engine);
        ok(dirs_add(engine, "held"));  // now the write lock is taken
        // Set only after the write, so the write lock is held by the time the main thread writes.
        begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ok(transaction.commit());
    });
    while (!begun) std::this_thread::yield();
    // Without the busy timeout this would fail at once with "database is locked".
    ok(meta_set(shell, "answer", "remove"));
    holder.join();
    // The main thread's write finished after the holder committed, so each connection sees both
    // rows.
    EXPECT_EQ(value_of(meta_get(engine, "answer")), std::optional<std::string>("remove"));
    EXPECT_EQ(value_of(dirs_all(shell)), (std::set<std::string>{"held"}));
}

TEST_F(StateDbTest, AHundredThousandRowsInOneTransaction) {
    constexpr int kRows = 100'000;
    StateDb db = open();
    {
        auto transaction = begin(db);
        for (int i = 0; i < kRows; ++i) {
            // Paths are spread over 100 folders by i % 100; for example, i = 4507 gives
            // folder7/file4507.
            const std::string path = "folder" + std::to_string(i % 100) + "/file" + std::to_string(i);
            auto stored = base_upsert(db, {path, "id" + std::to_string(i), std::string(64, 'e'), i, i});
            // ASSERT stops the test at the first failure instead of reporting up to 200000 of
            // them.
            ASSERT_TRUE(stored.has_value()) << error_text(stored.error());
            stored = remote_upsert(db, {"id" + std::to_string(i), path, i, i + 0.5, std::nullopt});
            ASSERT_TRUE(stored.has_value()) << error_text(stored.error());
        }
        ok(transaction.commit());
    }
    EXPECT_EQ(value_of(base_all(db)).size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(value_of(remote_all(db)).size(), static_cast<std::size_t>(kRows));
    // value_or gives a default row if the path is missing; the row for i = 4507 has size 4507.
    EXPECT_EQ(value_of(base_get(db, "folder7/file4507")).value_or(BaseRow{}).size, 4507);
}

TEST_F(StateDbTest, ComputersCachedReadsOnlyAnArrayOfStrings) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::vector<std::string> read;
    };
    // Only a whole value that is a JSON array of strings is read, with white space allowed around
    // it. Anything else, including an array with one non-string, gives an empty list rather than
    // part of the list.
    const Case cases[] = {
        {"missing", std::nullopt, {}},
        {"strings", R"(["Office Mac","Laptop"])", {"Office Mac", "Laptop"}},
        {"white space around", " [\"a\"]\n\t ", {"a"}},
        {"empty array", "[]", {}},
        {"a number among strings", R"(["a",1,"b"])", {}},
        {"an object", R"({"a":"b"})", {}},
        {"trailing text", R"(["a"] x)", {}},
        {"not JSON", "Laptop", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        {
            // The connection is closed at the end of this block, before computers_cached, which
            // takes the folder path rather than an open connection.
            StateDb db = open();
            if (c.stored) {
                ok(meta_set(db, "computers", *c.stored));
            } else {
                ok(meta_set(db, "computers", std::nullopt));
            }
        }
        EXPECT_EQ(computers_cached(dir_), c.read) << c.name;
    }
}

TEST_F(StateDbTest, ComputersCachedOnANewFolderLeavesAnEmptyDatabase) {
    const fs::path state = dir_ / "never-synced";
    // With no database in the folder, the call creates one, and a later open finds it empty.
    EXPECT_TRUE(computers_cached(state).empty());
    EXPECT_TRUE(fs::exists(state / "state.db"));
    StateDb db = open(state);
    EXPECT_TRUE(value_of(base_all(db)).empty());
}

TEST_F(StateDbTest, ComputersCachedOnAForeignFileGivesNothingAndChangesNothing) {
    { std::ofstream(dir_ / "state.db", std::ios::binary) << std::string(4096, 'x'); }
    // A file of 4096 'x' bytes gives an empty list, and the check below shows the file's bytes are
    // unchanged.
    EXPECT_TRUE(computers_cached(dir_).empty());
    EXPECT_EQ(test::read_bytes(dir_ / "state.db"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace dravik
