// Small questions to the operating system and things handed to it: running a
// command-line tool, the computer's name, the power source, opening a path or
// address with the system, random bytes, the current time, removing a file.
//
// Each platform service is a seam (an interface with a real implementation and
// an easy fake), so the core and the shell can be tested without the tools.
// None of the queries fails towards its caller: each has a fixed answer for
// every failure. Tools are always run from an argument list, never through a
// shell, so no text a caller passes can change what is run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"

namespace dravik {

// ---- Process runner -------------------------------------------------------

// What a program that ran to its end left behind.
struct ProcessOutput {
    int status = 0;   // exit status; 128 + the signal number when a signal ended it
    std::string out;  // standard output, as written
    std::string err;  // standard error, as written
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` (a path with a "/", or a name looked up in PATH) with
    // `args`, standard input empty, both outputs captured, and waits for it.
    // None when it could not be started or waited for.
    virtual std::optional<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
    // Starts `program` without waiting for it, its input and outputs on
    // /dev/null, in a session of its own; the finished child never lingers as
    // a zombie. False when it could not be started.
    virtual bool start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The process-wide real runner (stateless; safe from any thread).
ProcessRunner& real_process_runner();

// Sets an environment variable for this program's own libraries when the
// person has not set it; the programs the real runner starts (a browser, the
// file manager) get the person's environment as it was, without it. A value
// the person had set is left as it is, for this program and the ones it
// starts. Meant for the start of the program, before other threads read the
// environment.
void set_own_environment(const char* name, const char* value);

// What the program wrote to its standard output, trimmed of Unicode white
// space; none when it could not run, wrote nothing but white space, or wrote
// something that is not UTF-8. The exit status is not looked at.
std::optional<std::string> command_stdout(ProcessRunner& runner, const std::string& program,
                                          const std::vector<std::string>& args);

// What `pmset` wrote with these arguments, invalid UTF-8 replaced by U+FFFD,
// untrimmed, whatever its exit status; the empty text when it cannot run.
std::string run_pmset(ProcessRunner& runner, const std::vector<std::string>& args);

// ---- Computer name ---------------------------------------------------------

// Where `computer_name` looks besides the process runner.
struct ComputerNameSources {
    std::optional<std::string> computername;  // the variable COMPUTERNAME; none when unset or not UTF-8
    std::filesystem::path machine_info = "/etc/machine-info";  // holds the pretty host name on Linux
    std::function<std::optional<std::string>()> host_name;     // the kernel's host name (gethostname)

    static ComputerNameSources from_system();
};

// The name the person gave this computer. Sources, first answer wins: `scutil
// --get ComputerName`; the pretty host name (PRETTY_HOSTNAME of machine-info,
// else `hostnamectl --pretty`); COMPUTERNAME as it is (even empty); `hostname`;
// the kernel's host name; "This computer".
std::string computer_name(ProcessRunner& runner, const ComputerNameSources& sources);
std::string computer_name();

// PRETTY_HOSTNAME from the text of /etc/machine-info (shell-style quoting
// undone; the last assignment wins); none when absent or blank.
std::optional<std::string> pretty_hostname_from_machine_info(std::string_view text);

// ---- Power source ----------------------------------------------------------

class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual bool on_battery() = 0;
    virtual bool low_power_mode() = 0;
};

// On a Mac: asks `pmset -g batt` and `pmset -g` through the runner.
class PmsetPowerSource final : public PowerSource {
public:
    explicit PmsetPowerSource(ProcessRunner& runner) : runner_(runner) {}
    bool on_battery() override;
    bool low_power_mode() override;

private:
    ProcessRunner& runner_;
};

// `pmset -g batt` says the computer draws from its battery.
bool pmset_on_battery(std::string_view batt_output);
// `pmset -g` has a line whose first word is "lowpowermode" and second exactly "1".
bool pmset_low_power(std::string_view settings_output);

// On Linux: the kernel's power supplies. On battery when a battery (of the
// system, not of a mouse or a keyboard) is discharging, or when the computer
// has a mains supply and none of them is online. Low power when the platform
// profile is "low-power". A missing folder or file counts as neither.
class SysfsPowerSource final : public PowerSource {
public:
    explicit SysfsPowerSource(std::filesystem::path supplies = "/sys/class/power_supply",
                              std::filesystem::path platform_profile = "/sys/firmware/acpi/platform_profile")
        : supplies_(std::move(supplies)), platform_profile_(std::move(platform_profile)) {}
    bool on_battery() override;
    bool low_power_mode() override;

private:
    std::filesystem::path supplies_;
    std::filesystem::path platform_profile_;
};

// This computer's power source.
PowerSource& real_power_source();

// ---- System opener -----------------------------------------------------------

class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // Opens a file, folder or web address with its default handler; returns at
    // once, and whatever happens next is ignored.
    virtual void open_with_system(const std::string& target) = 0;
};

// Starts an opener tool ("xdg-open" here, "open" on a Mac) with the target as
// its one argument.
class ToolOpener final : public SystemOpener {
public:
    explicit ToolOpener(ProcessRunner& runner, std::string tool = "xdg-open")
        : runner_(runner), tool_(std::move(tool)) {}
    void open_with_system(const std::string& target) override;

private:
    ProcessRunner& runner_;
    std::string tool_;
};

SystemOpener& real_system_opener();
void open_with_system(const std::string& target);

// ---- Random bytes ----------------------------------------------------------

class RandomSource {
public:
    virtual ~RandomSource() = default;
    [[nodiscard]] virtual Result<void> fill(std::span<unsigned char> out) = 0;
};

// The system's cryptographic random generator.
RandomSource& system_random();

// `bytes` random bytes as lower-case hex (twice as many characters).
[[nodiscard]] Result<std::string> random_hex(RandomSource& random, std::size_t bytes);

// ---- Time and files ----------------------------------------------------------

// Whole seconds since the Unix epoch (fractions dropped); 0 before the epoch.
std::uint64_t unix_now(Clock& clock);
std::uint64_t unix_now();

// Removes the file (never a folder) at the path. Callers may ignore the outcome.
Result<void> remove_file_at(const std::filesystem::path& path);

// Turns core dumps off for this process for good (a dump would hold the
// tokens); the hard limit goes too, so nothing later can turn them back on.
void disable_core_dumps();

}  // namespace dravik
