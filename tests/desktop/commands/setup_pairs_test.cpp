// Set-up and folder pairs end to end on a real state folder.
#include "command_harness.hpp"

#include "dravik/local/names.hpp"

namespace dravik::test {
namespace {

// Fixture for the set-up and pair commands: each test gets its own CommandHarness with a recording
// runner and a state folder already set up against two addresses on port 9 of the loopback host.
class SetupPairs : public ::testing::Test {
protected:
    void SetUp() override {
        // With the recording runner, runner starts and commands are only counted in harness.log,
        // which the Wake and started checks below read, instead of a sync being run.
        harness.use_recording_runner();
        // HOME points at the harness's own home, so paths the commands derive from it (the refused
        // home folder, the suggested ~/dravik) stay inside the test's scratch space.
        harness.env["HOME"] = harness.home().string();
        // The tests below compare config.server and config.account against these two addresses.
        harness.set_up("http://127.0.0.1:9/k/none", "http://127.0.0.1:9/account");
    }
    // Folds an answer into one word, "ok" on success and otherwise the error text, so the case
    // tables can expect short error words such as "folder", "inside", "taken" or "gone" verbatim.
    std::string error_of(const std::string& name, const json& args) {
        const auto answer = harness.call(name, args);
        return answer ? std::string("ok") : answer.error();
    }
    // create_directories does nothing for a folder that exists, so folder("Photos/Sub") works
    // after folder("Photos") and a repeated name returns the same path.
    fs::path folder(const std::string& name) {
        const fs::path made = harness.scratch.path() / name;
        fs::create_directories(made);
        return made;
    }
    CommandHarness harness;
};

// Every unusable folder answers "folder": empty, relative, the root written as "/" or "//", the
// home and its parent, anything inside the state folder (a trailing slash included) and a folder
// that holds it. A usable new place answers "already" because the fixture has set up a different
// folder.
TEST_F(SetupPairs, SetupRefusesFoldersItCannotUse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "folder"},
        {"relative/Dravik", "folder"},
        {"/", "folder"},
        {"//", "folder"},
        {harness.home().string(), "folder"},
        {harness.home().parent_path().string(), "folder"},
        {(harness.state_dir() / "inner").string(), "folder"},
        {harness.state_dir().string() + "/", "folder"},
        {harness.scratch.path().string(), "folder"},  // holds the state folder (and the home)
        {(harness.scratch.path() / "Elsewhere").string(), "already"},
    };
    for (const auto& [folder, word] : cases) {
        EXPECT_EQ(error_of("setup", {{"folder", folder}, {"lang", "en"}}), word) << folder;
    }
    // The "already" refusal comes before any folder is made, so a refused set-up leaves nothing
    // new on disk.
    EXPECT_FALSE(fs::exists(harness.scratch.path() / "Elsewhere"));
}

// Setting up the folder that is already set up is accepted and rewrites the settings file instead
// of merging into it.
TEST_F(SetupPairs, SettingUpTheSameFolderAgainWritesAFreshFile) {
    ASSERT_EQ(error_of("add_folder", {{"local", folder("Docs").string()}, {"there", "Docs"}, {"backup", true}}), "ok");
    ASSERT_EQ(harness.config().folders.size(), 1u);
    // The leading spaces and doubled trailing slash must still name harness.root(); otherwise this
    // would be a different folder and the answer would be "already".
    ASSERT_EQ(error_of("setup", {{"folder", "  " + harness.root().string() + "//"}, {"lang", "ES"}}), "ok");
    const Config config = harness.config();
    // The pair added above is gone with the rewrite.
    EXPECT_TRUE(config.folders.empty());
    // The requested "ES" does not come through; the file holds "en".
    EXPECT_EQ(config.lang, "en");
    // The addresses survive the rewrite: they are the ones from the fixture's set_up, not the
    // built-in ones.
    EXPECT_EQ(config.server, "http://127.0.0.1:9/k/none");
    EXPECT_EQ(config.account, "http://127.0.0.1:9/account");
    EXPECT_TRUE(config.system_trash);
    EXPECT_TRUE(config.alerts);
    EXPECT_EQ(config.when, default_when());
    EXPECT_TRUE(fs::is_directory(harness.root()));
}

TEST_F(SetupPairs, ANewFileTakesTheBuiltInAddressesWithoutTheEnvironment) {
    // Without config.json the set-up writes a new file, and that is where the addresses are
    // chosen.
    fs::remove(harness.state_dir() / "config.json");
    // The environment is emptied so that only the DRAVIK_SERVER value below is present; it must
    // not reach config.server.
    harness.env.clear();
    harness.env["DRAVIK_SERVER"] = "\xff\xfe";
    ASSERT_EQ(error_of("setup", {{"folder", harness.root().string()}, {"lang", "ko"}}), "ok");
    const Config config = harness.config();
    EXPECT_EQ(config.server, "https://built-in.invalid");
    EXPECT_EQ(config.account, "https://account.built-in.invalid");
    EXPECT_EQ(config.lang, "ko");
    // The app's shared language value follows the newly written file.
    EXPECT_EQ(harness.app.shared->lang.get(), "ko");
    // Set-up neither starts nor tells a runner.
    EXPECT_EQ(harness.log.started, 0);
}

TEST_F(SetupPairs, AddFolderRefusesEachWayAndTheRunnerIsWoken) {
    const fs::path photos = folder("Photos");
    const fs::path file = harness.scratch.path() / "file.txt";
    std::ofstream(file) << "x";
    // The accepted case goes through this link, and the pair stores the canonical target, so the
    // later Photos and Photos/Sub cases count as the same folder or one inside it.
    fs::create_symlink(photos, harness.scratch.path() / "link");
    // Inner lies inside the sync root, where no pair may be placed.
    fs::create_directories(harness.root() / "Inner");

    struct Case {
        std::string local;
        std::string there;
        std::string word;
    };
    // Worked cases: missing, a plain file, the home, its parent and "/" answer "folder"; the sync
    // root's subfolder and the state folder answer "inside"; a blank place, one with a control
    // character or with ".." answer "there"; a folder already paired, or inside a pair, answers
    // "inside"; a place under or equal to "Photos" answers "taken", while "Photos2", which only
    // shares the prefix, is fine. The control-character place is split into two literals because a
    // hex escape would otherwise also take the "b" as a digit.
    const std::vector<Case> cases = {
        {(harness.scratch.path() / "missing").string(), "X", "folder"},
        {file.string(), "X", "folder"},
        {harness.home().string(), "X", "folder"},
        {harness.home().parent_path().string(), "X", "folder"},
        {"/", "X", "folder"},
        {(harness.root() / "Inner").string(), "X", "inside"},
        {harness.state_dir().string(), "X", "inside"},
        {photos.string(), "   ", "there"},
        {photos.string(),
         "a\x01"
         "b",
         "there"},
        {photos.string(), "a/../b", "there"},
        {" " + (harness.scratch.path() / "link").string() + " ", " /Photos/ ", "ok"},
        {photos.string(), "Other", "inside"},
        {folder("Photos/Sub").string(), "Other", "inside"},
        {folder("Music").string(), "Photos/2024", "taken"},
        {folder("Music").string(), "Photos", "taken"},
        {folder("Music").string(), "Photos2", "ok"},
    };
    // The streamed message names the pair whose answer differed.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("add_folder", {{"local", c.local}, {"there", c.there}, {"backup", false}}), c.word)
            << c.local << " -> " << c.there;
    }
    const Config config = harness.config();
    // Only two cases were accepted: the link as "Photos" and Music as "Photos2".
    ASSERT_EQ(config.folders.size(), 2u);
    // The surrounding spaces are trimmed and the link is resolved before the pair is stored.
    EXPECT_EQ(config.folders[0].local, fs::canonical(photos));  // the link's target
    // " /Photos/ " is stored without its spaces and outer slashes.
    EXPECT_EQ(config.folders[0].there, "Photos");
    // An id is twelve lowercase hex digits, and the two pairs get different ones.
    EXPECT_EQ(config.folders[0].id.size(), 12u);
    EXPECT_EQ(config.folders[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(config.folders[0].id, config.folders[1].id);
    // wait_for(2) waits for two logged commands before take() reads them: one Wake per accepted
    // add.
    ASSERT_TRUE(harness.log.wait_for(2));
    EXPECT_EQ(harness.log.take(), (std::vector<RunnerCommand>{RunnerCommand::Wake, RunnerCommand::Wake}));
    // The two adds together logged one runner start, not one per add.
    EXPECT_EQ(harness.log.started, 1);
}

TEST_F(SetupPairs, ModeRemovalAndCloudOnlyFolders) {
    ASSERT_EQ(error_of("add_folder", {{"local", folder("Photos").string()}, {"there", "M/Photos"}, {"backup", false}}),
              "ok");
    ASSERT_EQ(error_of("add_folder", {{"local", folder("Work").string()}, {"there", "Work"}, {"backup", false}}), "ok");
    const std::string id = harness.config().folders[0].id;

    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Ids are matched exactly as written: the uppercased id finds no pair and answers "gone".
    EXPECT_EQ(error_of("set_folder_mode", {{"id", upper}, {"backup", true}}), "gone");
    EXPECT_EQ(error_of("set_folder_mode", {{"id", id}, {"backup", true}}), "ok");
    EXPECT_TRUE(harness.config().folders[0].backup);

    // skip M/Photos/Old is replaced by the place itself; the pair named by its place.
    Config config = harness.config();
    // "M/Photos/Old" lies under the pair's place "M/Photos"; "Z" is unrelated and must be left as
    // it is.
    config.skip = {"M/Photos/Old", "Z"};
    ASSERT_TRUE(save_config(config).has_value());
    // remove_folder also takes the pair's remote place in its id field, here with a trailing
    // slash.
    EXPECT_EQ(error_of("remove_folder", {{"id", "M/Photos/"}}), "ok");
    config = harness.config();
    ASSERT_EQ(config.folders.size(), 1u);
    // The entry under the removed place is replaced by the place itself, keeping its position
    // before "Z".
    EXPECT_EQ(config.skip, (std::vector<std::string>{"M/Photos", "Z"}));
    // Named by its local folder; a parent in skip leaves skip alone.
    config.skip = {"Wo", "Work"};
    ASSERT_TRUE(save_config(config).has_value());
    // The local path with "/./" and a trailing slash must match the stored Work folder for the
    // pair to be found.
    EXPECT_EQ(error_of("remove_folder", {{"id", harness.scratch.path().string() + "/./Work/"}}), "ok");
    // "Work" is the place itself and "Wo" only a name prefix, so skip comes back unchanged.
    EXPECT_EQ(harness.config().skip, (std::vector<std::string>{"Wo", "Work"}));
    EXPECT_TRUE(harness.config().folders.empty());
    // Removing the first pair again finds nothing and answers "gone".
    EXPECT_EQ(error_of("remove_folder", {{"id", id}}), "gone");
    // Nothing deleted on disk.
    EXPECT_TRUE(fs::is_directory(harness.scratch.path() / "Photos"));
}

// set_folders cleans the skip list and decides from it which other computers to keep.
TEST_F(SetupPairs, SetFoldersKeepsOnlyOutermostFoldersAndTurnsComputersIntoKeep) {
    Config config = harness.config();
    config.device = "Mac";
    ASSERT_TRUE(save_config(config).has_value());
    {
        // The block scope closes the state database before the commands below open it themselves.
        auto db = open_state_db(harness.state_dir());
        ASSERT_TRUE(db.has_value());
        // The computers list is stored in the meta table as a JSON array of names.
        ASSERT_TRUE(meta_set(*db, "computers", R"(["Mac","Work PC"])").has_value());
    }
    ASSERT_EQ(computers_cached(harness.state_dir()), (std::vector<std::string>{"Mac", "Work PC"}));

    // Trace: "/A/" becomes "A", "A/b" is dropped under "A", "" and the repeated "A" are dropped;
    // "Work PC" is another computer listed in skip, so it stays out of keep; "Mac", the own
    // device, is kept as a plain skip name.
    EXPECT_EQ(error_of("set_folders", {{"skip", {"/A/", "A/b", "", "B", "A", "Work PC", "Mac"}}}), "ok");
    config = harness.config();
    EXPECT_EQ(config.skip, (std::vector<std::string>{"A", "B", "Mac"}));
    EXPECT_TRUE(config.keep.empty());

    // Now "Work PC" is not listed in skip, so it lands in keep, and "C/d/e" is dropped under
    // "C/d".
    EXPECT_EQ(error_of("set_folders", {{"skip", {"C/d", "C/d/e"}}}), "ok");
    config = harness.config();
    EXPECT_EQ(config.skip, (std::vector<std::string>{"C/d"}));
    EXPECT_EQ(config.keep, (std::vector<std::string>{"Work PC"}));

    // The settings answer lists the other computer as skipped unless kept.
    auto view = harness.call("settings");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)["skip"], json({"C/d"}));
    // The own device name "Mac" does not appear among the computers.
    EXPECT_EQ((*view)["computers"], json({"Work PC"}));
}

TEST_F(SetupPairs, SuggestThereProposesAFreePlace) {
    Config config = harness.config();
    config.device = "Studio Mac";
    ASSERT_TRUE(save_config(config).has_value());
    // The expectations are built from device_folder_name rather than from a fixed name.
    const std::string own = device_folder_name("Studio Mac");
    auto suggest = [&](const std::string& local) { return harness.call("suggest_there", {{"local", local}}).value(); };
    // The suggestion is the device folder plus the local folder's last name; a trailing slash is
    // ignored.
    EXPECT_EQ(suggest("/Users/me/Photos"), json(own + "/Photos"));
    EXPECT_EQ(suggest("/Users/me/Photos/"), json(own + "/Photos"));
    // The leading dot of ".config" is dropped.
    EXPECT_EQ(suggest("/Users/me/.config"), json(own + "/config"));
    // A name of dots only, or the root with no name at all, falls back to "Folder".
    EXPECT_EQ(suggest("/Users/me/..."), json(own + "/Folder"));
    EXPECT_EQ(suggest("/"), json(own + "/Folder"));
    // The tab is turned into a space.
    EXPECT_EQ(suggest("/x/a\tb"), json(own + "/a b"));

    // The fields are id, local, there and backup, in the order the settings answer dumps them.
    config.folders.push_back(Pair{"0123456789ab", "/p", own + "/Photos", false});
    ASSERT_TRUE(save_config(config).has_value());
    // The suggested place is taken by a pair, so " 2" is appended.
    EXPECT_EQ(suggest("/Users/me/Photos"), json(own + "/Photos 2"));
    config.folders.push_back(Pair{"0123456789ac", "/q", own, false});
    ASSERT_TRUE(save_config(config).has_value());
    // With a pair placed at the device folder itself, the answer is the plain own + "/Photos"
    // again, though the earlier pair still holds it.
    EXPECT_EQ(suggest("/Users/me/Photos"), json(own + "/Photos"));
}

TEST_F(SetupPairs, ViewBeforeAndAfterSetUp) {
    // With config.json removed, the view answers as before set-up.
    fs::remove(harness.state_dir() / "config.json");
    auto before = harness.call("view");
    ASSERT_TRUE(before.has_value());
    const std::vector<std::string> keys = {"configured", "signed_in", "started",     "folder", "device",
                                           "lang",       "paused",    "pause_until", "status", "suggested",
                                           "update",     "installer", "others",      "open"};
    std::vector<std::string> got;
    for (auto it = before->begin(); it != before->end(); ++it) got.push_back(it.key());
    // The page reads keys by name; the order is checked on the writer's own output.
    auto ordered_view = shell::view_answer(harness.commands);
    std::vector<std::string> order;
    for (auto it = ordered_view.begin(); it != ordered_view.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, keys);
    EXPECT_EQ((*before)["configured"], false);
    EXPECT_EQ((*before)["folder"], "");
    EXPECT_EQ((*before)["others"], json::array());
    EXPECT_EQ((*before)["status"], nullptr);
    // Without DRAVIK_SUGGESTED_FOLDER, the suggestion is the folder "dravik" in the home.
    EXPECT_EQ((*before)["suggested"], (harness.home() / "dravik").string());
    EXPECT_TRUE(fs::exists(harness.state_dir() / "state.db"));

    // The fixture's file was removed above, so set-up runs again before the signed-in view.
    harness.set_up("http://127.0.0.1:9/k/none", "http://127.0.0.1:9/account");
    // Saved tokens alone make the view report signed_in.
    ASSERT_TRUE(save_tokens(Tokens{"c", "a", "r"}, harness.state_dir()).has_value());
    // The shared update value is passed through the view unchanged.
    harness.app.shared->update.set("2027-01-01T00:00:00Z");
    auto after = harness.call("view").value();
    EXPECT_EQ(after["configured"], true);
    EXPECT_EQ(after["signed_in"], true);
    // Nothing was started, so started stays false even when set up and signed in.
    EXPECT_EQ(after["started"], false);
    EXPECT_EQ(after["folder"], harness.root().string());
    EXPECT_EQ(after["update"], "2027-01-01T00:00:00Z");
    EXPECT_EQ(after["installer"], false);
}

// A trial run against the stand-in suggests a folder of its own, never the
// person's real ~/dravik; without the variable the home folder's is suggested.
TEST_F(SetupPairs, TheSuggestedFolderCanBeNamedByTheEnvironment) {
    fs::remove(harness.state_dir() / "config.json");
    EXPECT_EQ(harness.call("view").value()["suggested"], (harness.home() / "dravik").string());
    harness.env["DRAVIK_SUGGESTED_FOLDER"] = "/tmp/trial run/dravik";
    EXPECT_EQ(harness.call("view").value()["suggested"], "/tmp/trial run/dravik");
    // An empty value counts as unset: the home folder's suggestion comes back.
    harness.env["DRAVIK_SUGGESTED_FOLDER"] = "";
    EXPECT_EQ(harness.call("view").value()["suggested"], (harness.home() / "dravik").string());
}

TEST_F(SetupPairs, SettingsListsTheServiceFolders) {
    Config config = harness.config();
    config.folders.push_back(Pair{"0123456789ab", "/p", "M/Documents", false});
    config.skip = {"q/r/s"};
    ASSERT_TRUE(save_config(config).has_value());
    {
        auto db = open_state_db(harness.state_dir());
        ASSERT_TRUE(db.has_value());
        // Each row gives an id, a remote path and a size; the sizes are summed per folder below.
        ASSERT_TRUE(remote_upsert(*db, RemoteRow{"1", "a/b/c/d.txt", 10, 0, std::nullopt}).has_value());
        ASSERT_TRUE(remote_upsert(*db, RemoteRow{"2", "a/e.txt", 5, 0, std::nullopt}).has_value());
        ASSERT_TRUE(remote_upsert(*db, RemoteRow{"3", "top.txt", 7, 0, std::nullopt}).has_value());
        ASSERT_TRUE(remote_upsert(*db, RemoteRow{"4", "M/Documents/Old/x", 7, 0, std::nullopt}).has_value());
        ASSERT_TRUE(remote_upsert(*db, RemoteRow{"5", "M/y", 3, 0, std::nullopt}).has_value());
        ASSERT_TRUE(dirs_add(*db, "x/y").has_value());
        ASSERT_TRUE(dirs_add(*db, "x/y/z").has_value());
    }
    auto ordered = shell::settings_answer(harness.commands);
    ASSERT_TRUE(ordered.has_value()) << ordered.error();
    std::vector<std::string> order;
    for (auto it = ordered->begin(); it != ordered->end(); ++it) order.push_back(it.key());
    // The order of the keys is checked on settings_answer's own output, not on the answer returned
    // by call.
    EXPECT_EQ(order, (std::vector<std::string>{"folders", "skip", "up_kbps", "down_kbps", "login", "version", "update",
                                               "pairs", "root", "computers", "rules", "when", "battery", "alerts",
                                               "on_demand"}));
    // Worked numbers: "M" sums M/y (3) and M/Documents/Old/x (7) to 10 over 2 files; "a" sums 10
    // and 5; "a/b" holds the one 10-byte file; top.txt counts in no folder; "q/r/s" comes from
    // skip and "x/y" from dirs, both with zeros; neither "M/Documents" nor "x/y/z" appears.
    EXPECT_EQ((*ordered)["folders"].dump(), R"([{"path":"M","size":10,"files":2},{"path":"a","size":15,"files":2},)"
                                            R"({"path":"a/b","size":10,"files":1},{"path":"q/r/s","size":0,"files":0},)"
                                            R"({"path":"x/y","size":0,"files":0}])");
    EXPECT_EQ((*ordered)["version"], "0.2.0 (0123456)");
    EXPECT_EQ((*ordered)["on_demand"], nullptr);
    EXPECT_EQ((*ordered)["pairs"].dump(),
              R"([{"id":"0123456789ab","local":"/p","there":"M/Documents","backup":false}])");
    EXPECT_EQ((*ordered)["rules"].dump(), R"({"types":[],"names":[],"max_mb":0})");
    EXPECT_EQ((*ordered)["when"].dump(), R"({"mode":"now","every":60,"from":1,"to":6})");
    // When the login query fails, the settings answer reports login as false.
    harness.login.query_fails = true;
    EXPECT_EQ(harness.call("settings").value()["login"], false);
}

}  // namespace
}  // namespace dravik::test
