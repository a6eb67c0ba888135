#include "dravik/upkeep.hpp"

#include <gtest/gtest.h>

#include "dravik/local_files.hpp"
#include "dravik_test/pass_fixture.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

class JunkTest : public ::testing::Test {
protected:
    test::ScratchFolder scratch;
    fs::path root = scratch.path() / "root";
    fs::path outside = scratch.path() / "outside";
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(outside);
    }
};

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

}  // namespace
}  // namespace dravik
