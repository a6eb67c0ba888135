// The system Trash, with the person's data folder moved into a scratch folder
// so that nothing reaches the real Trash.
#include "dravik/engine/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "dravik_test/pass_fixture.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// The file's open folder and name, as a pass hands them to the Trash.
ParentAt entry_of(const fs::path& file) {
    // The folder is opened read-only and only as a directory (O_DIRECTORY), so the UniqueFd holds
    // a folder handle and the name is looked up relative to it.
    return ParentAt{UniqueFd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                    file.filename().string()};
}

// The record is named after the name the file took in files/, so "report.pdf (2)" is read from
// "info/report.pdf (2).trashinfo".
std::string info_of(const fs::path& trash, const std::string& name) {
    return test::read_bytes(trash / "info" / (name + ".trashinfo"));
}

TEST(SystemTrash, MovesTheFileIntoTheFreedesktopTrashWithItsRecord) {
    test::ScratchFolder scratch;
    const fs::path data = scratch.path() / "data";
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const fs::path trash = data / "Trash";

    const fs::path file = scratch.path() / "my folder" / "report.pdf";
    test::write_bytes(file, "to the trash");
    ASSERT_TRUE(real_system_trash().move_to_trash(entry_of(file), file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test::read_bytes(trash / "files" / "report.pdf"), "to the trash");
    const std::string record = info_of(trash, "report.pdf");
    // The space in "my folder" must appear as %20 in Path. Only the text up to DeletionDate= is
    // checked, because the date differs on each run.
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + fs::path(scratch.path() / "my%20folder").string() +
                                   "/report.pdf\nDeletionDate="))
        << record;
    struct stat st{};
    ASSERT_EQ(::stat((trash / "files").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so this checks that only the owner may read,
    // write or enter the files folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second file of the same name takes a name of its own beside the first.
    test::write_bytes(file, "again");
    ASSERT_TRUE(real_system_trash().move_to_trash(entry_of(file), file));
    // The first report.pdf already holds the plain name, so the second one becomes "report.pdf
    // (2)" and gets a record of its own.
    EXPECT_EQ(test::read_bytes(trash / "files" / "report.pdf (2)"), "again");
    EXPECT_FALSE(info_of(trash, "report.pdf (2)").empty());

    // The file written again on the line above was moved by the last call, so this call finds
    // nothing and must report false.
    EXPECT_FALSE(real_system_trash().move_to_trash(entry_of(file), file)) << "nothing there any more";
}

TEST(SystemTrash, NeverTakesALinkOrAFolder) {
    test::ScratchFolder scratch;
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    test::write_bytes(scratch.path() / "outside.txt", "outside");
    fs::create_directories(scratch.path() / "folder" / "sub");
    fs::create_symlink(scratch.path() / "outside.txt", scratch.path() / "folder" / "link.txt");
    // The link must not be followed or moved, and neither may the folder; the checks below confirm
    // both are still in place.
    EXPECT_FALSE(real_system_trash().move_to_trash(entry_of(scratch.path() / "folder" / "link.txt"),
                                                   scratch.path() / "folder" / "link.txt"));
    EXPECT_FALSE(real_system_trash().move_to_trash(entry_of(scratch.path() / "folder" / "sub"),
                                                   scratch.path() / "folder" / "sub"));
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "folder" / "link.txt"));
    EXPECT_TRUE(fs::is_directory(scratch.path() / "folder" / "sub"));
}

// A file on another file system than the person's data folder goes to the
// trash at the top of its own file system, recorded relative to that top.
TEST(SystemTrash, AFileOnAnotherFileSystemGoesToTheTrashAtItsTop) {
    const fs::path other = "/dev/shm";
    test::ScratchFolder scratch;
    struct stat home_fs{};
    struct stat other_fs{};
    // The test is skipped if either stat fails or if /dev/shm shares a device with the scratch
    // folder, because then no second file system exists.
    if (::stat(scratch.path().c_str(), &home_fs) != 0 || ::stat(other.c_str(), &other_fs) != 0 ||
        home_fs.st_dev == other_fs.st_dev)
        GTEST_SKIP() << "no second file system to try";
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    const fs::path folder = other / ("dravik-trash-test-" + std::to_string(::getpid()));
    const fs::path file = folder / "notes.txt";
    test::write_bytes(file, "far away");
    // The top-of-volume trash is named after the effective user id, so uid 1000 gives
    // /dev/shm/.Trash-1000.
    const fs::path trash = other / (".Trash-" + std::to_string(::geteuid()));
    // Cleanup removes the whole trash folder only when this test created it.
    const bool trash_was_there = fs::exists(trash);
    const std::string name = "notes.txt";

    // Everything is read and cleaned up before the assertions, because a failing ASSERT returns at
    // once and would leave files behind in /dev/shm.
    const bool moved = real_system_trash().move_to_trash(entry_of(file), file);
    const fs::path kept = trash / "files" / name;
    const std::string content = test::read_bytes(kept);
    const std::string record = info_of(trash, name);
    std::error_code ignored;
    fs::remove(kept, ignored);
    fs::remove(trash / "info" / (name + ".trashinfo"), ignored);
    if (!trash_was_there) fs::remove_all(trash, ignored);
    fs::remove_all(folder, ignored);

    ASSERT_TRUE(moved);
    EXPECT_EQ(content, "far away");
    // Path is relative to the top of the file system, e.g. "dravik-trash-test-4242/notes.txt",
    // with no leading slash.
    EXPECT_NE(record.find("\nPath=" + folder.filename().string() + "/notes.txt\n"), std::string::npos) << record;
}

}  // namespace
}  // namespace dravik
