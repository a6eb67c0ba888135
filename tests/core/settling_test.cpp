// Whole passes over cases that once never settled: a real folder, a real
// state.db and the stand-in of the service. Every case ends with both sides
// equal (or with what cannot be synced shown to the person), nothing lost, and
// passes that stop asking for a quick re-run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik/local/names.hpp"
#include "dravik/runner/schedule.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/rename_faults.hpp"
#include "dravik_test/stand_in.hpp"
#include "engine/effects.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

class SettlingTest : public ::testing::Test {
public:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
    }
    void TearDown() override { test::clear_rename_faults(); }

    Result<SyncReport> pass() {
        folder->age_folders();
        auto report = sync_pass(folder->engine(), [this](std::string_view line) { log.emplace_back(line); }, trash);
        if (report) {
            log.push_back("-- pass" + std::string(report->again ? " again" : "") + " odd " +
                          testing::PrintToString(report->odd) + " problems " +
                          testing::PrintToString(report->problems));
        }
        return report;
    }
    SyncReport good_pass() {
        auto report = pass();
        EXPECT_TRUE(report) << (report ? "" : error_text(report.error())) << testing::PrintToString(log);
        return report ? *report : SyncReport{};
    }
    // Runs `count` passes; gives the last report.
    SyncReport passes(int count) {
        SyncReport last;
        for (int i = 0; i < count; ++i) last = good_pass();
        return last;
    }

    fs::path at(const std::string& rel) { return folder->root() / rel; }
    // Local files by their NFC path.
    std::map<std::string, std::string> here() {
        std::map<std::string, std::string> out;
        for (auto& [rel, v] : folder->local_tree()) out[nfc(rel)] = v.first;
        return out;
    }
    // Service files by their NFC path.
    std::map<std::string, std::string> there() {
        std::map<std::string, std::string> out;
        for (auto& file : service.files(true)) out[nfc(file.path)] = file.content;
        return out;
    }
    std::string history() { return testing::PrintToString(log); }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::ScratchFolder trash_folder;
    test::FakeTrash trash{trash_folder.path()};
    std::vector<std::string> log;
};

// A fetched file taken away the moment it was put in place: the problem line
// says so in words, not with the system's bare "No such file or directory".
TEST_F(SettlingTest, FetchedFileGoneAtOnceSaysSo) {
    service.put_file("new.txt", "from the service");
    const fs::path placed = at("new.txt");
    test::after_next_rename(RENAME_NOREPLACE, [placed] { fs::remove(placed); });
    const auto report = good_pass();
    EXPECT_EQ(report.problems, (PathReasons{{"new.txt", "the fetched file is not there"}}));
    EXPECT_EQ(report.fetched, 0u);
}

// ---- A local folder whose name is stored in NFD ----------------------------

const std::string kCafeNfc = "caf\xC3\xA9";
const std::string kCafeNfd = "cafe\xCC\x81";

// The names at the top of the synced folder, as they are on disk.
std::set<std::string> top_names(const fs::path& root) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(".dravik")) names.insert(name);
    }
    return names;
}

struct NfdFolderCase {
    const char* name;
    // The change, made after the folder and its files are synced.
    std::function<void(SettlingTest&)> change;
    // What both sides hold afterwards (NFC paths -> content).
    std::map<std::string, std::string> both;
};

void PrintTo(const NfdFolderCase& c, std::ostream* os) { *os << c.name; }

class NfdFolder : public SettlingTest, public ::testing::WithParamInterface<NfdFolderCase> {};

TEST_P(NfdFolder, IsOneFolderWithTheServicesNfcName) {
    folder->write(kCafeNfd + "/a.txt", "one");
    folder->write("loose.txt", "loose");
    passes(2);
    ASSERT_EQ(there(), (std::map<std::string, std::string>{{kCafeNfc + "/a.txt", "one"}, {"loose.txt", "loose"}}))
        << history();

    GetParam().change(*this);
    const auto report = passes(3);
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.odd.empty()) << history();
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_EQ(here(), GetParam().both) << history();
    EXPECT_EQ(there(), GetParam().both) << history();
    // Everything still in the one folder as it is spelled on disk.
    std::set<std::string> tops{kCafeNfd};
    for (auto& [path, _] : GetParam().both)
        if (!path.starts_with(kCafeNfc + "/")) tops.insert(path.substr(0, path.find('/')));
    EXPECT_EQ(top_names(folder->root()), tops) << history();
}

std::string conflict_copy(const std::string& rel) {
    const LocalDate today = local_date(real_clock());
    return conflict_copy_name(rel, "Test Computer", "en", today.month, today.day, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settling, NfdFolder,
    ::testing::Values(
        NfdFolderCase{"FetchIntoIt",
                      [](SettlingTest& t) { t.service.put_file(kCafeNfc + "/new.txt", "new"); },
                      {{kCafeNfc + "/a.txt", "one"}, {kCafeNfc + "/new.txt", "new"}, {"loose.txt", "loose"}}},
        NfdFolderCase{
            "RemovalInIt", [](SettlingTest& t) { fs::remove(t.at(kCafeNfd + "/a.txt")); }, {{"loose.txt", "loose"}}},
        NfdFolderCase{"MoveIntoIt",
                      [](SettlingTest& t) { fs::rename(t.at("loose.txt"), t.at(kCafeNfd + "/loose.txt")); },
                      {{kCafeNfc + "/a.txt", "one"}, {kCafeNfc + "/loose.txt", "loose"}}},
        NfdFolderCase{"ConflictInIt",
                      [](SettlingTest& t) {
                          t.folder->write(kCafeNfd + "/a.txt", "mine, changed here");
                          t.service.put_file(kCafeNfc + "/a.txt", "theirs, changed there");
                      },
                      {{kCafeNfc + "/a.txt", "theirs, changed there"},
                       {conflict_copy(kCafeNfc + "/a.txt"), "mine, changed here"},
                       {"loose.txt", "loose"}}}),
    [](const ::testing::TestParamInfo<NfdFolderCase>& info) { return std::string(info.param.name); });

// ---- Service names in NFD ----------------------------------------------------

// Another computer that does not normalise names keeps a file under its NFD
// name: it comes here under the NFC name, and every later request about it
// uses the service's own spelling, so the service never gets a second file.
TEST_F(SettlingTest, ServiceFileInNfdIsOneFileWithTheNfcName) {
    const std::string nfd = kCafeNfd + ".txt";
    const std::string name = kCafeNfc + ".txt";
    service.put_file(nfd, "from another computer");
    auto report = passes(2);
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.odd.empty()) << history();
    EXPECT_EQ(top_names(folder->root()), std::set<std::string>{name});
    EXPECT_EQ(read_bytes(at(name)), "from another computer");

    folder->write(name, "edited here, longer");
    report = passes(2);
    EXPECT_FALSE(report.again) << history();
    ASSERT_EQ(service.files().size(), 1u) << history();
    EXPECT_EQ(service.files()[0].path, nfd);
    EXPECT_EQ(service.files()[0].content, "edited here, longer");

    fs::remove(at(name));
    report = passes(2);
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_TRUE(service.files().empty()) << history();
    ASSERT_EQ(service.trash().size(), 1u);
    EXPECT_EQ(service.trash()[0].content, "edited here, longer");
}

// A rename in the service that only changes the normalisation changes
// nothing here: the file stays, untouched, and nothing goes to any trash.
TEST_F(SettlingTest, ServiceRenameToTheOtherSpellingChangesNothingHere) {
    const std::string name = kCafeNfc + ".txt";
    folder->write(name, "agreed");
    passes(2);
    ASSERT_EQ(there(), (std::map<std::string, std::string>{{name, "agreed"}}));
    const auto before = folder->local_tree();

    ASSERT_TRUE(service.move_file(name, kCafeNfd + ".txt"));
    const auto report = passes(2);
    EXPECT_FALSE(report.again) << history();
    EXPECT_EQ(report.moved + report.fetched + report.sent + report.removed_here + report.removed_there, 0u)
        << history();
    EXPECT_EQ(folder->local_tree(), before);
    EXPECT_TRUE(service.trash().empty());
    EXPECT_EQ(trash.given.size(), 0u);
    EXPECT_EQ(there(), (std::map<std::string, std::string>{{name, "agreed"}}));
}

// A folder the service holds under its NFD name is one folder here, and new
// files made here go into the service's folder, not into a second one.
TEST_F(SettlingTest, ServiceFolderInNfdStaysOneFolder) {
    service.put_file(kCafeNfd + "/x.txt", "theirs");
    passes(2);
    EXPECT_EQ(here(), (std::map<std::string, std::string>{{kCafeNfc + "/x.txt", "theirs"}})) << history();
    EXPECT_EQ(top_names(folder->root()), std::set<std::string>{kCafeNfc});

    folder->write(kCafeNfc + "/mine.txt", "mine");
    fs::create_directories(at(kCafeNfc + "/empty"));
    const auto report = passes(3);
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_EQ(there(), here()) << history();
    std::set<std::string> spellings;
    for (auto& folder_there : service.folders()) spellings.insert(folder_there.substr(0, folder_there.find('/')));
    EXPECT_EQ(spellings, std::set<std::string>{kCafeNfd}) << history();
    EXPECT_TRUE(service.file(kCafeNfd + "/mine.txt")) << history();
}

// Two service files whose names differ only in normalisation cannot both be
// here: the first is synced, the other is shown, and nothing repeats.
TEST_F(SettlingTest, TwoServiceSpellingsOfOneNameAreAClash) {
    const std::string nfc_name = kCafeNfc + ".txt";
    const std::string nfd_name = kCafeNfd + ".txt";
    service.put_file(nfc_name, "composed");
    service.put_file(nfd_name, "decomposed");
    const auto report = passes(3);
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.problems.empty()) << history();
    ASSERT_EQ(report.odd.size(), 1u) << history();
    EXPECT_EQ(report.odd[0].first, nfd_name);
    EXPECT_EQ(report.odd[0].second, "A file in dravik has the same name in another Unicode form (" + nfc_name +
                                        "). This computer can't hold both.");
    EXPECT_EQ(here(), (std::map<std::string, std::string>{{nfc_name, "composed"}}));
    EXPECT_EQ(service.files().size(), 2u);
    EXPECT_TRUE(service.trash().empty());
}

// ---- An entry that changes kind ------------------------------------------------

// Every content the service's trash, the local trash or the system Trash holds.
std::set<std::string> trashed(SettlingTest& t) {
    std::set<std::string> out;
    for (auto& file : t.service.trash(true)) out.insert(file.content);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(t.folder->config().state_dir / "trash", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.insert(read_bytes(it->path()));
    return out;
}

// Another computer makes a folder whose name is a synced file's in the other
// normalisation. The service still holds the file: it stays here, untouched
// and out of every trash, and the clash is shown.
TEST_F(SettlingTest, ServiceFolderInTheOtherSpellingOfASyncedFileLeavesTheFileHere) {
    folder->write(kCafeNfc, "agreed");
    passes(2);
    ASSERT_EQ(there(), (std::map<std::string, std::string>{{kCafeNfc, "agreed"}}));

    service.put_file(kCafeNfd + "/x.txt", "theirs");
    const auto report = passes(3);
    EXPECT_EQ(read_bytes(at(kCafeNfc)), "agreed") << history();
    EXPECT_TRUE(trashed(*this).empty()) << history();
    EXPECT_EQ(trash.given.size(), 0u);
    ASSERT_TRUE(service.file(kCafeNfc)) << history();
    EXPECT_EQ(service.file(kCafeNfc)->content, "agreed");
    EXPECT_FALSE(report.again) << history();
}

struct KindCase {
    const char* name;
    std::map<std::string, std::string> before;  // synced on both sides first
    std::function<void(SettlingTest&)> change;
    std::map<std::string, std::string> after;  // both sides after two passes
    std::set<std::string> in_a_trash;          // contents the change removed, kept in a trash
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class KindChange : public SettlingTest, public ::testing::WithParamInterface<KindCase> {};

// A file that becomes a folder, or a folder that becomes a file, on either
// side: two passes leave both sides equal, with the old content in a trash.
TEST_P(KindChange, SettlesWithinTwoPasses) {
    for (auto& [path, content] : GetParam().before) folder->write(path, content);
    passes(2);
    ASSERT_EQ(there(), GetParam().before) << history();

    GetParam().change(*this);
    passes(2);
    EXPECT_EQ(here(), GetParam().after) << history();
    EXPECT_EQ(there(), GetParam().after) << history();
    const auto last = good_pass();
    EXPECT_FALSE(last.again) << history();
    EXPECT_TRUE(last.problems.empty()) << history();
    EXPECT_TRUE(last.odd.empty()) << history();
    EXPECT_EQ(last.sent + last.fetched + last.removed_here + last.removed_there, 0u) << history();

    const std::set<std::string> kept = trashed(*this);
    for (const auto& content : GetParam().in_a_trash) EXPECT_TRUE(kept.contains(content)) << content << history();
}

INSTANTIATE_TEST_SUITE_P(Settling, KindChange,
                         ::testing::Values(KindCase{"FileBecomesAFolderHere",
                                                    {{"x", "a file"}, {"keep.txt", "keep"}},
                                                    [](SettlingTest& t) {
                                                        fs::remove(t.at("x"));
                                                        t.folder->write("x/a.txt", "in the new folder");
                                                    },
                                                    {{"x/a.txt", "in the new folder"}, {"keep.txt", "keep"}},
                                                    {"a file"}},
                                           KindCase{"FolderBecomesAFileHere",
                                                    {{"d/a.txt", "one"}, {"d/sub/b.txt", "two"}, {"keep.txt", "keep"}},
                                                    [](SettlingTest& t) {
                                                        fs::remove_all(t.at("d"));
                                                        t.folder->write("d", "now a file");
                                                    },
                                                    {{"d", "now a file"}, {"keep.txt", "keep"}},
                                                    {"one", "two"}},
                                           KindCase{"FileBecomesAFolderThere",
                                                    {{"x", "a file"}, {"keep.txt", "keep"}},
                                                    [](SettlingTest& t) {
                                                        t.service.remove_file("x");
                                                        t.service.put_file("x/a.txt", "in the new folder");
                                                    },
                                                    {{"x/a.txt", "in the new folder"}, {"keep.txt", "keep"}},
                                                    {"a file"}},
                                           KindCase{"FolderBecomesAFileThere",
                                                    {{"d/a.txt", "one"}, {"d/sub/b.txt", "two"}, {"keep.txt", "keep"}},
                                                    [](SettlingTest& t) {
                                                        t.service.remove_folder("d");
                                                        t.service.put_file("d", "now a file");
                                                    },
                                                    {{"d", "now a file"}, {"keep.txt", "keep"}},
                                                    {"one", "two"}}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// ---- Links and other things in the way -----------------------------------------------

// The link's target outside the synced folder, with what it holds.
std::map<std::string, std::string> outside_tree(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), top).string()] = read_bytes(entry.path());
    return out;
}

const std::string kLinkNotice =
    "A link here stands where dravik has a file or folder. dravik doesn't follow links, so this can't be synced.";

// A link here where the service has a file, or a folder: the link is never
// followed, the service keeps what it has, and the path is shown once as not
// synced, without passes that repeat for it.
TEST_F(SettlingTest, LinkWhereTheServiceHasAFileOrFolderBlocksThatPath) {
    const fs::path outside = folder->scratch() / "outside";
    test::write_bytes(outside / "target.txt", "outside file");
    test::write_bytes(outside / "dir/inside.txt", "outside folder");
    service.put_file("report.txt", "in the service");
    service.put_file("photos/a.jpg", "a photo");
    fs::create_symlink(outside / "target.txt", at("report.txt"));
    fs::create_directory_symlink(outside / "dir", at("photos"));

    SyncReport report;
    for (int i = 0; i < 3; ++i) {
        report = good_pass();
        EXPECT_FALSE(report.again) << history();
    }
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_EQ(report.odd, (PathReasons{{"photos", kLinkNotice}, {"report.txt", kLinkNotice}})) << history();
    EXPECT_EQ(there(),
              (std::map<std::string, std::string>{{"photos/a.jpg", "a photo"}, {"report.txt", "in the service"}}));
    EXPECT_TRUE(service.trash().empty());
    EXPECT_EQ(outside_tree(outside), (std::map<std::string, std::string>{{"dir/inside.txt", "outside folder"},
                                                                         {"target.txt", "outside file"}}));
    EXPECT_TRUE(fs::is_symlink(at("report.txt")));
    EXPECT_TRUE(fs::is_symlink(at("photos")));
}

// A synced folder moved out of the synced folder and replaced by a link to
// its moved copy: nothing of it is removed in the service because a link
// appeared, nothing is written through the link, and no pass repeats for it.
TEST_F(SettlingTest, FolderReplacedByALinkLeavesTheServiceSideAlone) {
    folder->write("album/a.jpg", "one");
    folder->write("album/b.jpg", "two");
    passes(2);
    ASSERT_EQ(there().size(), 2u) << history();

    const fs::path moved = folder->scratch() / "moved-album";
    fs::rename(at("album"), moved);
    fs::create_directory_symlink(moved, at("album"));
    SyncReport report;
    for (int i = 0; i < 3; ++i) {
        report = good_pass();
        EXPECT_FALSE(report.again) << history();
    }
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_EQ(report.odd, (PathReasons{{"album", kLinkNotice}})) << history();
    EXPECT_EQ(there(), (std::map<std::string, std::string>{{"album/a.jpg", "one"}, {"album/b.jpg", "two"}}));
    EXPECT_TRUE(service.trash().empty());
    EXPECT_EQ(outside_tree(moved), (std::map<std::string, std::string>{{"a.jpg", "one"}, {"b.jpg", "two"}}));
}

// A file on one side where the other side has a folder of that name, both
// new: neither can be synced, and the person is told, once per pass, without
// passes that repeat for them.
TEST_F(SettlingTest, FileAndFolderOfOneNameOnTheTwoSidesAreShown) {
    folder->write("c/inside.txt", "in the folder here");
    folder->write("d", "a file here");
    service.put_file("c", "a file there");
    service.put_file("d/inside.txt", "in the folder there");
    SyncReport report;
    for (int i = 0; i < 3; ++i) report = good_pass();
    EXPECT_FALSE(report.again) << history();
    EXPECT_TRUE(report.problems.empty()) << history();
    EXPECT_EQ(
        report.odd,
        (PathReasons{{"c", "A folder here has the same name as this file in dravik. This computer can't hold both."},
                     {"c/inside.txt", "A file in dravik stands in the way of this file's folder (c)."},
                     {"d", "A folder in dravik has the same name as this file. dravik can't hold both."},
                     {"d/inside.txt", "Something here that is not a folder stands in the way of this file (d)."}}))
        << history();
}

// ---- A step that never settles ---------------------------------------------------------

// A step that something keeps standing in the way of: the first pass that
// does nothing but wait for it asks for a quick re-run; the second such pass
// in a row shows it as a problem and lets the runner wait as usual.
TEST_F(SettlingTest, RepeatedlyBlockedStepBecomesAProblem) {
    service.put_file("a.txt", "moved in the service");
    passes(2);
    ASSERT_EQ(here(), (std::map<std::string, std::string>{{"a.txt", "moved in the service"}}));
    ASSERT_TRUE(service.move_file("a.txt", "b.txt"));
    // Something takes the new name at the last moment, every time.
    test::fail_renames_to("b.txt", EEXIST);
    auto first = good_pass();
    EXPECT_TRUE(first.again) << history();
    EXPECT_TRUE(first.problems.empty()) << history();
    auto second = good_pass();
    EXPECT_FALSE(second.again) << history();
    EXPECT_EQ(second.problems, (PathReasons{{"a.txt",
                                             "This kept changing or was in the way, so it wasn't synced. dravik tries "
                                             "again at the next sync."}}));
    EXPECT_EQ(pass_state_and_note(second).first, SyncState::Attention);
    // Once the way is clear, the move goes ahead.
    test::clear_rename_faults();
    auto third = good_pass();
    EXPECT_EQ(third.moved, 1u) << history();
    EXPECT_TRUE(third.problems.empty());
    EXPECT_EQ(here(), (std::map<std::string, std::string>{{"b.txt", "moved in the service"}}));
}

// A file written again every second for three minutes (a long copy, a
// download, a log) is a file still being written, not a problem: every pass
// meanwhile stays Syncing and asks for a quick re-run, nothing is shown as
// needing attention, and the file is sent once it rests.
TEST_F(SettlingTest, FileWrittenForMinutesStaysSyncingUntilItRests) {
    test::FakeClock clock(Clock::Wall::now());
    folder->engine().clock = &clock;
    const auto write_now = [&](const std::string& content) {
        folder->write("download.bin", content, test::ns_since_epoch(clock.wall_now()));
    };
    int passes_run = 0;
    for (int second = 0; second < 180; ++second) {
        write_now("part " + std::to_string(second));
        // The runner comes back every three seconds while a pass asks again.
        if (second % 3 == 0) {
            const auto report = good_pass();
            ++passes_run;
            ASSERT_TRUE(report.again) << "second " << second << " " << history();
            ASSERT_TRUE(report.problems.empty()) << "second " << second << " " << history();
            ASSERT_TRUE(report.odd.empty()) << "second " << second << " " << history();
            ASSERT_EQ(pass_state_and_note(report).first, SyncState::Syncing) << "second " << second;
            ASSERT_EQ(report.sent, 0u);
        }
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(passes_run, 60);
    EXPECT_FALSE(service.file("download.bin"));
    // It rests: the next pass sends it once.
    write_now("whole file");
    clock.advance(std::chrono::seconds(3));
    const auto settled = good_pass();
    EXPECT_EQ(settled.sent, 1u) << history();
    EXPECT_FALSE(settled.again) << history();
    EXPECT_EQ(pass_state_and_note(settled).first, SyncState::UpToDate);
    EXPECT_EQ(there(), (std::map<std::string, std::string>{{"download.bin", "whole file"}}));
    EXPECT_EQ(service.requests(test::Endpoint::UploadStart), 1u);
}

}  // namespace
}  // namespace dravik
