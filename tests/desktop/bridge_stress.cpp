// Drives the real shell and its commands with a page that fires many calls at
// once (moving the dravik folder, the folder picker, a refused sign-in, the
// first look among them), reloads itself while answers are on their way, and
// waits once for a slow answer while nothing else is said. The program must
// live through it, every call of a page that stays must settle with an answer
// of the right shape, and the dravik folder must be whole at the end.
//
// The page asks this side for its next phase and reports through
// `open_download`, which this side answers itself.
//
// Exit code 0 when every check passed, 1 otherwise (each line on stdout).

#include "app_config.hpp"
#include "dravik/local/settings.hpp"
#include "picker_driver.hpp"
#include "platform/platform.hpp"
#include "program/services.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dravik::platform::Platform;
using dravik::platform::Reply;
using json = nlohmann::json;

// How long the one slow answer is held: longer than the engine keeps an idle
// script context of its own.
constexpr unsigned kHoldMs = 12000;

const std::vector<std::string> kPhases = {"burst", "reload", "reload", "burst", "hold", "reload", "burst", "done"};

struct Driver {
    std::size_t phase = 0;
    int settled = 0;  // reports of pages whose every call settled
    int failures = 0;
    bool holding = false;
    int pickers = 0;
    std::vector<fs::path> parents;  // where the dravik folder is moved to, in turn
};

Platform* the_platform = nullptr;
Driver driver;

void line(const char* verdict, const std::string& text) {
    std::printf("%s %s\n", verdict, text.c_str());
    std::fflush(stdout);
}

void fail(const std::string& text) {
    line("FAIL", text);
    ++driver.failures;
    the_platform->main_thread->quit(1);
}

// Every picker that shows is answered: most with one of the two parent
// folders in turn (so moves succeed), every third one cancelled; while the
// page holds, the first one only after a long quiet spell.
void answer_pickers() {
    for (GtkWidget* dialog : dravik::test::waiting_pickers()) {
        const int n = driver.pickers++;
        if (driver.holding) {
            driver.holding = false;
            g_object_set_data(G_OBJECT(dialog), "dravik-test-answered", GINT_TO_POINTER(1));
            g_object_ref(dialog);
            dravik::test::after_ms(kHoldMs, [dialog] {
                g_object_set_data(G_OBJECT(dialog), "dravik-test-answered", nullptr);
                dravik::test::press_when_ready(dialog, {}, GTK_RESPONSE_CANCEL);
                g_object_unref(dialog);
            });
            continue;
        }
        if (n % 3 == 2) {
            dravik::test::press_when_ready(dialog, {}, GTK_RESPONSE_CANCEL);
        } else {
            dravik::test::press_when_ready(dialog, driver.parents[n % 2], GTK_RESPONSE_ACCEPT);
        }
    }
    dravik::test::after_ms(100, answer_pickers);
}

void finish() {
    // Nothing lost: the settings name a dravik folder that is there, with its file.
    const char* state = std::getenv("DRAVIK_STATE");
    auto config = dravik::load_config(state != nullptr ? state : "");
    if (!config) return fail("the settings cannot be read at the end");
    if (!fs::is_regular_file(fs::path(config->root) / "kept.txt")) {
        return fail("the dravik folder is not whole at " + config->root.string());
    }
    if (driver.settled < 4) return fail("only " + std::to_string(driver.settled) + " pages reported");
    line("pass", "the program lived; every call settled; the dravik folder is at " + config->root.string());
    the_platform->main_thread->quit(driver.failures == 0 ? 0 : 1);
}

bool driver_call(const json& args, const Reply& reply) {
    const std::string report = args.value("report", "");
    if (report == "hello") {
        const std::string phase = driver.phase < kPhases.size() ? kPhases[driver.phase++] : "done";
        line("phase", phase);
        driver.holding = phase == "hold";
        reply(json(phase));
        if (phase == "done") the_platform->main_thread->post(finish);
        return true;
    }
    if (report == "settled") {
        const auto wrong = args.value("wrong", json::array());
        const std::string count = std::to_string(args.value("count", 0));
        if (!wrong.empty()) {
            fail("answers of the wrong shape among " + count + ": " + wrong.dump());
        } else {
            ++driver.settled;
            line("pass", "all " + count + " calls settled");
        }
        reply(json(nullptr));
        return true;
    }
    fail("the page says: " + args.dump());
    reply(json(nullptr));
    return true;
}

}  // namespace

int main() {
    const dravik::AppConfig& config = dravik::app_config();
    auto made = dravik::platform::make_platform(config, {.trace_bridge = false});
    if (!made) {
        line("FAIL", "start: " + made.error());
        return 1;
    }
    static Platform platform = std::move(*made);
    the_platform = &platform;
    static dravik::shell::App app(dravik::program::shell_services(platform, config));
    static dravik::shell::Commands commands{app, dravik::program::command_services(platform)};
    platform.window->set_command_handler([](const std::string& name, const json& args, const Reply& reply) {
        if (name == "open_download") return driver_call(args, reply);
        return dravik::shell::dispatch_command(commands, name, args, reply);
    });
    if (auto set_up = dravik::shell::setup_app(app, dravik::shell::process_env()); !set_up) {
        line("FAIL", "setup: " + set_up.error());
        return 1;
    }

    // A dravik folder with a file, set up against a service that is not there:
    // signing in and the first look are refused at once.
    const fs::path scratch = fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") / "stress";
    driver.parents = {scratch / "one", scratch / "two"};
    for (const auto& parent : driver.parents) fs::create_directories(parent);
    const fs::path root = scratch / "start" / "dravik";
    fs::create_directories(root);
    std::FILE* kept = std::fopen((root / "kept.txt").c_str(), "w");
    if (kept == nullptr || std::fputs("kept\n", kept) < 0 || std::fclose(kept) != 0) {
        line("FAIL", "cannot write the dravik folder's file");
        return 1;
    }
    if (auto done = dravik::shell::setup_command(commands, root.string(), "en"); !done) {
        line("FAIL", "set-up: " + done.error());
        return 1;
    }

    platform.main_thread->post(answer_pickers);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(240));
        line("FAIL", "timeout: the page stopped reporting");
        std::fflush(nullptr);
        std::_Exit(1);
    }).detach();

    const int code = platform.main_thread->run();
    std::fflush(nullptr);
    std::_Exit(code);
}
