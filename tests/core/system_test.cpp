/*
 * Tests the layer between the sync code and the operating system. The real process runner is
 * checked for capturing stdout, stderr and the exit status, passing arguments without a shell,
 * starting programs detached, and the environment the children see. Then come the text helpers
 * command_stdout and run_pmset, the pmset and sysfs power sources, the chain of sources behind
 * computer_name, the opener, random hex, unix_now and remove_file_at. Code that runs programs is
 * checked through FakeProcessRunner, whose recorded calls show program, arguments and order; a
 * program with no answer set behaves as one that cannot start. The remaining tests use the real
 * runner or real files in a scratch folder.
 */
#include "dravik/local/system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "dravik_test/fake_clock.hpp"
#include "dravik_test/fake_process_runner.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using Call = FakeProcessRunner::Call;

class TempDir : public test::ScratchFolder {
public:
    // Writes text to a path relative to the scratch folder; the sysfs test writes into supply
    // folders it never creates, so this also creates missing parent folders.
    void write(const fs::path& relative, const std::string& text) const { test::write_bytes(path() / relative, text); }
};

// ---- the real process runner ----

TEST(RealCommandRunner, CapturesBothOutputsAndTheExitStatus) {
    // Leading and trailing spaces and the newline come back exactly as printed, each stream is
    // captured on its own, and status holds the exit code.
    auto output = real_process_runner().run("sh", {"-c", "printf ' name \\n'; printf oops >&2; exit 3"});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, " name \n");
    EXPECT_EQ(output->err, "oops");
    EXPECT_EQ(output->status, 3);

    // A shell killed by SIGTERM is reported as 128 plus the signal number, the shell convention,
    // rather than as a failure to run.
    output = real_process_runner().run("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status, 128 + SIGTERM);
}

TEST(RealCommandRunner, PassesEachArgumentAsItIsWithoutAShell) {
    // printf reuses the format "%s|" for each remaining argument, so the output shows every
    // argument literally. The space, $(...), ;, the quotes and * arrive unexpanded only if no
    // shell sits between runner and program.
    const std::vector<std::string> args = {"%s|", "a b", "$(touch /tmp/x)", "; rm -rf ~", "'\"", "*"};
    auto output = real_process_runner().run("printf", args);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, "a b|$(touch /tmp/x)|; rm -rf ~|'\"|*|");
}

TEST(RealCommandRunner, GivesTheProgramAnEmptyInputAndSurvivesLargeOutputs) {
    // cat with no arguments reads stdin until end of input, so an empty result rather than a hang
    // shows the child's input is empty and already closed.
    auto output = real_process_runner().run("cat", {});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, "");
    // Both pipes fill past their buffers; reading only one of them would hang.
    output = real_process_runner().run("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out.size(), 1000000u);
    EXPECT_EQ(output->err.size(), 1000000u);
}

TEST(RealCommandRunner, AProgramThatCannotStartGivesNone) {
    // Three cases give none from run and false from start: a name not found on PATH, an absolute
    // path that does not exist, and a file that exists but cannot be executed.
    EXPECT_FALSE(real_process_runner().run("dravik-no-such-tool", {}).has_value());
    EXPECT_FALSE(real_process_runner().run("/nonexistent/tool", {}).has_value());
    EXPECT_FALSE(real_process_runner().start("dravik-no-such-tool", {}));
    EXPECT_FALSE(real_process_runner().start("/etc/hostname", {}));  // not executable
}

TEST(RealCommandRunner, StartDoesNotWaitAndLeavesNoChildBehind) {
    TempDir dir;
    const fs::path marker = dir.path() / "ran";
    const auto before = std::chrono::steady_clock::now();
    // With sh -c script sh path, the second sh becomes $0 and the marker path becomes $1, so the
    // path reaches the script as its own argument instead of being pasted into the script text.
    ASSERT_TRUE(real_process_runner().start("sh", {"-c", "sleep 3; echo done > \"$1\"", "sh", marker.string()}));
    // The script sleeps for 3 seconds, so returning within 2.5 seconds shows that start does not
    // wait for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    // No child of this process is left to reap: the program runs under init.
    errno = 0;
    // waitpid(-1, WNOHANG) fails with ECHILD only when the calling process has no children at all,
    // waiting or running.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Polls up to 300 times at 50 ms, 15 seconds in all, for the detached script to write its
    // marker.
    for (int i = 0; i < 300 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker));
}

// Settings the program makes for its own libraries stay out of the programs it
// starts; what the person had set reaches them as it was.
TEST(RealCommandRunner, StartedProgramsGetThePersonsEnvironment) {
    ::unsetenv("DRAVIK_TEST_OWN_ONLY");
    ::setenv("DRAVIK_TEST_PERSONS", "theirs", 1);
    // The first name was unset beforehand, so set_own_environment creates it. The second already
    // held the person's value, and the asserts below show that set_own_environment leaves such a
    // value in place.
    set_own_environment("DRAVIK_TEST_OWN_ONLY", "ours");
    set_own_environment("DRAVIK_TEST_PERSONS", "ours");
    ASSERT_STREQ(std::getenv("DRAVIK_TEST_OWN_ONLY"), "ours");  // this program's libraries see it
    ASSERT_STREQ(std::getenv("DRAVIK_TEST_PERSONS"), "theirs");

    // Prints each variable, or "unset", separated by bars; HOME is included to show that ordinary
    // variables still pass through to the child.
    const std::string report =
        "printf '%s|%s|%s' \"${DRAVIK_TEST_OWN_ONLY-unset}\" \"${DRAVIK_TEST_PERSONS-unset}\" "
        "\"${HOME-unset}\"";
    const std::string expected = std::string("unset|theirs|") + std::getenv("HOME");
    const auto ran = real_process_runner().run("sh", {"-c", report});
    ASSERT_TRUE(ran.has_value());
    // The child sees OWN_ONLY as unset and PERSONS as "theirs": only the variable this program
    // created is kept out of programs it runs.
    EXPECT_EQ(ran->out, expected);

    TempDir dir;
    const fs::path marker = dir.path() / "environment";
    ASSERT_TRUE(real_process_runner().start(
        "sh", {"-c", report + " > \"$1.part\"; mv \"$1.part\" \"$1\"", "sh", marker.string()}));
    // Up to 600 polls at 50 ms, 30 seconds in all, before the file is read whether or not it has
    // appeared.
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(marker);
    const std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(started, expected);
    ::unsetenv("DRAVIK_TEST_OWN_ONLY");
    ::unsetenv("DRAVIK_TEST_PERSONS");
}

// ---- command_stdout and run_pmset ----

TEST(CommandStdout, TrimsAndRefusesEmptyOrInvalidText) {
    struct Case {
        const char* name;
        std::optional<std::string> out;  // none: the program cannot run
        int status;
        std::optional<std::string> result;
    };
    // Spaces are trimmed at both ends, Unicode spaces and CRLF included, and a nonzero exit status
    // still counts as success. Text that is empty after trimming, text that is not valid UTF-8,
    // and a program that cannot run all give none.
    const Case cases[] = {
        {"a name between spaces, status 1", "  Office Mac \n", 1, "Office Mac"},
        {"unicode spaces", "\u3000\u00a0Mac\u2009\r\n", 0, "Mac"},
        {"inner spaces kept", "a  b", 0, "a  b"},
        {"only white space", " \n\t ", 0, std::nullopt},
        {"nothing", "", 0, std::nullopt},
        {"not UTF-8", "Mac\xff", 0, std::nullopt},
        {"cannot run", std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        if (c.out) runner.answer("tool", *c.out, c.status);
        EXPECT_EQ(command_stdout(runner, "tool", {"x"}), c.result) << c.name;
        // Each case makes exactly one call, with the given program and arguments and true in the
        // last field.
        EXPECT_EQ(runner.calls(), (std::vector<Call>{{"tool", {"x"}, true}})) << c.name;
    }
}

TEST(CommandStdout, WithTheRealRunner) {
    EXPECT_EQ(command_stdout(real_process_runner(), "sh", {"-c", "printf '  bare \\n'; exit 1"}),
              std::optional<std::string>("bare"));
    // printf '\377' emits the single byte 0xFF, which is not valid UTF-8, so the real runner's
    // output is refused as a whole.
    EXPECT_EQ(command_stdout(real_process_runner(), "sh", {"-c", "printf '\\377'"}), std::nullopt);
}

TEST(RunPmset, KeepsTheTextAsWrittenAndReplacesInvalidBytes) {
    FakeProcessRunner runner;
    // With no answer set, pmset counts as not present and the result is empty text rather than an
    // error.
    EXPECT_EQ(run_pmset(runner, {"-g"}), "");  // no pmset here
    runner.answer("pmset", "\n Now drawing from 'AC Power'\r\n\xff\xfe end \n", 1);
    // Unlike command_stdout, run_pmset keeps white space and CRs, ignores the exit status, and
    // replaces each invalid byte with U+FFFD instead of refusing the text, so \xff\xfe gives two
    // replacements.
    EXPECT_EQ(run_pmset(runner, {"-g", "batt"}), "\n Now drawing from 'AC Power'\r\n\uFFFD\uFFFD end \n");
    runner.answer("pmset", "a\xe2\x82z");  // a cut-off sequence is one replacement
    EXPECT_EQ(run_pmset(runner, {}), "a\uFFFDz");
    EXPECT_EQ(runner.calls(),
              (std::vector<Call>{{"pmset", {"-g"}, true}, {"pmset", {"-g", "batt"}, true}, {"pmset", {}, true}}));
}

// ---- the power source ----

TEST(Pmset, ReadsBatteryPowerAndLowPowerModeFromCapturedText) {
    const char* on_ac =
        "Now drawing from 'AC Power'\n"
        " -InternalBattery-0 (id=4653155)\t100%; charged; 0:00 remaining present: true\n";
    const char* on_battery =
        "Now drawing from 'Battery Power'\n"
        " -InternalBattery-0 (id=4653155)\t84%; discharging; 6:12 remaining present: true\n";
    const char* desktop = "Now drawing from 'AC Power'\n";
    EXPECT_FALSE(pmset_on_battery(on_ac));
    // Battery power is recognised from the words Battery Power in single quotes after "Now drawing
    // from"; the same words without the quotes, or empty text, give false.
    EXPECT_TRUE(pmset_on_battery(on_battery));
    EXPECT_FALSE(pmset_on_battery(desktop));
    EXPECT_FALSE(pmset_on_battery("Now drawing from Battery Power\n"));  // the quotes belong to the test
    EXPECT_FALSE(pmset_on_battery(""));

    struct Case {
        const char* name;
        const char* text;
        bool low;
    };
    // pmset_low_power looks for a line whose first word is exactly lowpowermode and whose next
    // word, after spaces or a tab on the same line, is exactly 1. Extra words after it, CRLF
    // endings and a missing final newline are accepted, while 10, a longer or shorter key, or the
    // value on the next line are not.
    const Case cases[] = {
        {"on",
         "System-wide power settings:\nCurrently in use:\n standby              1\n lowpowermode         1\n"
         " hibernatemode        3\n",
         true},
        {"off", "Currently in use:\n lowpowermode         0\n", false},
        {"carriage returns", "Currently in use:\r\n lowpowermode\t1\r\n", true},
        {"more words after", " lowpowermode 1 (imposed)\n", true},
        {"last line without a break", "x 1\nlowpowermode 1", true},
        {"not exactly one", " lowpowermode 10\n", false},
        {"another key", " powermode 1\n xlowpowermode 1\n", false},
        {"second word on the next line", " lowpowermode\n1\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pmset_low_power(c.text), c.low) << c.name;
}

TEST(Pmset, ThePowerSourceAsksPmsetInTheRightOrder) {
    FakeProcessRunner runner;
    // One answer is set for pmset, so both queries read the same text whatever their arguments.
    runner.answer("pmset", "Now drawing from 'Battery Power'\n lowpowermode 1\n");
    PmsetPowerSource power(runner);
    EXPECT_TRUE(power.on_battery());
    EXPECT_TRUE(power.low_power_mode());
    // on_battery runs pmset -g batt and low_power_mode runs pmset -g, once each, in the order
    // asked; constructing the source runs nothing.
    EXPECT_EQ(runner.calls(), (std::vector<Call>{{"pmset", {"-g", "batt"}, true}, {"pmset", {"-g"}, true}}));

    FakeProcessRunner missing;  // no pmset: mains power, no low power mode
    PmsetPowerSource none(missing);
    EXPECT_FALSE(none.on_battery());
    EXPECT_FALSE(none.low_power_mode());
}

TEST(SysfsPowerSource, ReadsTheKernelsPowerSupplies) {
    struct Supply {
        const char* name;
        const char* type;
        const char* online;  // null: no such file
        const char* status;
        const char* scope;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        bool on_battery;
    };
    // A battery whose scope is Device, such as a mouse, is ignored. Any other battery that says
    // Discharging means battery power even with mains online. Mains present with none online means
    // battery power even when the battery says Full. One online mains among several, an offline
    // USB supply alone, or no supplies at all give false, and values may end with a newline.
    const Case cases[] = {
        {"a desktop without supplies", {}, false},
        {"laptop plugged in, charging",
         {{"AC", "Mains", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Charging", nullptr}},
         false},
        {"laptop unplugged",
         {{"AC", "Mains", "0", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Full", nullptr}},
         true},
        {"battery discharging, no mains reported", {{"BAT1", "Battery", nullptr, "Discharging\n", nullptr}}, true},
        {"plugged in but discharging",
         {{"AC", "Mains", "1\n", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Discharging", nullptr}},
         true},
        {"only a mouse battery discharging",
         {{"AC", "Mains", "1", nullptr, nullptr}, {"hidpp_battery_0", "Battery", nullptr, "Discharging", "Device"}},
         false},
        {"two mains, one online",
         {{"ADP0", "Mains", "0", nullptr, nullptr}, {"ADP1", "Mains", "1", nullptr, nullptr}},
         false},
        {"a usb supply alone", {{"usb", "USB", "0", nullptr, nullptr}}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = dir.path() / "power_supply";
        fs::create_directories(root);
        for (const auto& s : c.supplies) {
            dir.write(fs::path("power_supply") / s.name / "type", std::string(s.type) + "\n");
            if (s.online) dir.write(fs::path("power_supply") / s.name / "online", s.online);
            if (s.status) dir.write(fs::path("power_supply") / s.name / "status", s.status);
            if (s.scope) dir.write(fs::path("power_supply") / s.name / "scope", s.scope);
        }
        // The profile path points at a file that does not exist, so low_power_mode must be false
        // in every case, whatever the supplies say.
        SysfsPowerSource power(root, dir.path() / "no-profile");
        EXPECT_EQ(power.on_battery(), c.on_battery) << c.name;
        EXPECT_FALSE(power.low_power_mode()) << c.name;
    }
    // A power-supply folder that does not exist reads as mains power.
    SysfsPowerSource missing("/nonexistent/power_supply", "/nonexistent/profile");
    EXPECT_FALSE(missing.on_battery());
}

TEST(SysfsPowerSource, LowPowerFollowsThePlatformProfile) {
    TempDir dir;
    SysfsPowerSource power(dir.path(), dir.path() / "platform_profile");
    // The profile is read again on each call, so rewriting the file between calls changes the
    // answer; low-power gives true and balanced gives false.
    dir.write("platform_profile", "low-power\n");
    EXPECT_TRUE(power.low_power_mode());
    dir.write("platform_profile", "balanced\n");
    EXPECT_FALSE(power.low_power_mode());
}

// ---- computer name ----

struct NameCase {
    const char* name;
    // Standard output set for each named program; programs not listed here cannot run.
    std::vector<std::pair<std::string, std::string>> answers;  // program -> standard output
    std::optional<std::string> computername;
    std::string machine_info;  // empty: no file
    // What the host_name callback returns, standing for the kernel's host name; none means it has
    // no answer.
    std::optional<std::string> host_name;
    std::string result;
    std::vector<std::string> programs_run;
};

TEST(ComputerName, TakesTheFirstSourceThatAnswers) {
    // The order shown by the rows is: scutil, then PRETTY_HOSTNAME from machine-info, then
    // hostnamectl --pretty, then COMPUTERNAME exactly as set (spaces and empty text included),
    // then hostname, then the trimmed host_name, and finally "This computer". Sources after the
    // first one that answers are never asked, which the programs_run lists check; scutil's invalid
    // UTF-8 and blank hostname output count as no answer.
    const NameCase cases[] = {
        {"scutil wins",
         {{"scutil", " Office Mac \n"}, {"hostname", "box"}},
         "env",
         "PRETTY_HOSTNAME=Pretty\n",
         "kernel",
         "Office Mac",
         {"scutil"}},
        {"pretty name from machine-info",
         {{"hostnamectl", "Other"}},
         "env",
         "PRETTY_HOSTNAME=\"Anna's laptop\"\n",
         "kernel",
         "Anna's laptop",
         {"scutil"}},
        {"pretty name from hostnamectl",
         {{"hostnamectl", "Anna's laptop\n"}},
         "env",
         "ICON_NAME=computer\n",
         "kernel",
         "Anna's laptop",
         {"scutil", "hostnamectl"}},
        {"COMPUTERNAME as it is",
         {{"hostnamectl", "\n"}, {"hostname", "box"}},
         " Desk ",
         "",
         "kernel",
         " Desk ",
         {"scutil", "hostnamectl"}},
        {"COMPUTERNAME empty counts", {{"hostname", "box"}}, "", "", "kernel", "", {"scutil", "hostnamectl"}},
        {"hostname",
         {{"scutil", "\xff"}, {"hostname", "box.local\n"}},
         std::nullopt,
         "",
         "kernel",
         "box.local",
         {"scutil", "hostnamectl", "hostname"}},
        {"the kernel's name",
         {{"hostname", ""}},
         std::nullopt,
         "",
         " kernel\n",
         "kernel",
         {"scutil", "hostnamectl", "hostname"}},
        {"nothing at all",
         {{"hostname", "  \n"}},
         std::nullopt,
         "",
         std::nullopt,
         "This computer",
         {"scutil", "hostnamectl", "hostname"}},
        {"empty kernel name", {}, std::nullopt, "", "", "This computer", {"scutil", "hostnamectl", "hostname"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeProcessRunner runner;
        for (const auto& [program, out] : c.answers) runner.answer(program, out);
        ComputerNameSources sources;
        sources.computername = c.computername;
        sources.machine_info = dir.path() / "machine-info";
        if (!c.machine_info.empty()) dir.write("machine-info", c.machine_info);
        const auto host_name = c.host_name;
        // A copy each time: the name is asked for more than once.
        sources.host_name = [host_name] {
            return host_name;  // NOLINT(performance-no-automatic-move)
        };

        // The chain is also checked through which programs were run, so a source that answered
        // must stop the programs after it from being started.
        EXPECT_EQ(computer_name(runner, sources), c.result) << c.name;
        std::vector<std::string> programs;
        for (const auto& call : runner.calls()) programs.push_back(call.program);
        EXPECT_EQ(programs, c.programs_run) << c.name;
    }
}

TEST(ComputerName, RunsTheToolsWithTheirArguments) {
    FakeProcessRunner runner;
    ComputerNameSources sources;
    sources.machine_info = "/nonexistent/machine-info";
    EXPECT_EQ(computer_name(runner, sources), "This computer");
    // With no answers and no machine-info, all three tools are tried with these arguments, in this
    // order, before falling back to "This computer".
    EXPECT_EQ(runner.calls(), (std::vector<Call>{{"scutil", {"--get", "ComputerName"}, true},
                                                 {"hostnamectl", {"--pretty"}, true},
                                                 {"hostname", {}, true}}));
}

// A pipe where the machine's description should be (nobody ever writes to
// it) is passed over at once, like a missing file.
TEST(ComputerName, APipeInPlaceOfMachineInfoIsNotWaitedOn) {
    TempDir dir;
    const fs::path pipe = dir.path() / "machine-info";
    // Opening a FIFO for reading blocks until a writer opens it, so a result of "box" shows that
    // computer_name gets past the pipe without opening it that way.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    FakeProcessRunner runner;
    runner.answer("hostname", "box\n");
    ComputerNameSources sources;
    sources.machine_info = pipe;
    sources.host_name = [] { return std::optional<std::string>("kernel"); };
    EXPECT_EQ(computer_name(runner, sources), "box");
}

TEST(ComputerName, ReadsThePrettyNameFromMachineInfo) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> pretty;
    };
    // Values are read with shell-like quoting: double quotes with backslash escapes, single quotes
    // taken as they are, and backslash escapes in bare values. CRLF lines are accepted, the last
    // assignment wins, and comment lines are skipped; a blank, missing or non-UTF-8 value gives
    // none.
    const Case cases[] = {
        {"bare", "PRETTY_HOSTNAME=Study\n", "Study"},
        {"double quotes with escapes", "PRETTY_HOSTNAME=\"Anna's \\\"big\\\" \\$ box\"\n", "Anna's \"big\" $ box"},
        {"single quotes", "PRETTY_HOSTNAME='Lab PC'", "Lab PC"},
        {"bare with an escaped space", "PRETTY_HOSTNAME=Lab\\ PC", "Lab PC"},
        {"among other keys, CRLF", "ICON_NAME=computer-laptop\r\nPRETTY_HOSTNAME=\"Büro\"\r\nCHASSIS=laptop\r\n",
         "Büro"},
        {"last one wins", "PRETTY_HOSTNAME=one\nPRETTY_HOSTNAME=two\n", "two"},
        {"a comment", "# PRETTY_HOSTNAME=not this\n", std::nullopt},
        {"blank", "PRETTY_HOSTNAME=\"  \"\n", std::nullopt},
        {"missing", "ICON_NAME=computer\n", std::nullopt},
        {"not UTF-8", "PRETTY_HOSTNAME=\xff\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty_hostname_from_machine_info(c.text), c.pretty) << c.name;
}

// Runs against the real machine; the final "This computer" fallback is what keeps the result from
// being empty.
TEST(ComputerName, OnThisMachineIsNeverEmpty) { EXPECT_FALSE(computer_name().empty()); }

// ---- opener ----

TEST(SystemOpener, StartsXdgOpenWithTheTargetAsOneArgument) {
    FakeProcessRunner runner;  // xdg-open missing: the failure is ignored
    ToolOpener opener(runner);
    // Spaces, a semicolon and $(x) arrive inside one argument, because the opener passes the
    // target as a single argument to the tool.
    const std::string target = "/home/anna/My dravik; rm -rf ~ $(x)";
    opener.open_with_system(target);
    opener.open_with_system("https://dravik.example/account?x=1&y=2");
    // Both calls carry false in the last field, while every call recorded by the run-based helpers
    // in this file carries true.
    EXPECT_EQ(runner.calls(), (std::vector<Call>{{"xdg-open", {target}, false},
                                                 {"xdg-open", {"https://dravik.example/account?x=1&y=2"}, false}}));

    FakeProcessRunner mac;
    // Marks open as present on the fake runner; the second argument of ToolOpener names the tool
    // to use in place of xdg-open.
    mac.installed("open");
    ToolOpener mac_opener(mac, "open");
    mac_opener.open_with_system("/Users/anna/dravik");
    EXPECT_EQ(mac.calls(), (std::vector<Call>{{"open", {"/Users/anna/dravik"}, false}}));
}

// ---- random, time, files ----

class BrokenRandom final : public RandomSource {
public:
    // Fails every fill, to show that random_hex passes the error on instead of producing text.
    Result<void> fill(std::span<unsigned char>) override { return fail(SyncError::message("no entropy")); }
};

TEST(Random, HexOfSystemRandomBytes) {
    auto first = random_hex(system_random(), 16);
    auto second = random_hex(system_random(), 16);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Each byte becomes two lowercase hex digits, so 16 bytes give 32 characters and 6 give 12;
    // two 16-byte draws are the same only with probability 2^-128.
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(random_hex(system_random(), 6)->size(), 12u);

    BrokenRandom broken;
    auto failed = random_hex(broken, 6);
    ASSERT_FALSE(failed.has_value());
    // The source's own error message reaches the caller unchanged.
    EXPECT_EQ(error_text(failed.error()), "no entropy");
}

TEST(UnixNow, WholeSecondsAndZeroBeforeTheEpoch) {
    using std::chrono::milliseconds;
    test::FakeClock clock(Clock::Wall::time_point{} + milliseconds(1'700'000'000'999));
    // 1,700,000,000,999 ms becomes 1,700,000,000 whole seconds: the fraction is cut off, not
    // rounded up.
    EXPECT_EQ(unix_now(clock), 1'700'000'000u);
    test::FakeClock early(Clock::Wall::time_point{} - milliseconds(1500));
    // A time 1.5 seconds before the epoch gives 0 instead of a negative number turned into a huge
    // unsigned one.
    EXPECT_EQ(unix_now(early), 0u);
    // The overload without arguments reads the real clock, which shows a current time.
    EXPECT_GT(unix_now(), 1'600'000'000u);
}

TEST(RemoveFileAt, RemovesFilesButNotFolders) {
    TempDir dir;
    dir.write("tokens.json", "{}");
    EXPECT_TRUE(remove_file_at(dir.path() / "tokens.json").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "tokens.json"));

    auto missing = remove_file_at(dir.path() / "tokens.json");
    ASSERT_FALSE(missing.has_value());
    // Removing a file that is already gone is an error, reported with
    // errc::no_such_file_or_directory in its io field.
    EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);

    fs::create_directories(dir.path() / "folder");
    // A folder is refused and left in place, so the call deletes only files.
    EXPECT_FALSE(remove_file_at(dir.path() / "folder").has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
}

}  // namespace
}  // namespace dravik
