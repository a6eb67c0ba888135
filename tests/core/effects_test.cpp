#include "engine/effects.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "dravik/engine/trash.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/rename_faults.hpp"
#include "dravik_test/temp_folder.hpp"
#include "dravik_test/zone_guard.hpp"

namespace dravik {
namespace {

using test::ZoneGuard;

namespace fs = std::filesystem;
using test::read_bytes;
using test::sha256_hex;
using test::write_bytes;

// ---- Conflict copy names ----------------------------------------------------

TEST(ConflictCopyName, NamesInEveryLanguage) {
    // Each row gives the path, device name, language code, month, day and copy number `n`. An `n`
    // of 1 adds no number; a higher one follows the day, as in "Mar 5 2". Spanish puts the day
    // first ("31 dic 3"), and a language without its own wording ("fr") gets the English form.
    struct Case {
        const char* label;
        const char* path;
        const char* device;
        const char* lang;
        int month, day, n;
        const char* expected;
    };
    // The suffix goes before the last dot of the final name only. ".profile" and "v1.2/README"
    // therefore take it at the end. Slashes and colons in the device name become spaces, and
    // surrounding whitespace is trimmed.
    const Case cases[] = {
        {"english", "notes.txt", "Desk", "en", 3, 5, 1, "notes (from Desk, Mar 5).txt"},
        {"english numbered", "notes.txt", "Desk", "en", 3, 5, 2, "notes (from Desk, Mar 5 2).txt"},
        {"spanish", "notes.txt", "Desk", "es", 3, 5, 1, "notes (de Desk, 5 mar).txt"},
        {"spanish december", "notes.txt", "Desk", "es", 12, 31, 3, "notes (de Desk, 31 dic 3).txt"},
        {"korean", "notes.txt", "Desk", "ko", 3, 5, 1, "notes (Desk에서, 3월 5일).txt"},
        {"other language is english", "notes.txt", "Desk", "fr", 8, 1, 1, "notes (from Desk, Aug 1).txt"},
        {"unsafe device characters", "dir/Report.final.pdf", "a/b:c", "en", 3, 5, 1,
         "dir/Report.final (from a b c, Mar 5).pdf"},
        {"device trimmed", "a.txt", "  Desk\t", "en", 1, 9, 1, "a (from Desk, Jan 9).txt"},
        {"leading dot only", ".profile", "Desk", "en", 3, 5, 1, ".profile (from Desk, Mar 5)"},
        {"no extension", "deep/er/Makefile", "Desk", "en", 3, 5, 1, "deep/er/Makefile (from Desk, Mar 5)"},
        {"dot in folder only", "v1.2/README", "Desk", "en", 3, 5, 1, "v1.2/README (from Desk, Mar 5)"},
    };
    // Whole names are compared, so any change to spacing or punctuation in a language's pattern
    // fails here with that row's label.
    for (const auto& c : cases)
        EXPECT_EQ(conflict_copy_name(c.path, c.device, c.lang, c.month, c.day, c.n), c.expected) << c.label;
}

// The limit is 250 bytes for the final name component, suffix included. The folder prefix is not
// counted.
TEST(ConflictCopyName, LongStemsAreCutWithoutSplittingACharacter) {
    // A 30-byte suffix: " (from Desk1234, Mar 5).txt" padded by the device name.
    const std::string device = "Desk12345";  // " (from Desk12345, Mar 5)" is 24 bytes, ".txt" 4: 28
    // " (from " is 7 bytes, "Desk12345" 9, ", Mar 5)" 8 and ".txt" 4, so this suffix is 28 bytes.
    const std::string suffix = " (from " + device + ", Mar 5).txt";
    const std::string stem(260, 'a');
    const std::string name = conflict_copy_name("f/" + stem + ".txt", device, "en", 3, 5, 1);
    // The 260-byte stem plus the 28-byte suffix would be 288 bytes, so the stem is cut to 250 - 28
    // = 222 bytes.
    EXPECT_EQ(name, "f/" + std::string(250 - suffix.size(), 'a') + suffix);
    // Subtracting the 2 bytes of "f/" shows that only the last component is held to 250.
    EXPECT_EQ(name.size() - 2, 250u);

    // Three-byte characters: the cut moves back to a character's start.
    std::string wide;
    // Each "한" is three bytes in UTF-8, so the stem is 300 bytes.
    for (int i = 0; i < 100; ++i) wide += "한";
    // After the 28-byte suffix, 222 bytes of room are left, which holds 74 whole characters.
    const std::string cut = conflict_copy_name(wide + ".txt", device, "en", 3, 5, 1);
    EXPECT_LE(cut.size(), 250u);
    // Taking off the known suffix leaves the kept stem. Its length must be a multiple of three and
    // it must be a prefix of the original, so no character was split.
    const std::string kept = cut.substr(0, cut.size() - suffix.size());
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(kept, wide.substr(0, kept.size()));

    // A suffix longer than 250 bytes leaves no stem.
    const std::string huge_device(300, 'd');
    // Here the suffix is 7 + 300 + 8 + 4 = 319 bytes. The stem is dropped entirely and the suffix
    // is kept whole, even though the name then exceeds 250.
    const std::string bare = conflict_copy_name("x.txt", huge_device, "en", 3, 5, 1);
    EXPECT_EQ(bare, " (from " + huge_device + ", Mar 5).txt");
}

// ---- Local dates and the local trash ---------------------------------------

TEST(LocalDate, FollowsTheTimeZone) {
    // 2025-03-05 23:30 UTC.
    test::FakeClock clock(Clock::Wall::time_point{} + std::chrono::seconds(1741217400));
    // Zones are POSIX TZ strings. The clock reads 23:30 UTC, so only a zone far enough ahead of
    // UTC moves the date.
    struct Case {
        const char* zone;
        LocalDate expected;
    };
    const Case cases[] = {
        {"UTC0", {2025, 3, 5}},
        {"KST-9", {2025, 3, 6}},
        {"PST8PDT", {2025, 3, 5}},
    };
    // Each iteration holds its own `ZoneGuard`. "KST-9" is nine hours ahead, giving 08:30 on March
    // 6; "PST8PDT" is behind UTC, so the date stays March 5.
    for (const auto& c : cases) {
        ZoneGuard zone(c.zone);
        EXPECT_EQ(local_date(clock), c.expected) << c.zone;
    }
    // The copy name takes its day from the local date. Under KST it reads 3월 6일, one day after the
    // UTC date.
    ZoneGuard zone("KST-9");
    EXPECT_EQ(conflict_copy_name("a.txt", "Desk", "ko", local_date(clock).month, local_date(clock).day, 1),
              "a (Desk에서, 3월 6일).txt");
}

// The year is padded to four digits and the month and day to two, so the names sort as text and
// 987 becomes "0987".
TEST(LocalDate, FolderNameHasFixedWidths) {
    // The folder name is year-month-day with dashes, the form used for the day folders under the
    // state folder's trash.
    EXPECT_EQ(date_folder_name({2025, 3, 5}), "2025-03-05");
    EXPECT_EQ(date_folder_name({987, 12, 31}), "0987-12-31");
}

// Mixes in the `root`, `outside` and `scratch` folders used by the tests below.
class LocalFilesTest : public ::testing::Test, protected test::RootAndOutside {};

// The trash mirrors the removed path under state/trash/<day>/. A taken name gets " (n)" after the
// whole name, extension included, using the next free number.
TEST_F(LocalFilesTest, LocalTrashNumbersTakenNames) {
    const fs::path state = scratch.path() / "state";
    const fs::path day = state / "trash" / "2025-03-05" / "docs";
    write_bytes(day / "report.pdf", "one");
    write_bytes(day / "report.pdf (2)", "two");
    write_bytes(root / "docs" / "report.pdf", "three");

    // The call returns the place the file ended up, so the caller can report it.
    auto placed = move_to_local_trash(root, "docs/report.pdf", state, {2025, 3, 5}, "docs/report.pdf");
    ASSERT_TRUE(placed) << error_text(placed.error());
    EXPECT_EQ(*placed, day / "report.pdf (3)");
    EXPECT_EQ(read_bytes(day / "report.pdf (3)"), "three");
    // The earlier trashed files with the same name are left untouched.
    EXPECT_EQ(read_bytes(day / "report.pdf"), "one");
    EXPECT_FALSE(fs::exists(root / "docs" / "report.pdf"));
}

// A file and then a folder of one name removed on the same day: the folder's
// place in the trash is taken by the file, so the folder is numbered too.
TEST_F(LocalFilesTest, LocalTrashNumbersAFolderTakenByAFile) {
    const fs::path state = scratch.path() / "state";
    const fs::path day = state / "trash" / "2025-03-05";
    write_bytes(day / "docs", "a file once named docs");
    write_bytes(root / "docs" / "report.pdf", "in the folder docs");

    auto placed = move_to_local_trash(root, "docs/report.pdf", state, {2025, 3, 5}, "docs/report.pdf");
    ASSERT_TRUE(placed) << error_text(placed.error());
    EXPECT_EQ(*placed, day / "docs (2)" / "report.pdf");
    EXPECT_EQ(read_bytes(day / "docs (2)" / "report.pdf"), "in the folder docs");
    // The earlier file named "docs" keeps its place and content.
    EXPECT_EQ(read_bytes(day / "docs"), "a file once named docs");
}

// Whatever makes the rename into the trash fail (another volume, a file
// system without the no-replace rename, a refusal), the file is copied into
// the trash and then removed from the folder.
TEST_F(LocalFilesTest, LocalTrashCopiesWhenTheRenameFailsForAnyReason) {
    const fs::path state = scratch.path() / "state";
    const fs::path day = state / "trash" / "2025-03-05" / "docs";
    // Each errno value makes the no-replace rename fail a different way. Every one must lead to
    // the same copy-then-remove result.
    for (const int error : {EXDEV, EINVAL, EPERM, EIO}) {
        SCOPED_TRACE(error);
        write_bytes(root / "docs" / "report.pdf", "mine");
        // An mtime of 1000 s lets the test check that the copy keeps it; it is reported in
        // nanoseconds as 1000'000'000'000.
        test::set_mtime_seconds(root / "docs" / "report.pdf", 1000);
        test::fail_next_noreplace_renames(error);
        auto placed = move_to_local_trash(root, "docs/report.pdf", state, {2025, 3, 5}, "docs/report.pdf");
        // The faults are cleared before any assertion can leave the test, so a failure cannot
        // carry them into later iterations or tests.
        test::clear_rename_faults();
        ASSERT_TRUE(placed) << error_text(placed.error());
        EXPECT_EQ(read_bytes(*placed), "mine");
        EXPECT_EQ(file_size_mtime(*placed)->mtime, 1000'000'000'000LL);
        EXPECT_FALSE(fs::exists(root / "docs" / "report.pdf"));
    }
    // The four passes through the loop each trash "report.pdf", so the copy path numbers names as
    // well: report.pdf, then (2), (3) and (4).
    EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), 4);
}

TEST_F(LocalFilesTest, NothingIsWrittenThroughALinkedFolder) {
    write_bytes(root / "a.txt", "mine");
    fs::create_directory_symlink(outside, root / "link");

    // A folder link on the target path makes the rename fail with an Io error rather than write
    // into `outside`.
    auto moved = rename_noreplace_inside(root, "a.txt", "link/a.txt");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ErrorKind::Io);
    auto deeper = make_folders_inside(root, "link/new");
    EXPECT_FALSE(deeper);
    // A ".." path is refused as well as a path through the link.
    EXPECT_FALSE(make_folders_inside(root, "../escape"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_bytes(root / "a.txt"), "mine");
    // `entry_type_inside` reports Other for anything under a link, Link for the link itself and
    // None for a missing path.
    EXPECT_EQ(entry_type_inside(root, "link/a.txt"), EntryType::Other);
    EXPECT_EQ(entry_type_inside(root, "link"), EntryType::Link);
    EXPECT_EQ(entry_type_inside(root, "nothing/here"), EntryType::None);
}

// A file is opened for its content by its path in the NFC form the scanner
// keys it by, whatever spelling its folders have on disk; a link on the way,
// in either spelling, is never followed.
TEST_F(LocalFilesTest, SnapshotIsOpenedThroughAFolderSpelledInNfd) {
    // Both spellings are "café": the first uses the precomposed é, the second "e" plus a combining
    // accent.
    const std::string nfc_folder = "caf\xc3\xa9";
    const std::string nfd_folder = "cafe\xcc\x81";
    write_bytes(root / nfd_folder / "a.txt", "mine");
    test::set_mtime_seconds(root / nfd_folder / "a.txt", 1000);
    // The snapshot holds the path in NFC form, a size of 4 and an mtime in nanoseconds. The open
    // succeeds only while the file on disk still matches it.
    const LocalEntry snapshot{(root / nfc_folder / "a.txt").string(), 4, 1000'000'000'000LL};
    auto opened = open_snapshot(root, snapshot);
    ASSERT_TRUE(opened) << error_text(opened.error());
    ASSERT_TRUE(*opened) << "the file in the NFD folder was taken for changed";
    char bytes[8] = {};
    // Reading through the returned descriptor yields the file's bytes, showing that the NFD folder
    // was really reached.
    EXPECT_EQ(::read((*opened)->get(), bytes, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes), "mine");

    write_bytes(outside / "b.txt", "outside");
    test::set_mtime_seconds(outside / "b.txt", 1000);
    // The link's name is spelled in NFD, while the snapshot's path below spells it in NFC.
    fs::create_directory_symlink(outside, root / ("ne\xcc\x81"));
    const LocalEntry through_link{(root / "n\xc3\xa9" / "b.txt").string(), 7, 1000'000'000'000LL};
    auto refused = open_snapshot(root, through_link);
    // A link on the way is not an error. The outer result succeeds but holds no file, as it would
    // for a changed file.
    ASSERT_TRUE(refused) << error_text(refused.error());
    EXPECT_FALSE(*refused);
}

TEST_F(LocalFilesTest, RenamesNeverReplaceAFileThatAppeared) {
    write_bytes(root / "a.txt", "mine");
    write_bytes(root / "b.txt", "appeared");
    auto moved = rename_noreplace_inside(root, "a.txt", "b.txt");
    ASSERT_TRUE(moved);
    // A taken target is reported as `NameTaken`, not as an error, and neither file is touched.
    EXPECT_EQ(*moved, Renamed::NameTaken);
    EXPECT_EQ(read_bytes(root / "a.txt"), "mine");
    EXPECT_EQ(read_bytes(root / "b.txt"), "appeared");

    // Missing folders on the target path are created as part of the rename.
    auto fresh = rename_noreplace_inside(root, "a.txt", "sub/dir/c.txt");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, Renamed::Done);
    EXPECT_EQ(read_bytes(root / "sub/dir/c.txt"), "mine");
}

TEST_F(LocalFilesTest, ReplacementChecksTheFileItReplaces) {
    write_bytes(root / "new.part", "fetched");
    write_bytes(root / "doc.txt", "planned");
    test::set_mtime_seconds(root / "doc.txt", 1000);
    // The planned size and mtime are the facts `replace_checked_inside` compares against.
    const auto planned = *file_size_mtime(root / "doc.txt");

    // Changed since planning: swapped back, nothing lost.
    write_bytes(root / "doc.txt", "edited, longer");
    test::set_mtime_seconds(root / "doc.txt", 1000);
    auto refused = replace_checked_inside(root, "new.part", "doc.txt", planned);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, Replaced::NotExpected);
    EXPECT_EQ(read_bytes(root / "doc.txt"), "edited, longer");
    EXPECT_EQ(read_bytes(root / "new.part"), "fetched");

    // As planned: replaced, and the old file is gone.
    write_bytes(root / "doc.txt", "planned");
    test::set_mtime_seconds(root / "doc.txt", 1000);
    auto replaced = replace_checked_inside(root, "new.part", "doc.txt", planned);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, Replaced::Done);
    EXPECT_EQ(read_bytes(root / "doc.txt"), "fetched");
    EXPECT_FALSE(fs::exists(root / "new.part"));

    // A link in the file's place is not the planned file either.
    write_bytes(root / "new.part", "fetched");
    fs::remove(root / "doc.txt");
    // A link in place is never taken for the planned file, whatever it points to, and it stays as
    // it was.
    fs::create_symlink(outside / "x", root / "doc.txt");
    auto linked = replace_checked_inside(root, "new.part", "doc.txt", planned);
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, Replaced::NotExpected);
    EXPECT_TRUE(fs::is_symlink(root / "doc.txt"));
}

// ---- Steps against the stand-in -----------------------------------------------

class EffectsTest : public test::PassFixture {
protected:
    // The report goes in by value, so a test can start with flags such as `full` set.
    // `apply_action` changes it in place, and log lines are collected into `lines`. EXPECT is used
    // rather than ASSERT, so the report still comes back when the step fails.
    SyncReport run(const SyncAction& action, SyncReport report = {}) {
        PassContext pass = context();
        auto done = apply_action(pass, action, report, [this](std::string_view line) { lines.emplace_back(line); });
        EXPECT_TRUE(done) << (done ? "" : error_text(done.error()));
        return report;
    }
};

// With `full` already set on the report, KeepBoth sends nothing. It counts nothing and logs
// nothing, and the local file stays as it was.
TEST_F(EffectsTest, KeepBothDoesNothingWhenTheServiceIsFull) {
    auto snap = local("a.txt", "mine");
    remote("a.txt", "theirs");
    SyncReport full;
    full.full = true;
    auto report = run(make_action("a.txt", ActionKind::KeepBoth, "", &snap, sha256_hex("mine")), full);
    EXPECT_EQ(report.kept_both, 0u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(read_bytes(at("a.txt")), "mine");
}

// The two sides differ. The conflict copy is the plain name plus a suffix, numbered 2 here because
// the service already holds the plain copy name.
TEST_F(EffectsTest, KeepBothKeepsBothCopiesOnBothSides) {
    auto snap = local("docs/a.txt", "mine");
    auto row = remote("docs/a.txt", "theirs");
    // The plain copy name is held in the service already: the copy takes number 2.
    remote("docs/a (from Desk, Mar 5).txt", "older copy");

    // The result is the service's version at the path on both sides and "mine" in the copy on both
    // sides, with base rows for both. It counts only as kept_both, not as fetched or sent.
    auto report = run(make_action("docs/a.txt", ActionKind::KeepBoth, "", &snap, sha256_hex("mine")));
    const std::string copy = "docs/a (from Desk, Mar 5 2).txt";
    EXPECT_EQ(report.kept_both, 1u);
    EXPECT_EQ(report.fetched, 0u);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_FALSE(report.again);
    EXPECT_EQ(read_bytes(at("docs/a.txt")), "theirs");
    EXPECT_EQ(read_bytes(at(copy)), "mine");
    ASSERT_TRUE(service.file(copy));
    EXPECT_EQ(service.file(copy)->content, "mine");
    EXPECT_EQ(service.file("docs/a.txt")->content, "theirs");
    ASSERT_TRUE(base("docs/a.txt"));
    EXPECT_EQ(base("docs/a.txt")->sha, sha256_hex("theirs"));
    ASSERT_TRUE(base(copy));
    EXPECT_EQ(base(copy)->sha, sha256_hex("mine"));
    // The log line names the original by its full path and the copy by its file name only.
    EXPECT_EQ(lines.front(), "Keeping both: docs/a.txt and a (from Desk, Mar 5 2).txt");
    (void)row;
}

// The file changed after the snapshot, so KeepBoth only asks for another pass and leaves both
// sides alone.
TEST_F(EffectsTest, KeepBothOfAChangedFileOnlyAsksForAnotherPass) {
    auto snap = local("a.txt", "mine");
    remote("a.txt", "theirs");
    test::write_bytes(at("a.txt"), "mine, edited");
    auto report = run(make_action("a.txt", ActionKind::KeepBoth, "", &snap, sha256_hex("mine")));
    EXPECT_TRUE(report.again);
    EXPECT_EQ(report.kept_both, 0u);
    EXPECT_EQ(read_bytes(at("a.txt")), "mine, edited");
    EXPECT_EQ(service.file("a.txt")->content, "theirs");
}

// The day folder already holds report.pdf and report.pdf (2), so the third copy takes (3). The
// agreed base row is dropped and `refresh_folders` is set.
TEST_F(EffectsTest, RemoveHereGoesToTheNumberedLocalTrash) {
    const fs::path day = state / "trash" / "2025-03-05";
    write_bytes(day / "report.pdf", "1");
    write_bytes(day / "report.pdf (2)", "2");
    auto snap = local("report.pdf", "3");
    auto row = remote("report.pdf", "3");
    agree("report.pdf", row, snap);

    auto report = run(make_action("report.pdf", ActionKind::RemoveHere, "", &snap, std::nullopt));
    EXPECT_EQ(report.removed_here, 1u);
    EXPECT_TRUE(refresh_folders);
    EXPECT_FALSE(fs::exists(at("report.pdf")));
    EXPECT_EQ(read_bytes(day / "report.pdf (3)"), "3");
    EXPECT_FALSE(base("report.pdf"));
    EXPECT_EQ(lines, std::vector<std::string>{"Removing here (to the trash): report.pdf"});
}

// With `system_trash` on, the file is handed to the trash seam, recorded in `given`, and no local
// trash is made. Once the seam refuses, the dated local trash is used.
TEST_F(EffectsTest, RemoveHereUsesTheSystemTrashAndFallsBackWhenItRefuses) {
    config.system_trash = true;
    auto snap = local("a.txt", "a");
    auto report = run(make_action("a.txt", ActionKind::RemoveHere, "", &snap, std::nullopt));
    EXPECT_EQ(report.removed_here, 1u);
    ASSERT_EQ(trash->given.size(), 1u);
    EXPECT_EQ(trash->given[0], at("a.txt"));
    EXPECT_FALSE(fs::exists(state / "trash"));

    trash->refuse = true;
    auto again = local("b.txt", "b");
    report = run(make_action("b.txt", ActionKind::RemoveHere, "", &again, std::nullopt));
    EXPECT_EQ(report.removed_here, 1u);
    EXPECT_EQ(read_bytes(state / "trash" / "2025-03-05" / "b.txt"), "b");
}

// Moving the mtime breaks the match with the snapshot. The removal is skipped, and the step asks
// for another pass instead.
TEST_F(EffectsTest, RemoveHereOfAChangedFileKeepsIt) {
    auto snap = local("a.txt", "a");
    test::set_mtime_seconds(at("a.txt"), 1741000100);
    auto report = run(make_action("a.txt", ActionKind::RemoveHere, "", &snap, std::nullopt));
    EXPECT_TRUE(report.again);
    EXPECT_EQ(report.removed_here, 0u);
    EXPECT_TRUE(fs::exists(at("a.txt")));
}

TEST_F(EffectsTest, RemoveThereByAnswer) {
    // 200: removed; the service keeps it in its trash.
    auto row = remote("gone.txt", "g");
    ASSERT_TRUE(base_upsert(*db, BaseRow{"gone.txt", row.id, *row.sha, 1, 1}));
    // RemoveThere takes no local snapshot, since the file is gone here.
    auto report = run(make_action("gone.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt));
    EXPECT_EQ(report.removed_there, 1u);
    EXPECT_FALSE(service.file("gone.txt"));
    ASSERT_EQ(service.trash(false).size(), 1u);
    EXPECT_FALSE(base("gone.txt"));
    EXPECT_FALSE(mirror("gone.txt"));

    // 404: already gone, counted as removed.
    ASSERT_TRUE(base_upsert(*db, BaseRow{"never.txt", "x", sha256_hex("n"), 1, 1}));
    // The id "x" is unknown to the service. The 404 that follows still counts as a removal.
    report = run(make_action("never.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt));
    EXPECT_EQ(report.removed_there, 1u);

    // 409: the service holds a newer version; it stays and comes back later.
    auto old = remote("newer.txt", "old");
    ASSERT_TRUE(base_upsert(*db, BaseRow{"newer.txt", old.id, *old.sha, 3, 1}));
    // A new version is uploaded after the base row was written. The delete is then refused, the
    // mirror row takes the new sha, and the base row stays.
    service.put_file("newer.txt", "new version");
    report = run(make_action("newer.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt));
    EXPECT_EQ(report.removed_there, 0u);
    EXPECT_TRUE(report.again);
    EXPECT_EQ(service.file("newer.txt")->content, "new version");
    ASSERT_TRUE(mirror("newer.txt"));
    EXPECT_EQ(mirror("newer.txt")->sha, sha256_hex("new version"));
    EXPECT_TRUE(base("newer.txt"));

    // Other answers become problems.
    ASSERT_TRUE(base_upsert(*db, BaseRow{"odd.txt", "y", sha256_hex("o"), 1, 1}));
    // The next delete answers 403 with that text once. The reason recorded for the path combines
    // the code and the text.
    service.fail_next(test::Endpoint::Delete, 403, 1, "not yours");
    report = run(make_action("odd.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt));
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0], PathReason("odd.txt", "dravik answered 403: not yours"));

    // A file that came back here is not removed there.
    auto back = remote("back.txt", "b");
    ASSERT_TRUE(base_upsert(*db, BaseRow{"back.txt", back.id, *back.sha, 1, 1}));
    // The file is present here again, so the removal there is skipped and another pass is asked
    // for.
    local("back.txt", "b");
    report = run(make_action("back.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt));
    EXPECT_TRUE(report.again);
    EXPECT_TRUE(service.file("back.txt"));
}

TEST_F(EffectsTest, MoveHereNeverReplacesAndFollowsCase) {
    auto snap = local("Photo.JPG", "p");
    auto row = remote("Photo.JPG", "p");
    agree("Photo.JPG", row, snap);
    // A different file already holds the lowercase name that is the move's target.
    local("photo.jpg", "someone else's");

    auto report = run(make_action("Photo.JPG", ActionKind::MoveHere, "photo.jpg", &snap, std::nullopt));
    EXPECT_TRUE(report.again);
    EXPECT_EQ(report.moved, 0u);
    EXPECT_EQ(read_bytes(at("photo.jpg")), "someone else's");

    // Case-insensitive folder whose file system still tells the names apart:
    // the other file is not the same file, so it is not replaced either.
    case_insensitive = true;
    report = run(make_action("Photo.JPG", ActionKind::MoveHere, "photo.jpg", &snap, std::nullopt));
    EXPECT_TRUE(report.again);
    EXPECT_EQ(read_bytes(at("photo.jpg")), "someone else's");
    EXPECT_EQ(read_bytes(at("Photo.JPG")), "p");

    // Once the name is free, the move happens. The base row moves to the new path and keeps the
    // service id.
    fs::remove(at("photo.jpg"));
    report = run(make_action("Photo.JPG", ActionKind::MoveHere, "photo.jpg", &snap, std::nullopt));
    EXPECT_EQ(report.moved, 1u);
    EXPECT_EQ(read_bytes(at("photo.jpg")), "p");
    EXPECT_FALSE(fs::exists(at("Photo.JPG")));
    EXPECT_FALSE(base("Photo.JPG"));
    ASSERT_TRUE(base("photo.jpg"));
    EXPECT_EQ(base("photo.jpg")->id, row.id);
}

TEST_F(EffectsTest, MoveHereToAHostilePathIsAProblem) {
    auto snap = local("a.txt", "a");
    // A parent escape, an absolute path, a backslash and a path into the engine's temporary folder
    // are each refused. Each adds one problem, and the file stays.
    for (const char* target : {"../x", "/tmp/x", "a\\b", ".dravik-tmp/x"}) {
        auto report = run(make_action("a.txt", ActionKind::MoveHere, target, &snap, std::nullopt));
        EXPECT_EQ(report.moved, 0u) << target;
        EXPECT_EQ(report.problems.size(), 1u) << target;
    }
    // A link to the scratch folder stands on the target path. Whether the step reports a problem
    // or asks for another pass, nothing is written outside.
    fs::create_directory_symlink(scratch.path(), root / "link");
    auto report = run(make_action("a.txt", ActionKind::MoveHere, "link/a.txt", &snap, std::nullopt));
    EXPECT_EQ(report.moved, 0u);
    EXPECT_TRUE(report.again || !report.problems.empty());
    EXPECT_EQ(read_bytes(at("a.txt")), "a");
    EXPECT_FALSE(fs::exists(scratch.path() / "a.txt"));
}

TEST_F(EffectsTest, AdoptAndForgetCounts) {
    auto snap = local("a.txt", "a");
    // AdoptLocal counts the file as the same on both sides but writes no base row when none
    // exists.
    auto report = run(make_action("a.txt", ActionKind::AdoptLocal, "", &snap, sha256_hex("a")));
    EXPECT_EQ(report.same, 1u);  // without a base row, still counted
    EXPECT_FALSE(base("a.txt"));

    // AdoptRemote needs a mirror row. Without one it counts nothing.
    report = run(make_action("a.txt", ActionKind::AdoptRemote, "", &snap, sha256_hex("a")));
    EXPECT_EQ(report.same, 0u);  // without a mirror row, nothing

    auto row = remote("a.txt", "a");
    // With a mirror row, the base row is written with the service id and the snapshot's local
    // mtime.
    report = run(make_action("a.txt", ActionKind::AdoptRemote, "", &snap, sha256_hex("a")));
    EXPECT_EQ(report.same, 1u);
    ASSERT_TRUE(base("a.txt"));
    EXPECT_EQ(base("a.txt")->id, row.id);
    EXPECT_EQ(base("a.txt")->lmtime, snap.mtime);

    // Forget drops the base row. The report is left equal to a default one, and nothing is logged.
    report = run(make_action("a.txt", ActionKind::Forget, "", nullptr, std::nullopt));
    EXPECT_EQ(report, SyncReport{});
    EXPECT_FALSE(base("a.txt"));
    EXPECT_TRUE(lines.empty());
}

// The local copy is cleared only when the service holds the agreed content. Otherwise it goes to
// the local trash, so the file always still exists somewhere.
TEST_F(EffectsTest, KeepOnlineOnlyNeverLosesTheOnlyCopy) {
    // The service holds the agreed content: the local copy simply goes.
    auto snap = local("cloud/a.txt", "same");
    auto row = remote("cloud/a.txt", "same");
    agree("cloud/a.txt", row, snap);
    auto report = run(make_action("cloud/a.txt", ActionKind::KeepOnlineOnly, "", &snap, std::nullopt));
    EXPECT_EQ(report.cleared, 1u);
    EXPECT_FALSE(fs::exists(at("cloud/a.txt")));
    EXPECT_FALSE(fs::exists(state / "trash"));
    EXPECT_FALSE(base("cloud/a.txt"));
    EXPECT_TRUE(mirror("cloud/a.txt"));

    // The service holds other content now: the local copy is kept in the trash.
    auto mine = local("cloud/b.txt", "agreed");
    auto other = remote("cloud/b.txt", "agreed");
    agree("cloud/b.txt", other, mine);
    service.put_file("cloud/b.txt", "replaced elsewhere");
    // The mirror row is updated by hand to the service's new sha. This is what makes the agreed
    // local copy count as the only one.
    ASSERT_TRUE(remote_upsert(*db, RemoteRow{other.id, "cloud/b.txt", 18, 1, sha256_hex("replaced elsewhere")}));
    report = run(make_action("cloud/b.txt", ActionKind::KeepOnlineOnly, "", &mine, std::nullopt));
    EXPECT_EQ(report.cleared, 1u);
    EXPECT_FALSE(fs::exists(at("cloud/b.txt")));
    EXPECT_EQ(read_bytes(state / "trash" / "2025-03-05" / "cloud" / "b.txt"), "agreed");

    // No mirror row: the service no longer holds it; nothing happens.
    auto lone = local("cloud/c.txt", "c");
    // Without a mirror row, nothing is cleared and another pass is asked for.
    report = run(make_action("cloud/c.txt", ActionKind::KeepOnlineOnly, "", &lone, std::nullopt));
    EXPECT_TRUE(report.again);
    EXPECT_TRUE(fs::exists(at("cloud/c.txt")));
}

TEST_F(EffectsTest, MoveThereByAnswer) {
    auto snap = local("new/name.txt", "n");
    auto row = remote("old.txt", "n");
    ASSERT_TRUE(base_upsert(*db, BaseRow{"old.txt", row.id, *row.sha, 1, 1}));
    // A successful move keeps the service id at the new path. It counts as moved, not sent, and
    // the base and mirror rows follow with the snapshot's mtime.
    auto report = run(make_action("old.txt", ActionKind::MoveThere, "new/name.txt", &snap, sha256_hex("n")));
    EXPECT_EQ(report.moved, 1u);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_FALSE(service.file("old.txt"));
    ASSERT_TRUE(service.file("new/name.txt"));
    EXPECT_EQ(service.file("new/name.txt")->id, row.id);
    EXPECT_FALSE(base("old.txt"));
    ASSERT_TRUE(base("new/name.txt"));
    EXPECT_EQ(base("new/name.txt")->lmtime, snap.mtime);
    ASSERT_TRUE(mirror("new/name.txt"));
    EXPECT_FALSE(mirror("old.txt"));
    EXPECT_EQ(lines, std::vector<std::string>{"Moving in dravik: old.txt -> new/name.txt"});

    // 404: the service's file is gone.
    auto two = local("two.txt", "2");
    // The base and mirror rows point at an id the service does not hold. The 404 drops the mirror
    // row and asks for another pass.
    ASSERT_TRUE(base_upsert(*db, BaseRow{"was.txt", "no-such-id", sha256_hex("2"), 1, 1}));
    ASSERT_TRUE(remote_upsert(*db, RemoteRow{"no-such-id", "was.txt", 1, 1, sha256_hex("2")}));
    report = run(make_action("was.txt", ActionKind::MoveThere, "two.txt", &two, sha256_hex("2")));
    EXPECT_TRUE(report.again);
    EXPECT_FALSE(mirror("was.txt"));
}

}  // namespace
}  // namespace dravik
