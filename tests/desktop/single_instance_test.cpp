// The application name of a state folder: one name for every spelling of the
// same folder, another for another folder, always a name the bus accepts.
#include "platform/linux/single_instance.hpp"

#include "dravik_test/temp_folder.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

namespace dravik::test {
namespace {

namespace fs = std::filesystem;
using platform::instance_name;

TEST(InstanceName, OneFolderOneNameWhateverItsSpelling) {
    ScratchFolder scratch;
    const fs::path state = scratch.path() / "state";
    fs::create_directories(state / "inner");
    fs::create_directory_symlink(state, scratch.path() / "link");
    const std::string name = instance_name("app.dravik.desktop", state);
    for (const fs::path& same : std::vector<fs::path>{state / "", state / "inner" / "..", scratch.path() / "link",
                                                      scratch.path() / "." / "state"}) {
        EXPECT_EQ(instance_name("app.dravik.desktop", same), name) << same;
    }
    // Not there yet: the name is made from the path as it will be.
    EXPECT_EQ(instance_name("app.dravik.desktop", scratch.path() / "later"),
              instance_name("app.dravik.desktop", scratch.path() / "x" / ".." / "later"));
}

TEST(InstanceName, OtherFoldersOtherNamesAllValid) {
    ScratchFolder scratch;
    const fs::path folders[] = {scratch.path() / "a",          scratch.path() / "b",
                                scratch.path() / "with blank", scratch.path() / "9 starts with a digit",
                                scratch.path() / "폴더",       "/"};
    std::set<std::string> names;
    for (const fs::path& folder : folders) {
        const std::string name = instance_name("app.dravik.desktop", folder);
        EXPECT_TRUE(g_application_id_is_valid(name.c_str())) << name;
        EXPECT_TRUE(name.starts_with("app.dravik.desktop.")) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(folders));
}

}  // namespace
}  // namespace dravik::test
