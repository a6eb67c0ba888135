// Power cuts at every step of a pass. A child program runs the pass and
// records each write, flush, create, rename and removal it makes in the synced
// folder, its temporary area and the state folder; the test runs the pass once
// to count those steps, then again for each step with the child ending itself
// just before it, and turns what the child left into what a power cut there
// could have left (dravik_test/power_cut.hpp): only what was flushed is sure to
// be kept. From that folder and database a fresh engine must lose nothing and
// come to agree with the service.
//
// For each point two states are tried: the one that keeps only what was
// flushed, and either one drawn with a fixed seed between that and everything
// the child wrote, or every change to the folders kept with only the flushed
// content of each file (the database's too).
//
// The child is this program started afresh (see `main`), as in the crash test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik_test/agreement.hpp"
#include "dravik_test/child_program.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/power_cut.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// The child's arguments after the program's name.
constexpr std::string_view kChildPass = "--power-cut-pass";  // STATE_DIR WATCHED LOG_FOLDER CUT

fs::path system_trash_of(const fs::path& scratch) { return scratch / "system-trash"; }

// The child's side: opens the engine and runs one pass, recording from the start.
int child_pass(const fs::path& state_dir, const fs::path& watched, const fs::path& log_folder, std::uint64_t cut) {
    test::record_file_calls(watched, log_folder, cut);
    auto config = load_config(state_dir);
    if (!config) return 3;
    auto engine = open_engine(*config);
    if (!engine || !check_folder_identity(*engine)) return 3;
    test::FakeTrash trash(system_trash_of(watched));
    test::mark_pass_start();
    auto report = sync_pass(*engine, [](std::string_view) {}, trash);
    return report ? 0 : 4;
}

// A time an hour ago for the service's files: a fetched file is not one just written.
double old_seconds() { return static_cast<double>(test::old_ns()) / 1e9; }

using Step = std::function<void(test::EngineFixture&, test::StandIn&)>;

struct PowerCutCase {
    const char* name;
    Step agreed;                    // what both sides hold and agree on before
    Step change;                    // what the cut pass is to carry out
    std::vector<std::string> kept;  // contents that must not be lost
    Step check;                     // more to hold once the sides agree again
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

struct RunResult {
    std::size_t events = 0;  // the events the child made before the cut
    bool cut = false;        // the child was ended at the cut, not by the pass's end
    std::vector<std::vector<std::string>> record;
};

// One pass of `c` cut before event `cut` (kNoCut: after the pass), the state
// a power cut allows by `choice`, then fresh passes until nothing is left.
RunResult run_cut(const PowerCutCase& c, std::uint64_t cut, test::PowerCutChoice choice) {
    RunResult result;
    test::StandIn service;
    service.start();
    test::EngineFixture folder(service.key_url());
    folder.open();
    test::FakeTrash trash(system_trash_of(folder.scratch()));
    c.agreed(folder, service);
    test::settle_passes(folder, trash);
    c.change(folder, service);
    folder.age_folders();
    folder.close();

    const auto before = test::contents_by_inode(folder.scratch());
    test::ScratchFolder log;
    const pid_t child = test::start_child({std::string(kChildPass), folder.config().state_dir.string(),
                                           folder.scratch().string(), log.path().string(), std::to_string(cut)});
    EXPECT_GE(child, 0);
    if (child < 0) return result;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    result.cut = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!result.cut) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    }
    result.record = test::record_of(log.path());
    result.events = result.record.size();
    const auto state = test::leave_as_after_power_cut(folder.scratch(), log.path(), before, choice);
    if (testing::Test::HasFatalFailure()) return result;
    SCOPED_TRACE(testing::Message() << "of " << state.folder_changes << " changes to folders " << state.undone
                                    << " undone, " << state.rolled_back << " files rolled back");

    folder.open();
    test::settle_passes(folder, trash);
    test::expect_agreed(folder, service);
    for (const auto& content : c.kept)
        EXPECT_TRUE(test::kept_anywhere(folder, service, content, {system_trash_of(folder.scratch())})) << content;
    if (c.check) c.check(folder, service);
    // What the child did, to see where the cut fell.
    if (testing::Test::HasFailure()) std::cout << "the child's record:\n" << test::read_bytes(log.path() / "record");
    return result;
}

std::string describe(const test::PowerCutChoice& choice) {
    const auto kept = [](test::Kept k) {
        return k == test::Kept::Least ? "the least" : k == test::Kept::All ? "all" : "drawn";
    };
    return std::string("folder changes kept: ") + kept(choice.changes) +
           ", unflushed contents kept: " + kept(choice.contents) + ", seed " + std::to_string(choice.seed);
}

class PowerCut : public ::testing::TestWithParam<PowerCutCase> {};

TEST_P(PowerCut, EveryPointLosesNothingAndConverges) {
    const PowerCutCase& c = GetParam();
    const auto whole = [&] {
        SCOPED_TRACE("cut after the whole pass");
        return run_cut(c, test::kNoCut, {});
    }();
    ASSERT_FALSE(whole.cut);
    ASSERT_GT(whole.events, 0u);
    // The points begin with the pass: what opening the engine did is recorded
    // (a power cut may undo it) but not cut into.
    const auto start =
        std::find_if(whole.record.begin(), whole.record.end(), [](const auto& line) { return line[0] == "P"; });
    ASSERT_NE(start, whole.record.end());
    std::size_t points = 1;
    std::size_t states = 1;
    for (auto cut = static_cast<std::uint64_t>(start - whole.record.begin()) + 1; cut < whole.events; ++cut) {
        // At every other point the second state keeps every change to the
        // folders, and of every file (the database's too) only what was flushed.
        const test::PowerCutChoice second = cut % 2 == 0
                                                ? test::PowerCutChoice{test::Kept::Drawn, test::Kept::Drawn, cut}
                                                : test::PowerCutChoice{test::Kept::All, test::Kept::Least, cut};
        for (const auto& choice : {test::PowerCutChoice{}, second}) {
            SCOPED_TRACE(testing::Message() << "cut before event " << cut << ", " << describe(choice));
            run_cut(c, cut, choice);
            ++states;
            if (HasFailure()) return;
        }
        ++points;
    }
    std::cout << "power cuts of " << c.name << ": " << points << " points, " << states << " states tried\n";
}

const PowerCutCase kFetchOverAFile{
    "FetchOverAFile",
    [](test::EngineFixture& folder, test::StandIn&) { folder.write("doc.txt", "agreed"); },
    [](test::EngineFixture&, test::StandIn& service) { service.put_file("doc.txt", "theirs, newer", old_seconds()); },
    {"theirs, newer"},
    {},
};

// The fetched file is swapped into the local file's place, and the file swapped
// out waits under the part file's name until it is let go. The row that tells
// the next pass to put it back is written before the swap; a power cut right
// after the swap, with every change to the folders kept but the database only
// as far as SQLite flushed it, must still find that row.
TEST(PowerCutAtTheSwap, TheSwappedOutFileIsPutBack) {
    const auto whole = run_cut(kFetchOverAFile, test::kNoCut, {});
    ASSERT_FALSE(whole.cut);
    const auto swap = std::find_if(whole.record.begin(), whole.record.end(), [](const auto& line) {
        return line[0] == "N" && (std::stoul(line[3]) & RENAME_EXCHANGE) != 0;
    });
    ASSERT_NE(swap, whole.record.end()) << "the fetch swapped nothing into place";
    const auto after_swap = static_cast<std::uint64_t>(swap - whole.record.begin()) + 1;
    const auto cut = run_cut(kFetchOverAFile, after_swap, {test::Kept::All, test::Kept::Least, 0});
    EXPECT_TRUE(cut.cut);
}

const PowerCutCase kCases[] = {
    {
        "Fetch",
        [](test::EngineFixture& folder, test::StandIn&) { folder.write("doc.txt", "agreed"); },
        [](test::EngineFixture&, test::StandIn& service) {
            service.put_file("doc.txt", "theirs, newer", old_seconds());
            service.put_file("new/fetched.txt", "fetched here", old_seconds());
        },
        {"theirs, newer", "fetched here"},
        {},
    },
    {
        "FetchInGroups",
        [](test::EngineFixture& folder, test::StandIn&) { folder.write("here.txt", "here"); },
        [](test::EngineFixture&, test::StandIn& service) {
            for (int i = 0; i < 4; ++i)
                service.put_file("many/" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt",
                                 "file " + std::to_string(i), old_seconds());
        },
        {"file 0", "file 1", "file 2", "file 3", "here"},
        {},
    },
    {
        // Files here replaced by the service's newer content, their swaps
        // noted together, beside a file edited on both sides.
        "ReplaceInGroups",
        [](test::EngineFixture& folder, test::StandIn&) {
            for (int i = 0; i < 4; ++i)
                folder.write("many/" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt",
                             "agreed " + std::to_string(i));
            folder.write("both.txt", "agreed");
        },
        [](test::EngineFixture& folder, test::StandIn& service) {
            for (int i = 0; i < 4; ++i)
                service.put_file("many/" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt",
                                 "newer " + std::to_string(i), old_seconds());
            folder.write("both.txt", "edited here", test::old_ns() + 7);
            service.put_file("both.txt", "edited there", old_seconds());
        },
        {"newer 0", "newer 1", "newer 2", "newer 3", "edited here", "edited there"},
        [](test::EngineFixture& folder, test::StandIn&) {
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(test::read_bytes(folder.root() /
                                           ("many/" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt")),
                          "newer " + std::to_string(i));
            }
        },
    },
    {
        "Send",
        [](test::EngineFixture& folder, test::StandIn&) { folder.write("doc.txt", "agreed"); },
        [](test::EngineFixture& folder, test::StandIn&) {
            folder.write("doc.txt", "edited here", test::old_ns() + 7);
            folder.write("sent/new.txt", "new here");
        },
        {"edited here", "new here"},
        [](test::EngineFixture&, test::StandIn& service) {
            ASSERT_TRUE(service.file("doc.txt"));
            EXPECT_EQ(service.file("doc.txt")->content, "edited here");
        },
    },
    {
        "Conflict",
        [](test::EngineFixture& folder, test::StandIn&) { folder.write("doc.txt", "agreed"); },
        [](test::EngineFixture& folder, test::StandIn& service) {
            folder.write("doc.txt", "edited here", test::old_ns() + 7);
            service.put_file("doc.txt", "edited there", old_seconds());
        },
        {"edited here", "edited there"},
        [](test::EngineFixture& folder, test::StandIn&) { EXPECT_EQ(test::conflict_copies(folder), 1u); },
    },
    {
        "MoveHere",
        [](test::EngineFixture& folder, test::StandIn&) {
            folder.write("a/one.txt", "one");
            folder.write("a/two.txt", "two");
            folder.write("c/three.txt", "three");
            folder.write("c/stays.txt", "stays");
        },
        [](test::EngineFixture&, test::StandIn& service) {
            service.move_file("a/one.txt", "b/one.txt");
            service.move_file("a/two.txt", "b/two.txt");
            service.move_file("c/three.txt", "d/three.txt");
        },
        {"one", "two", "three", "stays"},
        [](test::EngineFixture& folder, test::StandIn&) {
            EXPECT_EQ(test::read_bytes(folder.root() / "b/one.txt"), "one");
            EXPECT_EQ(test::read_bytes(folder.root() / "d/three.txt"), "three");
            EXPECT_EQ(test::conflict_copies(folder), 0u);
        },
    },
    {
        // Folders moved whole into a new folder, one inside another, beside a
        // file renamed as it moved and a folder of which one file stays.
        "MoveFoldersHere",
        [](test::EngineFixture& folder, test::StandIn&) {
            folder.write("top/a/one.txt", "one");
            folder.write("top/a/sub/two.txt", "two");
            folder.write("top/b/three.txt", "three");
            folder.write("top/b/renamed.txt", "renamed");
            folder.write("top/c/four.txt", "four");
            folder.write("top/c/stays.txt", "stays");
        },
        [](test::EngineFixture&, test::StandIn& service) {
            service.move_file("top/a/one.txt", "moved/top/a/one.txt");
            service.move_file("top/a/sub/two.txt", "moved/top/a/sub/two.txt");
            service.move_file("top/b/three.txt", "moved/top/b/three.txt");
            service.move_file("top/b/renamed.txt", "moved/top/b/other name.txt");
            service.move_file("top/c/four.txt", "moved/top/c/four.txt");
        },
        {"one", "two", "three", "renamed", "four", "stays"},
        [](test::EngineFixture& folder, test::StandIn&) {
            EXPECT_EQ(test::read_bytes(folder.root() / "moved/top/a/sub/two.txt"), "two");
            EXPECT_EQ(test::read_bytes(folder.root() / "moved/top/b/other name.txt"), "renamed");
            EXPECT_EQ(test::read_bytes(folder.root() / "top/c/stays.txt"), "stays");
            EXPECT_EQ(test::conflict_copies(folder), 0u);
        },
    },
    {
        // A folder moved whole in the service whose agreed rows hold one more
        // file than the folder: removed here, and still at the old place in
        // the service. Its row stays where it was, so it goes from the service
        // too; it does not come back under the new place.
        "MoveFolderHereBesideARowLeftBehind",
        [](test::EngineFixture& folder, test::StandIn&) {
            folder.write("top/d/one.txt", "one");
            folder.write("top/d/sub/two.txt", "two");
            folder.write("top/d/removed.txt", "removed here");
        },
        [](test::EngineFixture& folder, test::StandIn& service) {
            fs::remove(folder.root() / "top/d/removed.txt");
            service.move_file("top/d/one.txt", "moved/top/d/one.txt");
            service.move_file("top/d/sub/two.txt", "moved/top/d/sub/two.txt");
        },
        {"one", "two"},
        [](test::EngineFixture& folder, test::StandIn& service) {
            EXPECT_EQ(test::read_bytes(folder.root() / "moved/top/d/sub/two.txt"), "two");
            EXPECT_FALSE(service.file("top/d/removed.txt"));
            EXPECT_FALSE(service.file("moved/top/d/removed.txt"));
            EXPECT_FALSE(fs::exists(folder.root() / "top/d/removed.txt"));
            EXPECT_FALSE(fs::exists(folder.root() / "moved/top/d/removed.txt"));
        },
    },
    {
        "RemoveHere",
        [](test::EngineFixture& folder, test::StandIn&) {
            folder.write("old.txt", "removed in the service");
            folder.write("keep.txt", "kept");
        },
        [](test::EngineFixture&, test::StandIn& service) { service.remove_file("old.txt"); },
        {"removed in the service", "kept"},
        [](test::EngineFixture& folder, test::StandIn& service) {
            // Removed there, so gone here: never brought back to the service.
            EXPECT_FALSE(service.file("old.txt"));
            EXPECT_FALSE(fs::exists(folder.root() / "old.txt"));
        },
    },
    {
        "FolderUpkeep",
        [](test::EngineFixture& folder, test::StandIn& service) {
            folder.write("kept/file.txt", "kept");
            service.make_folder("gone-there");
            fs::create_directories(folder.root() / "gone-there");
        },
        [](test::EngineFixture& folder, test::StandIn& service) {
            service.make_folder("made-there/inner");
            fs::create_directories(folder.root() / "made-here");
            service.remove_folder("gone-there");
        },
        {"kept"},
        [](test::EngineFixture& folder, test::StandIn& service) {
            EXPECT_TRUE(fs::is_directory(folder.root() / "made-there/inner"));
            EXPECT_FALSE(fs::exists(folder.root() / "gone-there"));
            const auto there = service.folders();
            EXPECT_NE(std::find(there.begin(), there.end(), "made-here"), there.end());
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Passes, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PowerCutCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dravik

// Started as a child (kChildPass), this program runs one recorded pass and
// ends without unwinding; otherwise it runs the tests.
int main(int argc, char** argv) {
    using namespace dravik;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == kChildPass)
        ::_exit(child_pass(args[1], args[2], args[3], std::stoull(std::string(args[4]))));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
