// Open at login through an autostart entry: query, enable, disable, all
// without a display, in a temporary autostart folder.
#include "platform/linux/xdg_autostart.hpp"
#include "dravik_test/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dravik::platform {
namespace {

namespace fs = std::filesystem;

using test::read_bytes;
using test::ScratchFolder;
using test::write_bytes;

// Builds a handler with a fixed name and comment; the default program path is absolute, which
// enable requires.
XdgAutostart make(const fs::path& folder, const fs::path& program = "/opt/dravik/bin/dravik") {
    return XdgAutostart(folder, "dravik", "keeps the dravik folder in sync", program);
}

// The autostart folder does not exist yet: is_enabled reads false rather than an error, and enable
// creates the folder.
TEST(XdgAutostart, EnableQueryDisable) {
    ScratchFolder temp;
    const fs::path folder = temp.path() / "config" / "autostart";  // missing: made by enable
    XdgAutostart login = make(folder);
    EXPECT_EQ(login.is_enabled(), false);

    ASSERT_TRUE(login.enable().has_value());
    EXPECT_EQ(login.is_enabled(), true);
    EXPECT_EQ(login.entry_path(), folder / "dravik.desktop");
    // The exact entry bytes: keys in a fixed order, Exec holding the program path, and the
    // session's enabled key set to true.
    EXPECT_EQ(read_bytes(login.entry_path()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=dravik\n"
              "Comment=keeps the dravik folder in sync\n"
              "Exec=/opt/dravik/bin/dravik\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // No ".part" temporary file remains after enable.
    EXPECT_FALSE(fs::exists(login.entry_path().string() + ".part"));

    ASSERT_TRUE(login.disable().has_value());
    EXPECT_EQ(login.is_enabled(), false);
    EXPECT_FALSE(fs::exists(login.entry_path()));
    // Disabling again when there is no entry still succeeds.
    EXPECT_TRUE(login.disable().has_value()) << "nothing registered is not an error";
}

// Enabling from a new program path rewrites the whole entry, so Exec names the present path and
// nothing of the old path remains.
TEST(XdgAutostart, EnableWritesTheProgramsPresentPlace) {
    ScratchFolder temp;
    ASSERT_TRUE(make(temp.path(), "/old/place/dravik").enable().has_value());
    XdgAutostart moved = make(temp.path(), "/new/place/dravik");
    ASSERT_TRUE(moved.enable().has_value());
    const std::string entry = read_bytes(moved.entry_path());
    EXPECT_NE(entry.find("Exec=/new/place/dravik\n"), std::string::npos);
    EXPECT_EQ(entry.find("/old/place"), std::string::npos);
}

// The entry is written under a name of its own and moved into place: a link
// planted beside it, where a temporary file might be expected, is never written
// through, and a power cut cannot leave a torn entry.
TEST(XdgAutostart, APlantedLinkBesideTheEntryIsNeverWrittenThrough) {
    ScratchFolder temp;
    const fs::path folder = temp.path() / "autostart";
    const fs::path outside = temp.path() / "outside.txt";
    write_bytes(outside, "keep me");
    XdgAutostart login = make(folder);
    fs::create_directories(folder);
    // Links at likely temporary names all point at the outside file; enable must write through
    // none of them.
    for (const char* planted : {"dravik.desktop.part", "dravik.desktop.tmp", ".dravik.desktop.tmp"}) {
        fs::create_symlink(outside, folder / planted);
    }
    ASSERT_TRUE(login.enable().has_value());
    EXPECT_EQ(read_bytes(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(login.entry_path()));
    EXPECT_EQ(login.is_enabled(), true);
    std::size_t entries = 0;
    // Only non-link entries are counted; exactly one, the entry itself, shows that no temporary
    // file stayed behind.
    for (const auto& entry : fs::directory_iterator(folder)) entries += !fs::is_symlink(entry.symlink_status());
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// Only the [Desktop Entry] group is read. Hidden=true or the session's enabled key set to false
// turns the entry off, CRLF line ends and blanks around "=" are accepted, and Hidden in another
// group is ignored.
TEST(XdgAutostart, AnEntrySwitchedOffByTheSessionCountsAsOff) {
    ScratchFolder temp;
    XdgAutostart login = make(temp.path());
    const struct {
        const char* contents;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\r\nExec=/x\r\nHidden = true\r\n", false},
        {"[Desktop Action other]\nHidden=true\n[Desktop Entry]\nExec=/x\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        write_bytes(login.entry_path(), c.contents);
        EXPECT_EQ(login.is_enabled(), c.enabled);
    }
}

// A regular file where the folder should be makes enable fail with a message that names autostart,
// and is_enabled then reads false rather than an error.
TEST(XdgAutostart, FailuresAreReportedAsText) {
    ScratchFolder temp;
    const fs::path blocker = temp.path() / "autostart";
    write_bytes(blocker, "a file where the folder should be");
    XdgAutostart login = make(blocker);
    const auto enabled = login.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().find("autostart"), std::string::npos);
    EXPECT_EQ(login.is_enabled(), false);

    // With an empty folder path all three calls fail, including is_enabled.
    XdgAutostart unplaced = make(fs::path());
    EXPECT_FALSE(unplaced.is_enabled().has_value());
    EXPECT_FALSE(unplaced.enable().has_value());
    EXPECT_FALSE(unplaced.disable().has_value());

    // A relative program path is refused before anything is written.
    XdgAutostart relative = make(temp.path() / "ok", "bin/dravik");
    EXPECT_FALSE(relative.enable().has_value());
    EXPECT_FALSE(fs::exists(relative.entry_path()));
}

// Expected values are C literals, so each backslash appears doubled here. A space, quote, dollar,
// backslash, backtick or apostrophe puts the path in double quotes. Within the quotes, a quote,
// dollar, backtick or backslash gets a double backslash before it, so "/opt/$HOME/dravik" becomes
// "/opt/\\$HOME/dravik" in quotes. A percent sign is doubled without quoting, and non-ASCII text
// passes unchanged.
TEST(DesktopExec, QuotesAndEscapesThePath) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/dravik", "/usr/bin/dravik"},
        {"/home/ana/My Apps/dravik", "\"/home/ana/My Apps/dravik\""},
        {"/opt/100%/dravik", "/opt/100%%/dravik"},
        {"/opt/a \"b\"/dravik", "\"/opt/a \\\\\"b\\\\\"/dravik\""},
        {"/opt/$HOME/dravik", "\"/opt/\\\\$HOME/dravik\""},
        {"/opt/back\\slash/dravik", "\"/opt/back\\\\\\\\slash/dravik\""},
        {"/opt/`x`/dravik", "\"/opt/\\\\`x\\\\`/dravik\""},
        {"/opt/it's/dravik", "\"/opt/it's/dravik\""},
        {"/opt/한국어/dravik", "/opt/한국어/dravik"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto exec = desktop_exec_value(c.path);
        ASSERT_TRUE(exec.has_value());
        EXPECT_EQ(*exec, c.exec);
    }
}

// An empty path, a relative path, a newline, and byte sequences that are not valid UTF-8 each give
// no value.
TEST(DesktopExec, RefusesWhatAnEntryCannotHold) {
    for (const char* path :
         {"", "relative/dravik", "/opt/line\nbreak/dravik", "/opt/\xff\xfe/dravik", "/opt/\xc0\xaf/dravik"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(desktop_exec_value(path).has_value());
    }
}

// HOME and XDG_CONFIG_HOME are saved for restoring at the end. An absolute XDG_CONFIG_HOME wins, a
// relative or empty one falls back to HOME/.config, and with neither set the result is empty.
TEST(DefaultAutostartFolder, FollowsTheBaseDirectoryRules) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string config = saved_config ? saved_config : "";
    const std::string home = saved_home ? saved_home : "";

    ::setenv("HOME", "/home/ana", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(default_autostart_folder(), fs::path("/cfg/autostart"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(default_autostart_folder(), fs::path("/home/ana/.config/autostart"));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(default_autostart_folder(), fs::path("/home/ana/.config/autostart"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_TRUE(default_autostart_folder().empty());

    // Only variables that were set before are restored; the others stay unset as the test left
    // them.
    if (saved_config) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

// The resolved path of the running program is absolute and names this test binary.
TEST(RunningProgramPath, IsThisTestProgram) {
    const fs::path program = running_program_path();
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(program.is_absolute());
    EXPECT_EQ(program.filename(), "xdg_autostart_test");
}

}  // namespace
}  // namespace dravik::platform
