// Someone else who can write into a synced folder: links planted where the
// engine keeps its partial downloads, notes and part files planted in its
// temporary area, a folder swapped for a link while a file of it is being
// sent, pipes where files are expected, another disk mounted inside. Nothing
// outside the folder is read, written or created, nobody else's file takes
// the place of the owner's, and every pass ends in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <future>
#include <thread>

#include "dravik/base/notices.hpp"
#include "dravik/engine/apply.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Endpoint;
using test::read_bytes;
using test::sha256_hex;
using test::write_bytes;

// Long enough for any pass of these tests on a busy machine; a pass that is
// still running then waits on something that will never come.
constexpr auto kInTime = 60s;

class HostileFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
        trash = std::make_unique<test::FakeTrash>(folder->scratch() / "trash");
        outside = folder->scratch() / "outside";
        fs::create_directories(outside);
    }
    void TearDown() override { service.release_hangs(); }

    // Starts a pass on a thread of its own.
    std::future<Result<SyncReport>> start_pass() {
        folder->age_folders();
        return std::async(std::launch::async,
                          [this] { return sync_pass(folder->engine(), [](std::string_view) {}, *trash); });
    }
    // A pass that must end in time; when it does not, every pipe of the test is
    // opened from this side so that it can end after all, and the test fails.
    Result<SyncReport> pass_in_time(const std::vector<fs::path>& pipes = {}) {
        auto running = start_pass();
        if (running.wait_for(kInTime) != std::future_status::ready) {
            ADD_FAILURE() << "the pass did not end in time";
            for (const auto& pipe : pipes) {
                const int r = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
                const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
                if (r >= 0) ::close(r);
            }
        }
        return running.get();
    }
    fs::path part_of(const std::string& content) const {
        return folder->root() / ".dravik-tmp" / (sha256_hex(content) + ".part");
    }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    std::unique_ptr<test::FakeTrash> trash;
    fs::path outside;
};

// ---- Partial downloads ------------------------------------------------------------

struct PlantedPart {
    const char* name;
    // Puts something at the part's name; the outside file as it then is.
    std::function<void(const fs::path& part, const fs::path& outside_file)> plant;
    std::optional<std::string> outside_before;  // none: no file outside
};

void PrintTo(const PlantedPart& plant, std::ostream* out) { *out << plant.name; }

class PlantedPartTest : public HostileFolderTest, public ::testing::WithParamInterface<PlantedPart> {};

TEST_P(PlantedPartTest, TheDownloadNeverTouchesAnythingOutside) {
    const std::string content = "the service's own bytes";
    service.put_file("doc.txt", content);
    const fs::path outside_file = outside / "victim.txt";
    if (GetParam().outside_before) write_bytes(outside_file, *GetParam().outside_before);
    GetParam().plant(part_of(content), outside_file);

    auto report = pass_in_time({part_of(content)});
    ASSERT_TRUE(report) << error_text(report.error());

    if (GetParam().outside_before) {
        EXPECT_EQ(read_bytes(outside_file), *GetParam().outside_before);
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside_file))) << "a file was made outside the folder";
    }
    EXPECT_EQ(read_bytes(folder->root() / "doc.txt"), content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_of(content))));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedPartTest,
    ::testing::Values(
        PlantedPart{"LinkToAMissingFileOutside",
                    [](const fs::path& part, const fs::path& out) { fs::create_symlink(out, part); }, std::nullopt},
        PlantedPart{"LinkToAShorterFileOutside",
                    [](const fs::path& part, const fs::path& out) { fs::create_symlink(out, part); },
                    std::string("the")},
        PlantedPart{"HardLinkToAShorterFileOutside",
                    [](const fs::path& part, const fs::path& out) { fs::create_hard_link(out, part); },
                    std::string("the")},
        PlantedPart{"Pipe", [](const fs::path& part, const fs::path&) { ::mkfifo(part.c_str(), 0600); }, std::nullopt}),
    [](const ::testing::TestParamInfo<PlantedPart>& info) { return std::string(info.param.name); });

// ---- The temporary area -----------------------------------------------------------

// A note beside a part file, written the way a swap cut short by a kill once
// was noted: the identity of the file now at "doc.txt" (which anyone who can
// list the folder can read) and a part file of someone else's bytes. The
// owner's file stays in its place and nothing planted reaches the service.
TEST_F(HostileFolderTest, APlantedSwapNoteNeverPutsItsFileInTheOwnersPlace) {
    const std::string own = "the owner's own words";
    folder->write("doc.txt", own);
    auto first = pass_in_time();
    ASSERT_TRUE(first) << error_text(first.error());
    ASSERT_TRUE(service.file("doc.txt"));

    const std::string planted = "planted by someone else";
    struct stat st{};
    ASSERT_EQ(::stat((folder->root() / "doc.txt").c_str(), &st), 0);
    const fs::path part = part_of(planted);
    write_bytes(part, planted);
    test::set_mtime(part, test::old_ns() + 7);  // settled: a pass would send it at once
    write_bytes(part.string() + ".swap", "doc.txt\n" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
                                             " " + std::to_string(mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) +
                                             "\n");

    for (int i = 0; i < 3; ++i) {
        auto report = pass_in_time();
        ASSERT_TRUE(report) << error_text(report.error());
    }
    EXPECT_EQ(read_bytes(folder->root() / "doc.txt"), own);
    for (const auto& file : service.files()) EXPECT_EQ(file.content.find("planted"), std::string::npos) << file.path;
    for (const auto& piece : service.received_pieces()) EXPECT_EQ(piece.find("planted"), std::string::npos);
}

// A temporary area others may write into, or one that is not this user's:
// a part file another user left there holding the very bytes to be fetched
// never becomes the file in the folder (its owner could rewrite it later).
struct ForeignArea {
    const char* name;
    bool area_of_another_user;  // else: this user's, writable by everyone
};

void PrintTo(const ForeignArea& area, std::ostream* out) { *out << area.name; }

class ForeignAreaTest : public HostileFolderTest, public ::testing::WithParamInterface<ForeignArea> {};

constexpr uid_t kOtherUser = 4242;

TEST_P(ForeignAreaTest, NothingIsPlacedThroughIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string content = "the service's own bytes";
    service.put_file("doc.txt", content);
    const fs::path area = folder->root() / ".dravik-tmp";
    ASSERT_EQ(::chmod(area.c_str(), 0777), 0);
    write_bytes(part_of(content), content);
    ASSERT_EQ(::chown(part_of(content).c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(part_of(content).c_str(), 0666), 0);
    if (GetParam().area_of_another_user) {
        ASSERT_EQ(::chmod(area.c_str(), 0755), 0);
        ASSERT_EQ(::chown(area.c_str(), kOtherUser, kOtherUser), 0);
    }

    auto report = pass_in_time();
    const fs::path doc = folder->root() / "doc.txt";
    struct stat st{};
    if (::lstat(doc.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the fetched file is another user's";
        EXPECT_EQ(read_bytes(doc), content);
    }
    if (GetParam().area_of_another_user) {
        // Refused, in words that say what to do.
        EXPECT_FALSE(fs::exists(doc));
        std::string said = report ? std::string() : error_text(report.error());
        if (report)
            for (const auto& [path, text] : report->problems) said += text;
        EXPECT_NE(said.find("temporary area"), std::string::npos) << said;
    } else {
        ASSERT_TRUE(report) << error_text(report.error());
        EXPECT_TRUE(fs::exists(doc));
        ASSERT_EQ(::stat(area.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(Areas, ForeignAreaTest,
                         ::testing::Values(ForeignArea{"WritableByEveryone", false},
                                           ForeignArea{"OfAnotherUser", true}),
                         [](const ::testing::TestParamInfo<ForeignArea>& info) {
                             return std::string(info.param.name);
                         });

// ---- A file system mounted inside the folder -------------------------------------------

// Another disk mounted at a folder inside the synced folder: nothing can be
// fetched onto it (partial files live on the folder's own disk) and its files
// are not the folder's. It is shown as not synced, and what the service holds
// at its place stays there, as it would behind any other folder left alone.
TEST_F(HostileFolderTest, AFileSystemMountedInsideIsLeftAloneWithANotice) {
    folder->write("keep.txt", "kept");
    folder->write("mnt/old.txt", "agreed before the mount");
    auto first = pass_in_time();
    ASSERT_TRUE(first) << error_text(first.error());
    ASSERT_TRUE(service.file("mnt/old.txt"));

    const fs::path mnt = folder->root() / "mnt";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "mounting a file system needs root: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    write_bytes(mnt / "new.txt", "on the mounted disk");
    service.put_file("mnt/theirs.txt", "theirs");

    for (int i = 0; i < 2; ++i) {
        auto report = pass_in_time();
        ASSERT_TRUE(report) << error_text(report.error());
        EXPECT_TRUE(report->problems.empty())
            << report->problems.front().first << ": " << report->problems.front().second;
        EXPECT_NE(std::ranges::find(report->odd,
                                    std::pair<std::string, std::string>("mnt", notice_text(Notice::MountedInside))),
                  report->odd.end());
    }
    EXPECT_TRUE(service.file("mnt/old.txt")) << "removed in the service because the scan did not go in";
    EXPECT_TRUE(service.file("mnt/theirs.txt"));
    EXPECT_FALSE(service.file("mnt/new.txt")) << "a file of the mounted disk was sent";
    EXPECT_FALSE(fs::exists(mnt / "theirs.txt"));
    EXPECT_EQ(read_bytes(mnt / "new.txt"), "on the mounted disk");
    EXPECT_EQ(read_bytes(folder->root() / "keep.txt"), "kept");
}

// ---- Sending -------------------------------------------------------------------------

// The folder of a file being sent is swapped for a link to a folder outside
// that holds a file of the same name and size, after the file was checked and
// before its content is read. Only the checked file's bytes may leave.
TEST_F(HostileFolderTest, AFolderSwappedForALinkDuringAnUploadSendsNothingFromOutside) {
    folder->write("docs/report.txt", "public-4567");
    write_bytes(outside / "report.txt", "SECRET-1234");
    service.hang_next(Endpoint::UploadStart, 30s);

    auto running = start_pass();
    for (int i = 0; i < 6000 && service.requests(Endpoint::UploadStart) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.requests(Endpoint::UploadStart), 1u);
    fs::rename(folder->root() / "docs", folder->root() / "docs-moved");
    fs::create_directory_symlink(outside, folder->root() / "docs");
    service.release_hangs();
    ASSERT_EQ(running.wait_for(kInTime), std::future_status::ready);
    auto report = running.get();

    ASSERT_TRUE(report) << error_text(report.error());
    // The checked file went up as it was checked.
    auto sent = service.file("docs/report.txt");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->content, "public-4567");
    for (const auto& piece : service.received_pieces()) EXPECT_EQ(piece.find("SECRET"), std::string::npos);
    for (const auto& file : service.files()) EXPECT_EQ(file.content.find("SECRET"), std::string::npos) << file.path;
    EXPECT_EQ(read_bytes(outside / "report.txt"), "SECRET-1234");
}

// ---- The system Trash ------------------------------------------------------------------

// The Trash of this program's tests: the person's data folder in a scratch folder.
class ScratchTrash final : public SystemTrash {
public:
    ScratchTrash(fs::path data_home, std::function<void()> at_the_call)
        : data_home_(std::move(data_home)), at_the_call_(std::move(at_the_call)) {}
    bool move_to_trash(const ParentAt& entry, const fs::path& original) override {
        at_the_call_();
        ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        return real_system_trash().move_to_trash(entry, original);
    }

private:
    fs::path data_home_;
    std::function<void()> at_the_call_;
};

// A file removed in the service goes to the system Trash. Its folder is
// swapped for a link to a folder outside at the moment the Trash is called:
// the file that goes is the one that was checked, never the one outside.
TEST_F(HostileFolderTest, TheSystemTrashTakesTheCheckedFileNotOneOutside) {
    folder->write("docs/report.txt", "mine");
    write_bytes(outside / "report.txt", "not yours");
    ASSERT_TRUE(pass_in_time());
    ASSERT_TRUE(service.file("docs/report.txt"));
    ASSERT_TRUE(service.remove_file("docs/report.txt"));

    const fs::path data_home = folder->scratch() / "data";
    fs::create_directories(data_home);
    ScratchTrash system_trash(data_home, [&] {
        fs::rename(folder->root() / "docs", folder->root() / "docs-moved");
        fs::create_directory_symlink(outside, folder->root() / "docs");
    });
    folder->engine().config.system_trash = true;
    folder->age_folders();
    auto report = sync_pass(folder->engine(), [](std::string_view) {}, system_trash);
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->removed_here, 1u);

    EXPECT_EQ(read_bytes(outside / "report.txt"), "not yours");
    EXPECT_FALSE(fs::exists(folder->root() / "docs-moved" / "report.txt"));
    EXPECT_EQ(read_bytes(data_home / "Trash" / "files" / "report.txt"), "mine");
}

// ---- Pipes where files are expected ---------------------------------------------------

struct PlantedPipe {
    const char* name;
    const char* rel;  // below the root
};

void PrintTo(const PlantedPipe& pipe, std::ostream* out) { *out << pipe.name; }

class PlantedPipeTest : public HostileFolderTest, public ::testing::WithParamInterface<PlantedPipe> {};

// A pipe where the engine reads or writes one of its own files: the pass ends
// in time, with an error or without, and the next pass after the pipe is gone works.
TEST_P(PlantedPipeTest, ThePassEndsInTime) {
    service.put_file("later.txt", "later");
    const fs::path pipe = folder->root() / GetParam().rel;
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    (void)pass_in_time({pipe});

    fs::remove(pipe);
    auto after = pass_in_time();
    if (!after) {
        after = pass_in_time();  // a removed marker is made anew by a first check only
    }
    EXPECT_TRUE(fs::exists(folder->root() / "later.txt") || !after);
}

INSTANTIATE_TEST_SUITE_P(Pipes, PlantedPipeTest,
                         ::testing::Values(PlantedPipe{"Marker", ".dravik"},
                                           PlantedPipe{"CaseProbe", ".dravik-tmp/CaseProbe"}),
                         [](const ::testing::TestParamInfo<PlantedPipe>& info) {
                             return std::string(info.param.name);
                         });

// A file the scan saw that is a pipe by the time it is hashed.
TEST_F(HostileFolderTest, HashingAFileThatBecameAPipeDoesNotWait) {
    const fs::path file = folder->write("song.mp3", "music");
    auto seen = file_size_mtime(file);
    ASSERT_TRUE(seen);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const LocalEntry entry{file.string(), seen->size, seen->mtime};
    auto hashing = std::async(std::launch::async, [&] { return hash_local_file(folder->root(), entry); });
    if (hashing.wait_for(kInTime) != std::future_status::ready) {
        ADD_FAILURE() << "hashing waited on the pipe";
        const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    auto hashed = hashing.get();
    EXPECT_TRUE(!hashed || !*hashed) << "a pipe has no content hash";
}

}  // namespace
}  // namespace dravik
