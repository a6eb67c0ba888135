#include "engine/upkeep.hpp"

#include <gtest/gtest.h>

#include "dravik/local/local_files.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

class JunkTest : public ::testing::Test, protected test::RootAndOutside {};

TEST_F(JunkTest, OnlyFoldersHoldingNothingButClutterGo) {
    write_bytes(root / "a" / ".DS_Store", "x");
    write_bytes(root / "a" / "._notes.txt", "x");
    write_bytes(root / "b" / "notes.txt", "x");
    fs::create_directories(root / "c" / "sub");
    write_bytes(root / "d" / "Icon\r", "x");
    write_bytes(root / "e" / "ICON.DS_Store", "x");
    fs::create_directory_symlink(outside, root / "f");
    write_bytes(outside / ".DS_Store", "x");

    EXPECT_TRUE(remove_dir_if_only_junk(root, "a"));
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_FALSE(remove_dir_if_only_junk(root, "b"));
    EXPECT_TRUE(fs::exists(root / "b" / "notes.txt"));
    EXPECT_FALSE(remove_dir_if_only_junk(root, "c"));
    EXPECT_TRUE(remove_dir_if_only_junk(root, "d"));
    EXPECT_FALSE(remove_dir_if_only_junk(root, "e"));
    EXPECT_FALSE(remove_dir_if_only_junk(root, "f"));
    EXPECT_TRUE(fs::exists(outside / ".DS_Store"));
}

// ---- The tree's shape brought up to date with the steps -------------------------

// After the steps, the shape `follow_steps` makes of the planned tree must be
// the one a fresh walk of the folder finds.
struct FollowCase {
    const char* name;
    std::vector<std::string> before;                         // files when planning walked the folder
    std::vector<std::pair<std::string, std::string>> moved;  // what the steps did here: old -> new path
    std::vector<std::string> made;                           // files the steps brought (on disk, as spelled)
    std::vector<std::string> put_back;                       // folders made again where moved ones stood
    std::vector<SyncAction> steps;                           // the plan's steps (paths in NFC)
    std::set<std::string> leaving;                           // folders whose every file the plan may take away
};

class FollowStepsTest : public ::testing::TestWithParam<FollowCase>, protected test::RootAndOutside {};

SyncAction step(ActionKind kind, std::string path, std::string payload = {}) {
    SyncAction action;
    action.kind = kind;
    action.path = std::move(path);
    action.payload = std::move(payload);
    return action;
}

const std::string kCafeNfc = "caf\xC3\xA9";   // "café", one letter é
const std::string kCafeNfd = "cafe\xCC\x81";  // the same with e and a combining accent

TEST_P(FollowStepsTest, TheShapeIsTheOneAFreshWalkFinds) {
    const FollowCase& c = GetParam();
    for (const auto& file : c.before) write_bytes(root / file, "x");
    auto planned = scan_tree(root, Rules{});
    ASSERT_TRUE(planned);
    TreeShape tree = shape_of(*planned);
    tree.held_by_leaving = c.leaving;
    for (const auto& [from, to] : c.moved) {
        fs::create_directories((root / to).parent_path());
        fs::rename(root / from, root / to);
    }
    for (const auto& file : c.made) write_bytes(root / file, "y");
    for (const auto& folder : c.put_back) fs::create_directories(root / folder);
    SyncPlan plan;
    plan.actions = c.steps;

    follow_steps(root, plan, tree);

    auto fresh = scan_tree(root, Rules{});
    ASSERT_TRUE(fresh);
    const TreeShape now = shape_of(*fresh);
    EXPECT_EQ(tree.dirs, now.dirs);
    EXPECT_EQ(tree.dirs_with_files, now.dirs_with_files);
    EXPECT_TRUE(tree.held_by_leaving.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowStepsTest,
                         ::testing::Values(
                             // A folder moved as a whole: its old place stays, empty.
                             FollowCase{"FolderMovedWhole",
                                        {"a/b/one", "a/b/two", "a/three"},
                                        {{"a", "moved/a"}},
                                        {},
                                        {"a/b"},
                                        {step(ActionKind::MoveHere, "a/b/one", "moved/a/b/one"),
                                         step(ActionKind::MoveHere, "a/b/two", "moved/a/b/two"),
                                         step(ActionKind::MoveHere, "a/three", "moved/a/three")},
                                        {"a", "a/b"}},
                             // A move the step did not make: the file is still where it was.
                             FollowCase{"MoveNotMade",
                                        {"a/one", "a/two"},
                                        {{"a/one", "b/one"}},
                                        {},
                                        {},
                                        {step(ActionKind::MoveHere, "a/one", "b/one"),
                                         step(ActionKind::MoveHere, "a/two", "b/two")},
                                        {"a"}},
                             // Files fetched into a folder and under a name spelled otherwise here.
                             FollowCase{"FetchedUnderAnotherSpelling",
                                        {"keep"},
                                        {},
                                        {"d/" + kCafeNfd, kCafeNfd + "/x"},
                                        {},
                                        {step(ActionKind::Fetch, "d/" + kCafeNfc),
                                         step(ActionKind::Fetch, kCafeNfc + "/x"), step(ActionKind::Fetch, "gone/y")},
                                        {}},
                             // Only a file counts at a path a step names, not a folder there.
                             FollowCase{"AFolderIsNoFile",
                                        {"k/x", "k/sub/y"},
                                        {{"k/x", "m/x"}, {"k/sub/y", "m/y"}},
                                        {},
                                        {},
                                        {step(ActionKind::MoveHere, "k/x", "m/x"), step(ActionKind::Fetch, "k/sub"),
                                         step(ActionKind::MoveHere, "k/sub/y", "m/y")},
                                        {"k", "k/sub"}},
                             // A file moved away whose old name is spelled otherwise here, and one that stayed.
                             FollowCase{"LeftUnderAnotherSpelling",
                                        {"e/" + kCafeNfd, "f/" + kCafeNfd},
                                        {{"f/" + kCafeNfd, "g/" + kCafeNfc}},
                                        {},
                                        {},
                                        {step(ActionKind::MoveHere, "e/" + kCafeNfc, "h/x"),
                                         step(ActionKind::MoveHere, "f/" + kCafeNfc, "g/" + kCafeNfc)},
                                        {"e", "f"}}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.name); });

// ---- Folder upkeep in whole passes ----------------------------------------------

using test::Endpoint;

class UpkeepPassTest : public ::testing::Test {
protected:
    void start(const std::optional<Pair>& pair = std::nullopt, const std::vector<std::string>& skip = {}) {
        service.start();
        folder.emplace(service.key_url(), pair, Rules{}, skip);
        folder->open();
    }
    SyncReport good_pass() {
        auto report = sync_pass(folder->engine(), {}, trash);
        EXPECT_TRUE(report) << (report ? "" : error_text(report.error()));
        return report ? *report : SyncReport{};
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            if (!good_pass().again) return;
        }
    }
    std::set<std::string> known() {
        auto dirs = dirs_all(folder->engine().db);
        EXPECT_TRUE(dirs);
        return dirs ? *dirs : std::set<std::string>{};
    }
    bool listed(const std::string& path) {
        const auto all = service.folders();
        return std::find(all.begin(), all.end(), path) != all.end();
    }
    fs::path at(const std::string& rel) { return folder->root() / rel; }
    std::vector<std::string> mkdir_paths() {
        std::vector<std::string> paths;
        for (const auto& request : service.recorded(Endpoint::Mkdir)) paths.push_back(request.body);
        return paths;
    }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::ScratchFolder trash_folder;
    test::FakeTrash trash{trash_folder.path()};
};

TEST_F(UpkeepPassTest, FoldersMadeOnEitherSideAreMadeOnTheOther) {
    start();
    fs::create_directories(at("empty/inner"));
    folder->write("full/a.txt", "a");
    service.make_folder("from-service/deep");
    settle();

    // Empty folders here were asked for, one request each; the folder with a
    // file reached the service with the file and was recorded as its parent.
    EXPECT_TRUE(listed("empty"));
    EXPECT_TRUE(listed("empty/inner"));
    EXPECT_TRUE(listed("full"));
    for (const auto& body : mkdir_paths()) EXPECT_EQ(body.find("full"), std::string::npos) << body;
    EXPECT_TRUE(fs::is_directory(at("from-service/deep")));
    const auto dirs = known();
    for (const char* f : {"empty", "empty/inner", "full", "from-service", "from-service/deep"})
        EXPECT_TRUE(dirs.count(f)) << f;
}

TEST_F(UpkeepPassTest, FoldersRemovedOnEitherSideGoOnTheOther) {
    start();
    fs::create_directories(at("here-gone"));
    folder->write("with-file/a.txt", "a");
    fs::create_directories(at("there-gone"));
    fs::create_directories(at("there-kept"));
    settle();
    ASSERT_TRUE(listed("here-gone"));
    ASSERT_TRUE(listed("with-file"));

    fs::remove_all(at("here-gone"));
    fs::remove_all(at("with-file"));
    folder->age_folders();
    service.remove_folder("there-gone");
    service.remove_folder("there-kept");
    test::write_bytes(at("there-gone/.DS_Store"), "junk");
    test::write_bytes(at("there-gone/._notes.txt"), "junk");
    test::write_bytes(at("there-kept/notes.txt"), "mine");
    folder->engine().refresh_folders = true;
    settle();

    EXPECT_FALSE(listed("here-gone"));
    // Its file was removed in the service by the same passes, then the folder.
    EXPECT_FALSE(listed("with-file"));
    EXPECT_FALSE(fs::exists(at("there-gone")));
    EXPECT_TRUE(fs::exists(at("there-kept/notes.txt")));
    const auto dirs = known();
    EXPECT_FALSE(dirs.count("here-gone"));
    EXPECT_FALSE(dirs.count("with-file"));
    EXPECT_FALSE(dirs.count("there-gone"));
}

// The upkeep of a pass with steps sees the mirror as the steps left it, in
// that same pass: a file sent makes its new folder known on both sides, and a
// folder whose last file the pass removed in the service goes there too.
TEST_F(UpkeepPassTest, ThePassThatChangesTheMirrorKeepsTheFoldersInStepAtOnce) {
    start();
    folder->write("emptied/a.txt", "a");
    folder->write("stays/b.txt", "b");
    settle();
    ASSERT_TRUE(listed("emptied"));
    const auto asked_before = mkdir_paths().size();

    folder->write("sent/deeper/c.txt", "c");
    fs::remove_all(at("emptied"));
    folder->age_folders();
    const SyncReport report = good_pass();
    ASSERT_EQ(report.sent, 1u);
    ASSERT_EQ(report.removed_there, 1u);

    const auto dirs = known();
    EXPECT_TRUE(dirs.count("sent"));
    EXPECT_TRUE(dirs.count("sent/deeper"));
    EXPECT_EQ(mkdir_paths().size(), asked_before);  // the folders came with the file
    EXPECT_FALSE(listed("emptied"));
    EXPECT_FALSE(dirs.count("emptied"));
    EXPECT_TRUE(dirs.count("stays"));
}

TEST_F(UpkeepPassTest, AFolderTheServiceNoLongerKnowsIsDroppedOnA404) {
    start();
    fs::create_directories(at("gone"));
    settle();
    ASSERT_TRUE(known().count("gone"));
    fs::remove(at("gone"));
    folder->age_folders();
    service.fail_next(Endpoint::Delete, 404);
    good_pass();
    EXPECT_FALSE(known().count("gone"));
}

TEST_F(UpkeepPassTest, WithoutAFolderListNothingIsMadeHere) {
    start({}, {"cloud"});
    settle();
    service.make_folder("later");
    fs::create_directories(at("cloud"));
    test::write_bytes(at("cloud/Thumbs.db"), "junk");
    folder->engine().refresh_folders = false;
    good_pass();
    EXPECT_FALSE(fs::exists(at("later")));
    // Places kept in the service only are still cleared of clutter.
    EXPECT_FALSE(fs::exists(at("cloud")));
}

TEST_F(UpkeepPassTest, ServiceOnlyPlacesAndOtherComputersAreNotMadeHere) {
    start({}, {"Shared/Archive"});
    service.add_computer("Laptop");
    service.make_folder("Laptop/Docs");
    service.make_folder("Shared/Archive/2020");
    service.make_folder("Plain/empty");
    settle();
    EXPECT_FALSE(fs::exists(at("Laptop")));
    EXPECT_FALSE(fs::exists(at("Shared")));
    EXPECT_TRUE(fs::is_directory(at("Plain/empty")));
}

TEST_F(UpkeepPassTest, CaseClashIsPassedOverOnACaseInsensitiveFolder) {
    start();
    fs::create_directories(at("Music"));
    settle();
    ::setenv("DRAVIK_SYNC_FOLD", "", 1);
    service.make_folder("music");
    folder->engine().refresh_folders = true;
    auto report = good_pass();
    ::unsetenv("DRAVIK_SYNC_FOLD");
    EXPECT_FALSE(fs::exists(at("music")));
    EXPECT_TRUE(report.problems.empty());
}

TEST_F(UpkeepPassTest, BackupPairOnlyForgetsAndNeverMakesFoldersHere) {
    Pair pair;
    pair.id = "0123456789ab";
    pair.there = "Backups/Laptop";
    pair.backup = true;
    start(pair);
    fs::create_directories(at("removed-here"));
    fs::create_directories(at("removed-there"));
    settle();
    ASSERT_TRUE(listed("Backups/Laptop/removed-here"));
    ASSERT_TRUE(listed("Backups/Laptop/removed-there"));

    fs::remove(at("removed-here"));
    folder->age_folders();
    service.remove_folder("Backups/Laptop/removed-there");
    service.make_folder("Backups/Laptop/made-there");
    folder->engine().refresh_folders = true;
    settle();

    EXPECT_TRUE(listed("Backups/Laptop/removed-here"));  // only forgotten
    EXPECT_TRUE(fs::is_directory(at("removed-there")));  // stays here
    EXPECT_FALSE(fs::exists(at("made-there")));
    EXPECT_FALSE(known().count("removed-here"));
    EXPECT_FALSE(known().count("removed-there"));
}

TEST_F(UpkeepPassTest, BothWaysPairWorksUnderItsPlace) {
    Pair pair;
    pair.id = "0123456789ab";
    pair.there = "Work";
    start(pair);
    folder->write("notes/a.txt", "from the pair");
    service.put_file("Work/remote/b.txt", "into the pair");
    service.put_file("Elsewhere/c.txt", "not the pair's");
    service.make_folder("Work/empty-there");
    fs::create_directories(at("empty-here"));
    settle();
    ASSERT_TRUE(service.file("Work/notes/a.txt"));
    EXPECT_EQ(service.file("Work/notes/a.txt")->content, "from the pair");
    EXPECT_EQ(test::read_bytes(at("remote/b.txt")), "into the pair");
    EXPECT_FALSE(fs::exists(at("Elsewhere")));
    EXPECT_FALSE(fs::exists(at("c.txt")));
    EXPECT_TRUE(fs::is_directory(at("empty-there")));
    EXPECT_TRUE(listed("Work/empty-here"));
}

}  // namespace
}  // namespace dravik
