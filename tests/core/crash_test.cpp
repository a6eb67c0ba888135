// A pass ended hard at chosen points: a child process runs the pass and the
// test kills it with SIGKILL once the pass has reached the point (the stand-in
// holds the request that marks it, or the system Trash seam tells the test
// through a pipe that the local change is done). A fresh engine then runs
// passes: both sides agree, nothing is lost, and no second conflict copy or
// stale part file is left behind.
//
// The child is this program started afresh (see `main`), not a fork of the
// test: the stand-in serves on threads, and a fork taken while one of them
// held a lock (the allocator's, say) would leave the child waiting on it for
// ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik_test/agreement.hpp"
#include "dravik_test/child_program.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/rename_faults.hpp"
#include "dravik_test/stand_in.hpp"
#include "engine/mirror.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::read_bytes;

// A system Trash that moves the file, tells the test through a pipe, then waits
// to be killed: the point between the local removal and its database write.
class TellingTrash final : public SystemTrash {
public:
    TellingTrash(fs::path folder, int pipe_fd) : folder_(std::move(folder)), fd_(pipe_fd) {}
    bool move_to_trash(const ParentAt& entry, const fs::path& original) override {
        std::error_code ec;
        fs::create_directories(folder_, ec);
        const bool moved =
            ::renameat(entry.dir.get(), entry.name.c_str(), AT_FDCWD, (folder_ / original.filename()).c_str()) == 0;
        const char byte = 'x';
        (void)!::write(fd_, &byte, 1);
        ::pause();
        return moved;
    }

private:
    fs::path folder_;
    int fd_;
};

// What a child program is told to do, as its arguments after the program's name.
constexpr std::string_view kChildPass = "--child-pass";  // STATE_DIR TRASH_FOLDER
constexpr std::string_view kChildSwap = "--child-swap";  // STATE_DIR TRASH_FOLDER EDIT(0|1)

// The child's side: one pass of the folder whose state is in `state_dir`, with
// the Trash seam telling the test through the pipe.
int child_pass(const fs::path& state_dir, const fs::path& trash_folder) {
    auto config = load_config(state_dir);
    if (!config) return 3;
    auto engine = open_engine(*config);
    if (!engine || !check_folder_identity(*engine)) return 3;
    TellingTrash telling(trash_folder, test::kChildPipe);
    auto report = sync_pass(*engine, [](std::string_view) {}, telling);
    return report ? 0 : 4;
}

// The child's side of a pass killed the moment a fetched file has been
// swapped into the place of the local "doc.txt"; with `edit`, the person
// saves that file the moment before the swap.
int child_swap(const fs::path& state_dir, const fs::path& trash_folder, bool edit) {
    auto config = load_config(state_dir);
    if (!config) return 3;
    auto engine = open_engine(*config);
    if (!engine || !check_folder_identity(*engine)) return 3;
    auto plan = plan_pass(*engine);
    if (!plan) return 4;
    if (edit) {
        const fs::path doc = config->root / "doc.txt";
        test::before_next_rename(RENAME_EXCHANGE, [doc] {
            test::write_bytes(doc, "edited here just now");
            test::set_mtime(doc, test::old_ns() + 5);
        });
    }
    test::after_next_rename(RENAME_EXCHANGE, [] { ::kill(::getpid(), SIGKILL); });
    test::FakeTrash trash(trash_folder);
    auto report = apply_plan(*engine, *plan, [](std::string_view) {}, trash);
    return report ? 0 : 5;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
    }
    void TearDown() override { service.release_hangs(); }

    Result<SyncReport> pass() { return test::aged_pass(*folder, trash); }
    void settle() { test::settle_passes(*folder, trash); }

    // Runs one pass in a child process and kills it when `reached` holds (or
    // the pipe speaks). The parent's engine is closed meanwhile.
    void pass_killed_when(const std::function<bool()>& reached, bool system_trash = false, bool may_end = false) {
        folder->age_folders();
        folder->close();
        if (system_trash) {
            folder->main_config().system_trash = true;
            folder->config().system_trash = true;
            ASSERT_TRUE(save_config(folder->main_config()));
        }
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = test::start_child({std::string(kChildPass), folder->config().state_dir.string(),
                                               (folder->scratch() / "system-trash").string()},
                                              fds[1]);
        ::close(fds[1]);
        ASSERT_GE(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool hit = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (reached()) {
                hit = true;
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char byte;
                if (::read(fds[0], &byte, 1) == 1) {
                    hit = true;
                    break;
                }
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                ::close(fds[0]);
                ended_itself = true;
                if (!may_end) ADD_FAILURE() << "the pass ended before the point was reached (status " << status << ")";
                folder->open();
                return;
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        EXPECT_TRUE(hit) << "the point was never reached";
        // The service finishes what it was holding, as a real one would after
        // the client went away.
        service.release_hangs();
        service.clear_faults();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (system_trash) {
            folder->main_config().system_trash = false;
            folder->config().system_trash = false;
            ASSERT_TRUE(save_config(folder->main_config()));
        }
        folder->open();
    }

    std::function<bool()> request_seen(Endpoint endpoint) {
        const std::size_t before = service.requests(endpoint);
        return [this, endpoint, before] { return service.requests(endpoint) > before; };
    }

    void expect_agreed() { test::expect_agreed(*folder, service); }
    std::size_t copies() { return test::conflict_copies(*folder); }
    bool anywhere(const std::string& content) {
        return test::kept_anywhere(*folder, service, content, {folder->scratch() / "system-trash"});
    }

    bool ended_itself = false;
    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::ScratchFolder trash_scratch;
    const fs::path trash_folder = trash_scratch.path();
    test::FakeTrash trash{trash_folder};
};

TEST_F(CrashTest, KilledWhileTheServiceFinishesAnUpload) {
    folder->write("new.txt", "fresh from here");
    service.hang_next(Endpoint::UploadFinish, std::chrono::seconds(30));
    pass_killed_when(request_seen(Endpoint::UploadFinish));
    settle();
    expect_agreed();
    EXPECT_EQ(service.file("new.txt")->content, "fresh from here");
}

TEST_F(CrashTest, KilledInTheMiddleOfAnUploadInPieces) {
    service.set_piece_size(64 * 1024);
    const std::string big(400 * 1024, 'u');
    folder->write("big.bin", big);
    const std::size_t before = service.requests(Endpoint::UploadPiece);
    // The first piece goes through, the second is held.
    service.hang_next(Endpoint::UploadPiece, std::chrono::milliseconds(1));
    service.hang_next(Endpoint::UploadPiece, std::chrono::seconds(30));
    pass_killed_when([&] { return service.requests(Endpoint::UploadPiece) >= before + 2; });
    settle();
    expect_agreed();
    EXPECT_EQ(service.file("big.bin")->content, big);
}

TEST_F(CrashTest, KilledInTheMiddleOfADownload) {
    const std::string big(300 * 1024, 'd');
    service.put_file("big.bin", big);
    service.cut_download_next(100 * 1024, false, 4);
    // The cuts end this pass with a network error and leave a part file behind.
    (void)pass();
    service.clear_faults();
    service.hang_next(Endpoint::Download, std::chrono::seconds(30));
    pass_killed_when(request_seen(Endpoint::Download));
    settle();
    expect_agreed();
    EXPECT_EQ(read_bytes(folder->root() / "big.bin"), big);
}

// Fetched files are put in place at once but recorded in groups: killed while
// some are placed and not yet recorded, the next passes take them as agreed
// without fetching them again.
TEST_F(CrashTest, KilledWhilePlacedFilesWaitForTheirRecord) {
    for (int i = 0; i < 40; ++i) service.put_file("many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    const std::size_t before = service.requests(Endpoint::Download);
    for (int i = 0; i < 24; ++i) service.hang_next(Endpoint::Download, std::chrono::milliseconds(1));
    for (int i = 0; i < 4; ++i) service.hang_next(Endpoint::Download, std::chrono::seconds(30));
    const auto placed_now = [&] {
        std::size_t placed = 0;
        for (int i = 0; i < 40; ++i) placed += fs::exists(folder->root() / ("many/f" + std::to_string(i) + ".txt"));
        return placed;
    };
    pass_killed_when([&] { return service.requests(Endpoint::Download) >= before + 25 && placed_now() > 0; });
    const std::size_t placed = placed_now();
    const std::size_t downloads = service.requests(Endpoint::Download);
    settle();
    expect_agreed();
    // No file already in place is fetched again (a part file finished before
    // the kill is put in place without asking again).
    EXPECT_LE(service.requests(Endpoint::Download) - downloads, 40 - placed);
}

TEST_F(CrashTest, KilledBetweenAConflictRenameAndItsFetch) {
    folder->write("doc.txt", "agreed");
    settle();
    folder->write("doc.txt", "edited here", test::old_ns() + 7);
    service.put_file("doc.txt", "edited there");
    service.hang_next(Endpoint::Download, std::chrono::seconds(30));
    pass_killed_when(request_seen(Endpoint::Download));
    settle();
    expect_agreed();
    EXPECT_EQ(copies(), 1u);
    EXPECT_TRUE(anywhere("edited here"));
    EXPECT_TRUE(anywhere("edited there"));
}

TEST_F(CrashTest, KilledWhileTheServiceMovesAFile) {
    folder->write("a/one.txt", "moving along");
    settle();
    fs::create_directories(folder->root() / "b");
    fs::rename(folder->root() / "a/one.txt", folder->root() / "b/one.txt");
    service.hang_next(Endpoint::Move, std::chrono::seconds(30));
    pass_killed_when(request_seen(Endpoint::Move));
    settle();
    expect_agreed();
    EXPECT_EQ(service.file("b/one.txt")->content, "moving along");
    EXPECT_FALSE(service.file("a/one.txt"));
}

TEST_F(CrashTest, KilledWhileTheServiceRemovesAFile) {
    folder->write("gone.txt", "to the trash");
    folder->write("stays.txt", "here to stay");
    settle();
    fs::remove(folder->root() / "gone.txt");
    service.hang_next(Endpoint::Delete, std::chrono::seconds(30));
    pass_killed_when(request_seen(Endpoint::Delete));
    settle();
    expect_agreed();
    EXPECT_TRUE(anywhere("to the trash"));
    EXPECT_FALSE(service.file("gone.txt"));
}

TEST_F(CrashTest, KilledAfterALocalRemovalBeforeItsRecord) {
    folder->write("old.txt", "removed in the service");
    folder->write("keep.txt", "kept");
    settle();
    service.remove_file("old.txt");
    pass_killed_when([] { return false; }, true);
    settle();
    expect_agreed();
    EXPECT_FALSE(fs::exists(folder->root() / "old.txt"));
    EXPECT_TRUE(anywhere("removed in the service"));
}

TEST_F(CrashTest, KilledDuringTheMirrorRefill) {
    for (int i = 0; i < 12; ++i) service.put_file("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    folder->write("mine.txt", "mine");
    service.set_list_page(3);
    const std::size_t before = service.requests(Endpoint::List);
    // The first page comes, the second is held.
    service.hang_next(Endpoint::List, std::chrono::milliseconds(1));
    service.hang_next(Endpoint::List, std::chrono::seconds(30));
    pass_killed_when([&] { return service.requests(Endpoint::List) >= before + 2; });
    settle();
    expect_agreed();
    EXPECT_EQ(service.files(false).size(), 13u);
}

// Killed the moment a fetched file has been swapped into the place of the
// local one, before the file swapped out was checked and let go: that file
// (the agreed version, or the person's edit made a moment before) is back in
// place, or kept as a second copy, never left behind as a part file.
struct SwapCase {
    const char* name;
    bool edited_before_the_swap;
    bool written_after_the_kill;  // so the fetched file is no longer in place
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class KilledAtTheSwap : public CrashTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(KilledAtTheSwap, OldContentIsNeverLeftAsAPartFile) {
    folder->write("doc.txt", "agreed");
    settle();
    service.put_file("doc.txt", "theirs, newer");
    folder->age_folders();
    folder->close();
    const pid_t child = test::start_child({std::string(kChildSwap), folder->config().state_dir.string(),
                                           trash_folder.string(), GetParam().edited_before_the_swap ? "1" : "0"},
                                          -1);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the pass was not killed at the swap: " << status;
    folder->open();
    if (GetParam().written_after_the_kill) folder->write("doc.txt", "written after the kill", test::old_ns() + 9);

    const std::string old = GetParam().edited_before_the_swap ? "edited here just now" : "agreed";
    // The next pass's preparation puts the swapped-out file back (or, with the
    // fetched file gone from its place, beside it) before anything else looks.
    ASSERT_TRUE(prepare_pass(folder->engine()));
    if (!GetParam().written_after_the_kill) {
        EXPECT_EQ(read_bytes(folder->root() / "doc.txt"), old);
    }
    for (auto& entry : fs::directory_iterator(folder->root() / ".dravik-tmp"))
        EXPECT_NE(read_bytes(entry.path()), old) << entry.path();
    EXPECT_TRUE(anywhere(old));

    settle();
    expect_agreed();
    EXPECT_EQ(read_bytes(folder->root() / "doc.txt"), "theirs, newer");
    // The agreed version is what the fetch was to replace; anything else stays.
    EXPECT_EQ(copies(), GetParam().edited_before_the_swap + 2u * GetParam().written_after_the_kill);
    if (GetParam().edited_before_the_swap || GetParam().written_after_the_kill) {
        EXPECT_TRUE(anywhere(old));
    }
    if (GetParam().written_after_the_kill) {
        EXPECT_TRUE(anywhere("written after the kill"));
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, KilledAtTheSwap,
                         ::testing::Values(SwapCase{"AgreedVersion", false, false},
                                           SwapCase{"EditedJustBefore", true, false},
                                           SwapCase{"FetchedFileReplacedAfterTheKill", false, true}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A busy pass with steps of every kind, killed after a chosen delay: whatever
// step it was in (a file put in place but not yet recorded, a rename done but
// not yet written down), the passes after it finish the work without losing or
// doubling anything.
class KilledAtAMoment : public CrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledAtAMoment, FreshPassesFinishTheWork) {
    for (const auto& name :
         {"edit-here", "edit-there", "both", "move-here/f.txt", "move-there", "rm-here", "rm-there", "same"})
        folder->write(name, std::string("agreed ") + name);
    settle();
    folder->write("edit-here", "edited here", test::old_ns() + 11);
    service.put_file("edit-there", "edited there");
    folder->write("both", "both: mine", test::old_ns() + 13);
    service.put_file("both", "both: theirs");
    fs::create_directories(folder->root() / "moved");
    fs::rename(folder->root() / "move-here/f.txt", folder->root() / "moved/f.txt");
    service.move_file("move-there", "moved-there");
    fs::remove(folder->root() / "rm-here");
    service.remove_file("rm-there");
    folder->write("new-here", "new here");
    service.put_file("new-there", "new there");
    folder->write("same", "same both", test::old_ns() + 17);
    service.put_file("same", "same both");
    folder->age_folders();
    const auto start = std::chrono::steady_clock::now();
    const auto delay = std::chrono::milliseconds(GetParam());
    pass_killed_when([&] { return std::chrono::steady_clock::now() - start >= delay; }, false, true);
    if (ended_itself) std::cout << "the pass ended before " << GetParam() << " ms\n";
    settle();
    expect_agreed();
    EXPECT_EQ(copies(), 1u);
    for (const auto& content :
         {"edited here", "edited there", "both: mine", "both: theirs", "agreed move-here/f.txt", "agreed move-there",
          "agreed rm-here", "agreed rm-there", "new here", "new there", "same both"})
        EXPECT_TRUE(anywhere(content)) << content;
}

INSTANTIATE_TEST_SUITE_P(Delays, KilledAtAMoment,
                         ::testing::Values(0, 3, 8, 15, 25, 40, 60, 90, 140, 220, 320, 480, 700, 1000));

}  // namespace
}  // namespace dravik

// Started as a child (kChildPass, kChildSwap), this program runs that child's
// part and ends without unwinding, as a killed pass would; otherwise it runs
// the tests.
int main(int argc, char** argv) {
    using namespace dravik;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == kChildPass) ::_exit(child_pass(args[1], args[2]));
    if (args.size() == 4 && args[0] == kChildSwap) ::_exit(child_swap(args[1], args[2], args[3] == "1"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
