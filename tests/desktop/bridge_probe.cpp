// Drives the real window and bridge with the test page: the page calls
// commands and reports its own checks; this side answers in every way a
// command can (at once, later from a worker, never), emits an event from
// another thread and checks that the page got it unchanged.
//
// Exit code 0 when every check passed, 1 otherwise (each line on stdout).

#include "app_config.hpp"
#include "picker_driver.hpp"
#include "platform/platform.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using dravik::platform::CommandAnswer;
using dravik::platform::Platform;
using dravik::platform::Reply;

// Text that breaks naive quoting in JSON, JavaScript and HTML.
const nlohmann::json kTricky = {
    {"text", "quote \" apostrophe ' backslash \\ </script> \u2028 line\nbreak 한국어 \u2026"},
    {"n", 42},
    {"list", {1, nullptr, true}},
};

struct Probe {
    std::mutex mutex;
    std::set<std::string> passed;
    std::set<std::string> failed;
    bool emitted = false;
};

// Beside a notification server (DRAVIK_DISPLAY_DESKTOP=1), a click on the
// notification must reach the click handler as well.
const bool kOnADesktop = [] {
    const char* desktop = std::getenv("DRAVIK_DISPLAY_DESKTOP");
    return desktop != nullptr && std::string(desktop) == "1";
}();

const std::set<std::string> kRequired = [] {
    std::set<std::string> checks = {"view", "unknown",         "async",        "dropped",          "still_here",
                                    "echo", "csp:connect-src", "script",       "window shown",     "window hidden",
                                    "tray", "language",        "picker chose", "picker cancelled", "picker typed"};
    if (kOnADesktop) checks.insert("notification clicked");
    return checks;
}();

Platform* the_platform_ = nullptr;
Probe* the_probe_ = nullptr;

void finish_if_done(Platform& platform, Probe& probe) {
    std::lock_guard lock(probe.mutex);
    if (!probe.failed.empty()) {
        platform.main_thread->quit(1);
        return;
    }
    for (const std::string& check : kRequired) {
        if (!probe.passed.contains(check)) return;
    }
    platform.main_thread->quit(0);
}

void record(Platform& platform, Probe& probe, const std::string& check, bool ok, const std::string& detail) {
    std::printf("%s %s: %s\n", ok ? "pass" : "FAIL", check.c_str(), detail.c_str());
    std::fflush(stdout);
    {
        std::lock_guard lock(probe.mutex);
        (ok ? probe.passed : probe.failed).insert(check);
        // Which of the two script directives reports the inline code is the engine's choice.
        if (ok && check.rfind("csp:script-src", 0) == 0) probe.passed.insert("script");
    }
    finish_if_done(platform, probe);
}

Platform& the_platform() { return *the_platform_; }
Probe& the_probe() { return *the_probe_; }

// A path typed into the picker (Ctrl+L, the path, Enter) is taken from the
// view the picker opens on.
void exercise_typed_path() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "typed-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    the_platform().folder_picker->choose([](const std::optional<std::string>& chosen) {
        record(the_platform(), the_probe(), "picker typed", chosen == folder.string(), chosen.value_or("(nothing)"));
        std::filesystem::remove(folder);
    });
    the_platform().main_thread->post([] { dravik::test::type_into_next_picker(folder); });
}

void exercise_picker() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "dravik 폴더 XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    the_platform().folder_picker->choose([](const std::optional<std::string>& chosen) {
        record(the_platform(), the_probe(), "picker chose", chosen == folder.string(), chosen.value_or("(nothing)"));
        std::filesystem::remove(folder);
        the_platform().folder_picker->choose([](const std::optional<std::string>& chosen) {
            record(the_platform(), the_probe(), "picker cancelled", !chosen.has_value(), chosen.value_or("(nothing)"));
            exercise_typed_path();
        });
        dravik::test::answer_next_picker({}, GTK_RESPONSE_CANCEL);
    });
    the_platform().main_thread->post([] { dravik::test::answer_next_picker(folder, GTK_RESPONSE_ACCEPT); });
}

// Window and tray changes asked for from a thread that is not the main one
// must reach the screen without a GTK critical (the run treats those as fatal).
void exercise_window_and_services() {
    Platform& platform = the_platform();
    platform.window->show();
    platform.main_thread->post(
        [] { record(the_platform(), the_probe(), "window shown", the_platform().window->is_visible(), ""); });
    platform.window->hide();
    platform.main_thread->post(
        [] { record(the_platform(), the_probe(), "window hidden", !the_platform().window->is_visible(), ""); });
    platform.notifier->notify("dravik", "A notification from a worker thread.");
    if (kOnADesktop) {
        // Clicks the notification the way dunst's own control does, until the
        // click arrives (the notification takes a moment to show).
        std::thread([] {
            for (int tries = 0; tries < 100; ++tries) {
                {
                    std::lock_guard lock(the_probe().mutex);
                    if (the_probe().passed.contains("notification clicked")) return;
                }
                if (std::system("dunstctl action 0 >/dev/null 2>&1") != 0) { /* not shown yet */
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }).detach();
    }
    exercise_picker();

    platform.main_thread->post([] {
        using dravik::platform::MenuEntry;
        Platform& p = the_platform();
        MenuEntry check = MenuEntry::item("alerts", "Notifications");
        check.checkable = true;
        check.checked = true;
        std::vector<MenuEntry> menu = {MenuEntry::item("status", "Starting", false), MenuEntry::separator(),
                                       MenuEntry::submenu("Pause", {MenuEntry::item("pause_hour", "For 1 hour")}),
                                       check, MenuEntry::item("quit", "Quit dravik")};
        dravik::platform::TrayIcon icon{"main", dravik::app_config().page->tray_icon, true, "dravik"};
        const auto created = p.tray->create(icon, menu);
        const auto again = p.tray->create(icon, menu);
        menu[0].text = "Up to date";
        const auto rebuilt = p.tray->set_menu(menu);
        std::thread([] {
            the_platform().tray->set_item_text("status", "Syncing\u2026");
            the_platform().tray->set_item_text("no such item", "ignored");
            the_platform().tray->set_tooltip("dravik: Syncing\u2026");
            the_platform().main_thread->post([] {
                record(the_platform(), the_probe(), "tray", the_platform().tray->exists(),
                       "made, rebuilt and retitled");
            });
        }).detach();
        if (!created || again.has_value() || !rebuilt) record(p, the_probe(), "tray", false, "create or rebuild");
    });
}

}  // namespace

int main() {
    auto made = dravik::platform::make_platform(dravik::app_config(), {.trace_bridge = true});
    if (!made) {
        std::printf("FAIL start: %s\n", made.error().c_str());
        return 1;
    }
    static Platform platform = std::move(*made);
    static Probe probe;
    the_platform_ = &platform;
    the_probe_ = &probe;
    platform.notifier->set_click_handler(
        [] { record(the_platform(), the_probe(), "notification clicked", true, "the click handler ran"); });

    platform.window->set_command_handler([](const std::string& name, const nlohmann::json& args, const Reply& reply) {
        if (name == "view") {
            reply(kTricky);
            // From other threads, as the runner and the workers would.
            std::thread([] { platform.window->emit("status", kTricky); }).detach();
            std::thread(exercise_window_and_services).detach();
            return true;
        }
        if (name == "settings") {
            platform.workers->submit([reply] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply(std::unexpected(std::string("folder")));
            });
            return true;
        }
        if (name == "first_plan") return true;  // every copy of the reply dropped unanswered
        if (name == "set_alerts") {
            const bool same = args.contains("echo") && args["echo"] == kTricky;
            record(platform, probe, "echo", same, args.contains("echo") ? args["echo"].dump() : "(none)");
            reply(nullptr);
            return true;
        }
        if (name == "open_folder") {
            const std::string check = args.value("check", "?");
            const std::string detail = args.value("detail", "");
            bool ok = args.value("ok", false);
            // The answer must reach the page exactly as sent.
            if (check == "view") ok = ok && nlohmann::json::parse(detail, nullptr, false) == kTricky;
            // The page's language follows the locale the probe was started in.
            const char* language = std::getenv("DRAVIK_PROBE_LANGUAGE");
            if (check == "language" && language != nullptr) ok = ok && detail == language;
            record(platform, probe, check, ok, detail);
            reply(nullptr);
            return true;
        }
        if (name == "sync_now" || name == "start") {
            record(platform, probe, "inline code", false, "ran " + name);
            reply(nullptr);
            return true;
        }
        return false;
    });

    // The page is made when the window is first shown.
    platform.window->show();

    // A page that never reports must not hang the test.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::printf("FAIL timeout\n");
        std::fflush(stdout);
        platform.main_thread->quit(1);
    }).detach();

    const int code = platform.main_thread->run();
    {
        std::lock_guard lock(probe.mutex);
        for (const std::string& check : kRequired) {
            if (!probe.passed.contains(check)) std::printf("missing %s\n", check.c_str());
        }
    }
    std::fflush(nullptr);
    std::_Exit(code);
}
