/*
 * Runs other programs, names the computer, reads the power state, draws random bytes and does
 * small file and time tasks. RealProcessRunner::run spawns a program with its output captured
 * through two pipes, while start launches one detached through a double fork and reports only
 * whether exec succeeded. Both give the child an environment without the variables that
 * set_own_environment recorded; that list sits behind a mutex in one function-local static.
 * computer_name tries the runner's commands, machine-info text and kernel calls in a fixed order.
 * The runner, power source, opener and random source are each one function-local static, handed
 * out by reference.
 */
#include "dravik/local/system.hpp"

#include <sys/resource.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "dravik/base/hex.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"
#include "local/unicode_text.hpp"

// Walked by started_environment to copy this process's variables for a child.
extern char** environ;

namespace dravik {
namespace {

// ---- processes ----

struct Pipe {
    // Both ends are close-on-exec, so a child gets one only through an explicit dup2.
    UniqueFd read, write;
};

// Returns nullopt when pipe2 fails, for example when descriptors run out.
std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// argv for exec: the program name, the arguments, a closing null. The
// pointers borrow from the strings, which outlive the call.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The exec calls take char* but do not change the strings, so the const_cast only satisfies
    // the signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The executable the name stands for: itself when it holds a "/", otherwise
// the first match in PATH. Done before forking, where allocation is not allowed.
std::optional<std::string> find_program(const std::string& program) {
    // An empty name never matches, rather than trying each PATH directory with a trailing "/".
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path_env = std::getenv("PATH");
    // Without PATH a fixed list of usual directories is searched.
    const std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" also tries the part after the last colon, so an empty last part is searched too;
    // after it, start becomes path.size() + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty PATH part means the current directory: with "/bin::/usr/bin" the middle part
        // tries "./" followed by the name.
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        std::string candidate = dir;
        candidate.append("/").append(program);
        struct stat info{};
        // Only a regular file this process may execute counts, so a directory or an unexecutable
        // file of that name is skipped.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // A child ended by a signal reads as 128 plus its number, as shells report it: SIGTERM (15)
    // gives 143.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    // Any other wait status, which waitpid with no options should not report, reads as -1.
    return -1;
}

bool wait_for(pid_t pid, int& wait_status) {
    for (;;) {
        // Retries when a signal interrupts the wait; any other failure, such as no such child,
        // gives false.
        if (::waitpid(pid, &wait_status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

// Reads both pipes to their ends without letting either fill up.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    // poll blocks until either pipe has data or hangs up, so a child filling its stderr pipe
    // cannot stall while only stdout is read.
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    // Counts the pipes still open; the loop ends when both have reached end of file or failed.
    int open = 2;
    std::array<char, 16384> buffer{};
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Only a poll failure other than an interruption makes the whole drain fail.
            return false;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
    return true;
}

// The variables this program set for its own libraries (set_own_environment).
struct OwnEnvironment {
    // Guards names, which set_own_environment appends to and started_environment reads from
    // different threads.
    std::mutex mutex;
    // Names of the variables this program set itself, without duplicates.
    std::vector<std::string> names;
};

OwnEnvironment& own_environment() {
    static OwnEnvironment own;
    return own;
}

// The environment a started program gets: this program's, without the
// variables it set for itself. Made before forking, where allocation is not
// allowed; the pointers borrow from `entries`.
struct StartedEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

StartedEnvironment started_environment() {
    StartedEnvironment result;
    {
        OwnEnvironment& own = own_environment();
        // The lock is held only while environ is copied, not while the pointer list is built.
        std::lock_guard lock(own.mutex);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // The name is the text before the first "="; an entry with no "=" is compared whole.
            const std::string_view name = text.substr(0, text.find('='));
            if (std::ranges::find(own.names, name) == own.names.end()) result.entries.emplace_back(text);
        }
    }
    // Pointers are taken only after entries stops growing, because a reallocation could move short
    // strings' characters and leave earlier pointers dangling.
    result.pointers.reserve(result.entries.size() + 1);
    for (std::string& entry : result.entries) result.pointers.push_back(entry.data());
    result.pointers.push_back(nullptr);
    return result;
}

// The child starts with no blocked signals and SIGPIPE at its default, whatever
// this process chose for itself.
struct SpawnAttributes {
    posix_spawnattr_t attr{};
    // True only when init and every setting succeeded; run refuses to spawn otherwise.
    bool ok = false;
    SpawnAttributes() {
        if (posix_spawnattr_init(&attr) != 0) return;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // Both flags are needed, or posix_spawn would ignore the empty mask and the SIGPIPE
        // default.
        ok = posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
             posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    bool ok = false;
    // ok records whether init succeeded; run checks it before adding any action.
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

class RealProcessRunner final : public ProcessRunner {
public:
    // Returns the child's stdout, stderr and exit status, or nullopt when any setup step, the
    // spawn, the drain or the wait fails.
    std::optional<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
        auto out = make_pipe();
        auto err = make_pipe();
        // Stdin comes from /dev/null, so a program that reads input sees end of file rather than
        // waiting.
        UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!out || !err || null_in.get() < 0) return std::nullopt;

        SpawnActions actions;
        SpawnAttributes attributes;
        if (!actions.ok || !attributes.ok) return std::nullopt;
        if (posix_spawn_file_actions_adddup2(&actions.actions, null_in.get(), STDIN_FILENO) != 0 ||
            posix_spawn_file_actions_adddup2(&actions.actions, out->write.get(), STDOUT_FILENO) != 0 ||
            posix_spawn_file_actions_adddup2(&actions.actions, err->write.get(), STDERR_FILENO) != 0) {
            return std::nullopt;
        }
        auto argv = make_argv(program, args);
        auto environment = started_environment();
        pid_t pid = 0;
        // posix_spawnp searches PATH for the name itself; find_program is used only by start.
        if (posix_spawnp(&pid, program.c_str(), &actions.actions, &attributes.attr, argv.data(),
                         environment.pointers.data()) != 0) {
            return std::nullopt;
        }
        // Only the child may hold the write ends now, so the reads end with it.
        out->write.reset();
        err->write.reset();
        // The parent has no further use for /dev/null once the child holds its own copy.
        null_in.reset();

        ProcessOutput result;
        // Draining happens before waiting, since a child blocked on a full pipe would never exit.
        const bool drained = drain(out->read.get(), err->read.get(), result.out, result.err);
        if (!drained) {
            // A child still writing must not block on a pipe nobody reads.
            out->read.reset();
            err->read.reset();
        }
        int wait_status = 0;
        // The child is waited for even when draining failed, so it does not stay a zombie; the
        // result is still nullopt in that case.
        if (!wait_for(pid, wait_status) || !drained) return std::nullopt;
        // The exit status is reported, not judged: a nonzero status still yields output.
        result.status = exit_status(wait_status);
        return result;
    }

    // Returns true only when the program was found, both forks succeeded and exec ran; its exit
    // status is never seen.
    bool start(const std::string& program, const std::vector<std::string>& args) override {
        // The path, argv and environment are all built here because the forked children may not
        // allocate.
        const auto path = find_program(program);
        if (!path) return false;
        auto argv = make_argv(program, args);
        auto environment = started_environment();
        auto report = make_pipe();  // the grandchild writes errno here when exec fails
        UniqueFd null_io(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!report || null_io.get() < 0) return false;

        // Fork twice: the middle child ends at once and is reaped here, and the
        // grandchild that runs the program belongs to init, which reaps it.
        // Between fork and exec only async-signal-safe calls are made.
        const pid_t middle = ::fork();
        if (middle < 0) return false;
        if (middle == 0) {
            const pid_t grandchild = ::fork();
            // The middle child exits 0 when the second fork succeeded and 1 when it failed;
            // middle_ok below relies on that.
            if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction default_action{};
            default_action.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &default_action, nullptr);
            ::dup2(null_io.get(), STDIN_FILENO);
            ::dup2(null_io.get(), STDOUT_FILENO);
            ::dup2(null_io.get(), STDERR_FILENO);
            ::execve(path->c_str(), argv.data(), environment.pointers.data());
            // Reached only when execve failed; errno is sent back through the report pipe before
            // exiting with 127.
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(report->write.get(), &error, sizeof error);
            ::_exit(127);
        }
        // The parent's copy of the write end must close, or the read below would never see end of
        // file.
        report->write.reset();
        int wait_status = 0;
        const bool middle_ok = wait_for(middle, wait_status) && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
        // The report pipe closes on a successful exec, so this read ends at once.
        int exec_error = 0;
        ssize_t got;
        do {
            got = ::read(report->read.get(), &exec_error, sizeof exec_error);
        } while (got < 0 && errno == EINTR);
        // Nothing read means the write end closed with no errno written, which happens when exec
        // succeeded; any bytes read mean exec failed.
        return middle_ok && got == 0;
    }
};

// ---- text ----

// The content of a small file of the system's; the empty text when it cannot
// be read.
std::string read_small_file(const std::filesystem::path& file) {
    // Reads at most 1 MiB (1u << 20 bytes); any failure becomes the empty string, so callers
    // cannot tell a missing file from an empty one.
    return read_whole_file(file, 1u << 20).value_or(std::string());
}

std::string_view trimmed(std::string_view text) { return unicode_text::trim_unicode_space(text); }

// Splits at Unicode white space, like a shell splits words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < line.size()) {
        const auto decoded = unicode_text::decode_one(line.substr(pos));
        // An invalid sequence advances by its maximal subpart, which is at least one byte, so the
        // loop always moves forward.
        const std::size_t step = decoded.length != 0 ? decoded.length : decoded.bad_length;
        // Invalid bytes count as non-space and stay inside the word around them.
        const bool space = decoded.length != 0 && unicode_text::is_unicode_space(decoded.code);
        if (space && start != std::string_view::npos) {
            result.push_back(line.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += step;
    }
    if (start != std::string_view::npos) result.push_back(line.substr(start));
    return result;
}

// One shell-style value: "double quoted" (backslash escapes \" \\ \$ \` and a
// line continuation), 'single quoted', or bare with backslash escapes.
std::string unquote_shell_value(std::string_view value) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (c == '\'') {
            const std::size_t end = value.find('\'', i + 1);
            // An unclosed single quote takes the rest of the value literally.
            const std::size_t stop = end == std::string_view::npos ? value.size() : end;
            out.append(value.substr(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (c == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size() &&
                    std::string_view("\"\\$`\n").find(value[i + 1]) != std::string_view::npos) {
                    // A backslash before a newline removes both, joining the lines.
                    if (value[i + 1] != '\n') out.push_back(value[i + 1]);
                    i += 2;
                } else {
                    out.push_back(value[i++]);
                }
            }
            // Also steps past the end when the closing quote is missing, which ends the outer
            // loop.
            ++i;  // the closing quote
        } else if (c == '\\' && i + 1 < value.size()) {
            out.push_back(value[i + 1]);
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

class OpenSslRandom final : public RandomSource {
public:
    Result<void> fill(std::span<unsigned char> out) override {
        // RAND_bytes takes an int; large requests go in slices.
        while (!out.empty()) {
            // Each slice is at most INT_MAX bytes, so the cast to int cannot overflow.
            const std::size_t slice = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
            if (RAND_bytes(out.data(), static_cast<int>(slice)) != 1) {
                const unsigned long code = ERR_get_error();
                char text[256] = "unknown error";
                // The error text comes from OpenSSL's error queue; with an empty queue the default
                // text stays.
                if (code != 0) ERR_error_string_n(code, text, sizeof text);
                return fail(SyncError::message(std::string("The system could not give random bytes: ") + text));
            }
            // On a later failure the slices already filled stay filled; only the result reports
            // the failure.
            out = out.subspan(slice);
        }
        return {};
    }
};

std::optional<std::string> kernel_host_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    // Passing one byte less than the array keeps its last zero, so the name is terminated even
    // when gethostname truncates it.
    if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    return std::string(name.data());
}

}  // namespace

// ---- process runner ----

void set_own_environment(const char* name, const char* value) {
    // A variable already present is left alone and not recorded, so a started program still gets
    // that value.
    if (std::getenv(name) != nullptr) return;  // the person's own value
    OwnEnvironment& own = own_environment();
    std::lock_guard lock(own.mutex);
    // Not recorded when setenv fails, so started_environment keeps passing whatever is set.
    if (::setenv(name, value, 0) != 0) return;
    // Calling twice for one name records it once.
    if (std::ranges::find(own.names, std::string_view(name)) == own.names.end()) own.names.emplace_back(name);
}

ProcessRunner& real_process_runner() {
    static RealProcessRunner runner;
    return runner;
}

// The exit status is not consulted: any output that is valid UTF-8 and not blank after trimming
// counts.
std::optional<std::string> command_stdout(ProcessRunner& runner, const std::string& program,
                                          const std::vector<std::string>& args) {
    const auto output = runner.run(program, args);
    if (!output || !utf8_valid(output->out)) return std::nullopt;
    const std::string_view text = trimmed(output->out);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string run_pmset(ProcessRunner& runner, const std::vector<std::string>& args) {
    const auto output = runner.run("pmset", args);
    if (!output) return {};
    // Invalid UTF-8 is decoded lossily rather than refused, since the callers only search the
    // text.
    return utf8_lossy(output->out);
}

// ---- computer name ----

ComputerNameSources ComputerNameSources::from_system() {
    ComputerNameSources sources;
    // The variable is taken only when it is valid UTF-8; otherwise this source is left empty.
    if (const char* value = std::getenv("COMPUTERNAME"); value != nullptr && utf8_valid(value)) {
        sources.computername = std::string(value);
    }
    // The kernel query is stored as a function and called only when every earlier source in
    // computer_name has failed.
    sources.host_name = kernel_host_name;
    return sources;
}

// Example: "PRETTY_HOSTNAME='Study PC'\n" gives "Study PC"; when the key appears on several lines
// the last one wins.
std::optional<std::string> pretty_hostname_from_machine_info(std::string_view text) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    // The "<=" also handles a final line without a newline; a trailing newline only adds an empty
    // line, which matches nothing.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        if (line.starts_with(kKey)) found = unquote_shell_value(line.substr(kKey.size()));
    }
    // A value that is not valid UTF-8 or that is blank after trimming counts as absent.
    if (!found || !utf8_valid(*found) || trimmed(*found).empty()) return std::nullopt;
    return std::string(trimmed(*found));
}

std::string computer_name(ProcessRunner& runner, const ComputerNameSources& sources) {
    // The name the person gave the computer: on a Mac from scutil; on Linux
    // the pretty host name plays that part.
    if (auto name = command_stdout(runner, "scutil", {"--get", "ComputerName"})) return *name;
    if (auto name = pretty_hostname_from_machine_info(read_small_file(sources.machine_info))) return *name;
    if (auto name = command_stdout(runner, "hostnamectl", {"--pretty"})) return *name;
    if (sources.computername) return *sources.computername;
    if (auto name = command_stdout(runner, "hostname", {})) return *name;
    if (sources.host_name) {
        if (auto name = sources.host_name(); name && utf8_valid(*name) && !trimmed(*name).empty()) {
            return std::string(trimmed(*name));
        }
    }
    return "This computer";
}

std::string computer_name() { return computer_name(real_process_runner(), ComputerNameSources::from_system()); }

// ---- power ----

bool pmset_on_battery(std::string_view batt_output) {
    // True when the output contains the quoted text 'Battery Power'; empty output from a failed
    // run reads as not on battery.
    return batt_output.find("'Battery Power'") != std::string_view::npos;
}

bool pmset_low_power(std::string_view settings_output) {
    std::size_t pos = 0;
    while (pos < settings_output.size()) {
        std::size_t end = settings_output.find('\n', pos);
        if (end == std::string_view::npos) end = settings_output.size();
        std::string_view line = settings_output.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Splitting at white space accepts any run of spaces or tabs between key and value, as in
        // "lowpowermode         1".
        const auto parts = words(line);
        if (parts.size() >= 2 && parts[0] == "lowpowermode" && parts[1] == "1") return true;
    }
    return false;
}

bool PmsetPowerSource::on_battery() { return pmset_on_battery(run_pmset(runner_, {"-g", "batt"})); }

bool PmsetPowerSource::low_power_mode() { return pmset_low_power(run_pmset(runner_, {"-g"})); }

bool SysfsPowerSource::on_battery() {
    std::error_code ec;
    // An unreadable power-supply directory reads as not on battery.
    std::filesystem::directory_iterator entries(supplies_, ec);
    if (ec) return false;
    bool mains_seen = false, mains_online = false, discharging = false;
    for (const auto& entry : entries) {
        const auto attribute = [&](const char* name) {
            // An attribute that cannot be read is the empty string and so matches no value tested
            // below.
            return std::string(trimmed(read_small_file(entry.path() / name)));
        };
        const std::string type = attribute("type");
        if (type == "Mains") {
            mains_seen = true;
            if (attribute("online") == "1") mains_online = true;
        } else if (type == "Battery") {
            // Mice, keyboards and headsets report their batteries here too.
            if (attribute("scope") == "Device") continue;
            if (attribute("status") == "Discharging") discharging = true;
        }
    }
    // Example: a laptop whose only Mains supply shows online "0" counts as on battery even while
    // its battery reports "Full".
    return discharging || (mains_seen && !mains_online);
}

// Only the exact profile "low-power", after trimming, counts; any other profile or an unreadable
// file gives false.
bool SysfsPowerSource::low_power_mode() { return trimmed(read_small_file(platform_profile_)) == "low-power"; }

PowerSource& real_power_source() {
    // The shared power source reads sysfs; PmsetPowerSource is never chosen here.
    static SysfsPowerSource source;
    return source;
}

// ---- opener ----

void ToolOpener::open_with_system(const std::string& target) { (void)runner_.start(tool_, {target}); }

SystemOpener& real_system_opener() {
    static ToolOpener opener(real_process_runner());
    return opener;
}

void open_with_system(const std::string& target) { real_system_opener().open_with_system(target); }

// ---- random ----

RandomSource& system_random() {
    static OpenSslRandom random;
    return random;
}

// Gives two hex digits per byte: 16 bytes become 32 characters. Zero bytes give the empty string,
// since fill has nothing to do.
Result<std::string> random_hex(RandomSource& random, std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (auto filled = random.fill(buffer); !filled) return fail(std::move(filled.error()));
    return hex_lower(buffer);
}

// ---- time and files ----

std::uint64_t unix_now(Clock& clock) {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    // A clock before the epoch reads as 0 rather than wrapping around as unsigned.
    if (since_epoch.count() < 0) return 0;
    // duration_cast truncates, so 1.9 seconds after a whole second still reads as that second.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now() { return unix_now(real_clock()); }

Result<void> remove_file_at(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(SyncError::from_errno(errno));
    return {};
}

void disable_core_dumps() {
    // Both the soft and hard limits are 0; an unprivileged process cannot raise a hard limit
    // again. The setrlimit result is ignored.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace dravik
