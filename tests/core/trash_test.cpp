// The system Trash through GIO, with the person's data folder moved into a
// scratch folder so that nothing reaches the real Trash. This program makes no
// other GIO call, so GLib reads XDG_DATA_HOME after the test has set it.
#include "dravik/trash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dravik_test/pass_fixture.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

TEST(SystemTrash, GioMovesTheFileIntoTheFreedesktopTrash) {
    test::ScratchFolder scratch;
    const fs::path data = scratch.path() / "data";
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    const fs::path file = scratch.path() / "folder" / "report.pdf";
    test::write_bytes(file, "to the trash");
    ASSERT_TRUE(real_system_trash().move_to_trash(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test::read_bytes(data / "Trash" / "files" / "report.pdf"), "to the trash");
    EXPECT_TRUE(fs::exists(data / "Trash" / "info" / "report.pdf.trashinfo"));

    EXPECT_FALSE(real_system_trash().move_to_trash(scratch.path() / "folder" / "missing.pdf"));
}

}  // namespace
}  // namespace dravik
