#include "dravik/engine/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dravik/engine/planner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/stand_in.hpp"
#include "engine/mirror.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::EngineFixture;
using test::StandIn;

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode keeps "\r\n" and raw bytes such as "\xff\xfe" exactly as given; the temporary stream
// truncates any old content and is flushed and closed at the end of the statement.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// ---- The lock ------------------------------------------------------------------------

TEST(EngineLock, SecondEngineForTheSameFolderIsRefused) {
    EngineFixture f;
    f.open();
    // The fixture's engine still holds the folder, so a second open with the same config must fail
    // with a Message error.
    auto second = open_engine(f.config());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Message);
    EXPECT_EQ(second.error().text, "dravik sync is already running for this folder.");
    // Closing releases the lock, so the next open succeeds; the lock itself lives in the state
    // folder under the name "lock".
    f.close();
    auto again = open_engine(f.config());
    EXPECT_TRUE(again) << error_text(again.error());
    EXPECT_TRUE(fs::exists(f.config().state_dir / "lock"));
}

TEST(EngineLock, AnotherProcessIsRefusedToo) {
    EngineFixture f;
    f.open();
    // The child process tests the lock across processes, not just within one; a lock kept only in
    // memory would not refuse it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 means it was refused with the expected text.
    // _exit skips the destructors and exit handlers it inherited from the parent.
    if (child == 0) {
        auto second = open_engine(f.config());
        ::_exit(!second && second.error().text == "dravik sync is already running for this folder." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EngineLock, FailedOpeningReleasesTheLock) {
    EngineFixture f;
    Config signed_out = f.config();
    // With no tokens and no key the open fails as SignedOut; the open that follows can only
    // succeed if that failure let the lock go.
    signed_out.server = "http://127.0.0.1:9";  // no tokens and no key: signed out
    auto refused = open_engine(signed_out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::SignedOut);
    EXPECT_TRUE(open_engine(f.config()));
}

// ---- The folder's identity ---------------------------------------------------------------

TEST(FolderIdentity, FirstCheckOfAMissingRootCreatesRootMarkerAndTemporaryArea) {
    EngineFixture f;
    // With the root gone, the first check has to create the root, the marker and the temporary
    // area itself.
    fs::remove_all(f.root());
    Engine& engine = f.open();
    const auto marker = read(f.root() / ".dravik");
    // The new marker is 32 lowercase hex characters, and the same text is stored in the meta table
    // under "folder".
    EXPECT_EQ(marker.size(), 32u);
    EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(meta_get(engine.db, "folder").value(), marker);
    EXPECT_TRUE(fs::is_directory(f.root() / ".dravik-tmp"));
    // The case probe used to detect folding is removed again, so only the empty area remains.
    EXPECT_FALSE(fs::exists(f.root() / ".dravik-tmp" / "CaseProbe"));
    EXPECT_FALSE(engine.case_insensitive);
}

TEST(FolderIdentity, FirstCheckKeepsAnExistingMarker) {
    EngineFixture f;
    // Surrounding spaces and the newline are trimmed for the stored id, but the file itself is
    // left as written.
    write(f.root() / ".dravik", "  0123456789abcdef0123456789abcdef\n");
    Engine& engine = f.open();
    EXPECT_EQ(meta_get(engine.db, "folder").value(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(read(f.root() / ".dravik"), "  0123456789abcdef0123456789abcdef\n");  // not rewritten
}

TEST(FolderIdentity, MarkerWithALineBreakStillMatches) {
    EngineFixture f;
    Engine& engine = f.open();
    // Appending "\r\n" to a valid marker must still pass, because the comparison trims line
    // breaks.
    write(f.root() / ".dravik", read(f.root() / ".dravik") + "\r\n");
    EXPECT_TRUE(check_folder_identity(engine));
}

TEST(FolderIdentity, ALinkedTemporaryAreaOrMarkerIsNotWrittenThrough) {
    EngineFixture f;
    Engine& engine = f.open();
    const fs::path outside = f.root().parent_path() / "outside";
    fs::create_directories(outside);
    fs::remove_all(f.root() / ".dravik-tmp");
    // The temporary area becomes a link to a folder outside the root; the check must refuse it
    // without writing anything into that folder.
    fs::create_directory_symlink(outside, f.root() / ".dravik-tmp");
    auto checked = check_folder_identity(engine);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().text.find("is not a folder of its own"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside));

    // The second case makes the marker a dangling link: opening still works, but the check fails
    // and never creates the link's target.
    EngineFixture g;
    fs::remove_all(g.root());
    fs::create_directories(g.root());
    const fs::path target = g.root().parent_path() / "marker-target";
    fs::create_symlink(target, g.root() / ".dravik");
    auto opened = open_engine(g.config());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(check_folder_identity(*opened));
    EXPECT_FALSE(fs::exists(target));
}

// Others may neither list the temporary area (what is being fetched, and
// which files are being replaced) nor put anything in it: it is made owner-only
// whatever the umask, and an area an earlier version made wider is narrowed.
TEST(FolderIdentity, TheTemporaryAreaIsTheOwnersAlone) {
    EngineFixture f;
    fs::remove_all(f.root());
    // With umask 002 a plain mkdir would give 0775; the area must still end up 0700.
    const mode_t umask_was = ::umask(002);
    Engine& engine = f.open();
    struct stat st{};
    ASSERT_EQ(::stat((f.root() / ".dravik-tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // This widens the area to 0775, as an earlier version could have left it, and the next check
    // must narrow it back.
    ASSERT_EQ(::chmod((f.root() / ".dravik-tmp").c_str(), 0775), 0);
    EXPECT_TRUE(check_folder_identity(engine));
    ::umask(umask_was);
    ASSERT_EQ(::stat((f.root() / ".dravik-tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class FailingRandom final : public RandomSource {
public:
    // Every fill fails, which drives the identity check down its error path when it needs random
    // bytes for a new marker.
    Result<void> fill(std::span<unsigned char>) override { return fail(SyncError::message("no entropy")); }
};

TEST(FolderIdentity, NoRandomNumbersIsAnErrorNotACrash) {
    EngineFixture f;
    auto opened = open_engine(f.config());
    ASSERT_TRUE(opened);
    FailingRandom random;
    // The failure must come back as an error, with no marker file and no "folder" row in the meta
    // table.
    auto checked = check_folder_identity(*opened, random);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "the system gave no random numbers");
    EXPECT_FALSE(fs::exists(f.root() / ".dravik"));
    EXPECT_FALSE(meta_get(opened->db, "folder").value());
}

TEST(FolderIdentity, FoldVariableMakesTheFolderCaseInsensitiveEvenWhenEmpty) {
    EngineFixture f;
    Engine& engine = f.open();
    ::setenv("DRAVIK_SYNC_FOLD", "", 1);
    ASSERT_TRUE(check_folder_identity(engine));
    EXPECT_TRUE(engine.case_insensitive);
    ::unsetenv("DRAVIK_SYNC_FOLD");
    // After unsetting the variable, a new check turns folding off again, so case_insensitive is
    // worked out on every check.
    ASSERT_TRUE(check_folder_identity(engine));
    EXPECT_FALSE(engine.case_insensitive);
}

// A pass against a folder whose marker went missing or changed must stop
// before anything changes on either side.
struct IdentityFault {
    // The name is printed by operator<< so each instantiation gets a readable label in test
    // output.
    const char* name;
    void (*apply)(const fs::path& root);
};

std::ostream& operator<<(std::ostream& out, const IdentityFault& fault) { return out << fault.name; }

class IdentityFaultTest : public ::testing::TestWithParam<IdentityFault> {};

TEST_P(IdentityFaultTest, StopsThePassAndChangesNothing) {
    StandIn s;
    s.start();
    s.put_file("theirs.txt", "from another computer");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    // Refreshing first fills the mirror, so there is remote state that the failed pass must leave
    // untouched.
    ASSERT_TRUE(refresh_mirror(engine));
    f.write("mine.txt", "local");
    f.write("agreed.txt", "agreed");
    f.agree("agreed.txt", "id-x", "agreed");
    // If the pass fetched changes, this service-side addition would alter the mirror or the
    // cursor.
    s.put_file("later.txt", "a change the pass must not take in");

    GetParam().apply(f.root());
    const bool root_there = fs::exists(f.root());
    // When the root was deleted there is no tree to snapshot; an empty value stands in and the
    // tree comparison is skipped.
    const auto tree = root_there ? f.local_tree() : decltype(f.local_tree()){};
    const auto base = base_all(engine.db).value();
    const auto mirror = remote_all(engine.db).value();
    const auto cursor = get_cursor(engine.db).value();
    const auto files = s.files().size();

    auto plan = plan_pass(engine);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, ErrorKind::Message);
    EXPECT_EQ(plan.error().text, "The dravik folder (" + f.root().string() +
                                     ") is missing, or is not the folder this app set up. Nothing was changed.");
    EXPECT_EQ(fs::exists(f.root()), root_there);
    if (root_there) {
        EXPECT_EQ(f.local_tree(), tree);
    }
    EXPECT_EQ(base_all(engine.db).value(), base);
    EXPECT_EQ(remote_all(engine.db).value(), mirror);
    EXPECT_EQ(get_cursor(engine.db).value(), cursor);
    EXPECT_EQ(s.files().size(), files);
    EXPECT_TRUE(s.trash().empty());
    // No change listing, upload, delete or move request may reach the service; the pass stops
    // before any of them.
    EXPECT_EQ(s.requests(Endpoint::Changes) + s.requests(Endpoint::UploadStart) + s.requests(Endpoint::Delete) +
                  s.requests(Endpoint::Move),
              0u);
}

// Four faults: the marker deleted, replaced by a different well-formed id, replaced by bytes that
// are not text, or the whole root removed.
INSTANTIATE_TEST_SUITE_P(
    Faults, IdentityFaultTest,
    ::testing::Values(
        IdentityFault{"marker removed", [](const fs::path& root) { fs::remove(root / ".dravik"); }},
        IdentityFault{"marker changed",
                      [](const fs::path& root) { write(root / ".dravik", "ffffffffffffffffffffffffffffffff"); }},
        IdentityFault{"marker not text", [](const fs::path& root) { write(root / ".dravik", "\xff\xfe"); }},
        IdentityFault{"folder gone", [](const fs::path& root) { fs::remove_all(root); }}));

// ---- Settings during a pass -----------------------------------------------------------------

TEST(ReloadConfig, TakesTheNewRulesAndKeepsTheOldOnesWhenTheFileCannotBeRead) {
    EngineFixture f;
    Engine& engine = f.open();
    Config changed = f.main_config();
    changed.rules.max_mb = 7;
    changed.up_kbps = 3;
    changed.skip = {"cold"};
    changed.device = "Another Name";
    ASSERT_TRUE(save_config(changed));
    // A reload is expected to take the rules, skip list and upload rate from the saved file.
    reload_config(engine);
    EXPECT_EQ(engine.config.rules.max_mb, 7u);
    EXPECT_EQ(engine.config.skip, std::vector<std::string>{"cold"});
    // The device name does not change on reload, even though the saved file now says "Another
    // Name".
    EXPECT_EQ(engine.config.device, "Test Computer");  // fixed for the engine's life
    // The upload rate is stored per KiB and turned into bytes: 3 becomes 3 * 1024 = 3072.
    EXPECT_EQ(engine.api.up_throttle->rate(), 3u * 1024);

    // When the file is broken, the reload keeps the values it already had (7 and "cold") and does
    // not fall back to defaults.
    write(f.main_config().state_dir / "config.json", "{ not json");
    reload_config(engine);
    EXPECT_EQ(engine.config.rules.max_mb, 7u);
    EXPECT_EQ(engine.config.skip, std::vector<std::string>{"cold"});
}

TEST(ReloadConfig, PairTakesAChangedBackupFlagButNotAChangedPlace) {
    EngineFixture f("", Pair{"0123456789ab", {}, "Photos", false});
    Engine& engine = f.open();
    Config changed = f.main_config();
    changed.folders[0].backup = true;
    changed.skip = {"cold"};
    ASSERT_TRUE(save_config(changed));
    reload_config(engine);
    EXPECT_TRUE(engine.is_backup());
    // A paired engine does not take the skip list even when it is saved.
    EXPECT_TRUE(engine.config.skip.empty());  // the cloud-only list belongs to the dravik folder

    changed.folders[0].backup = false;
    // Once the remote place changes, the entry no longer matches this engine, so neither the
    // backup flag nor "Pictures" is taken.
    changed.folders[0].there = "Pictures";
    ASSERT_TRUE(save_config(changed));
    reload_config(engine);
    EXPECT_TRUE(engine.is_backup());
    EXPECT_EQ(engine.config.pair->there, "Photos");
}

// The runner treats "/x/Pair" and "/x/Pair/" as one folder; so does the engine.
TEST(ReloadConfig, PairLocalFolderIsComparedPartByPart) {
    EngineFixture f("", Pair{"0123456789ab", {}, "Photos", false});
    Engine& engine = f.open();
    Config changed = f.main_config();
    // A trailing slash must not stop the entry from matching; the backup flag is still taken.
    changed.folders[0].local = changed.folders[0].local.string() + "/";
    changed.folders[0].backup = true;
    ASSERT_TRUE(save_config(changed));
    reload_config(engine);
    EXPECT_TRUE(engine.is_backup());
}

// ---- Planning leaves both sides alone -------------------------------------------------------

TEST(PlanPass, ChangesNoSyncedFileNoBaseRowAndNothingInTheService) {
    StandIn s;
    s.start();
    s.put_file("theirs.txt", "from another computer");
    s.put_file("both.txt", "their version");
    s.put_file("agreed.txt", "agreed");
    s.put_file("moved/there.txt", "moving");
    EngineFixture f(s.key_url());
    Engine& engine = f.open();
    ASSERT_TRUE(refresh_mirror(engine));
    f.write("agreed.txt", "agreed");
    // Recording agreement gives agreed.txt a base row, so its removal in the service below looks
    // like a change made there.
    f.agree("agreed.txt", s.file("agreed.txt")->id, "agreed");
    f.write("there.txt", "moving");
    // Local there.txt is agreed under the id of moved/there.txt, so the planner sees a move in the
    // service.
    f.agree("there.txt", s.file("moved/there.txt")->id, "moving");
    // Both sides differ from each other and there is no base row, which gives a conflict case.
    f.write("both.txt", "my version");
    f.write("mine.txt", "only here");
    f.write("gone-there.txt", "removed in the service");
    // A base row whose id is not in the service, so the file looks removed on the remote side.
    f.agree("gone-there.txt", "id-gone", "removed in the service");
    // This removal is the single item the trash may hold after planning.
    ASSERT_TRUE(s.remove_file("agreed.txt"));
    f.age_folders();

    const auto tree = f.local_tree();
    const auto base = base_all(engine.db).value();
    const auto service = s.files();
    // Only requests made by planning are counted from here on.
    s.reset_counts();

    // Planning twice shows the first plan changed nothing that the second would see; each plan
    // yields at least five actions from the cases set up above.
    for (int pass = 0; pass < 2; ++pass) {
        auto plan = plan_pass(engine);
        ASSERT_TRUE(plan) << error_text(plan.error());
        EXPECT_GE(plan->actions.size(), 5u);
    }
    EXPECT_EQ(f.local_tree(), tree);
    EXPECT_EQ(base_all(engine.db).value(), base);
    const auto after = s.files();
    ASSERT_EQ(after.size(), service.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].path, service[i].path);
        EXPECT_EQ(after[i].sha, service[i].sha);
    }
    EXPECT_EQ(s.trash().size(), 1u);  // only the removal made above
    // None of the endpoints that write to the service or move file data may be called.
    for (auto endpoint : {Endpoint::Mkdir, Endpoint::Delete, Endpoint::Move, Endpoint::UploadStart,
                          Endpoint::UploadPiece, Endpoint::UploadFinish, Endpoint::Download}) {
        EXPECT_EQ(s.requests(endpoint), 0u) << test::endpoint_name(endpoint);
    }
}

}  // namespace
}  // namespace dravik
