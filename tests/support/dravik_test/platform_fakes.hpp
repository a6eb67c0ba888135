// Stand-ins for the desktop services the shell and its commands call: the
// window, notifications, open at login, the system opener and the folder
// picker. Each records what it was asked; the login items can be told to fail.
#pragma once

#include "dravik/local/system.hpp"
#include "dravik_test/stand_in.hpp"
#include "platform/folder_picker.hpp"
#include "platform/login_items.hpp"
#include "platform/notifier.hpp"
#include "platform/window.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravik::test {

class FakeWindow final : public platform::Window {
public:
    void show() override {
        ++shown;
        record("show");
    }
    void unminimize() override { record("unminimize"); }
    void focus() override { record("focus"); }
    void hide() override { record("hide"); }
    bool is_visible() const override { return shown > 0; }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    void set_command_handler(platform::CommandHandler) override {}
    void set_close_handler(std::function<void()>) override {}

    // The calls show, unminimize, focus and hide, in order.
    std::vector<std::string> calls_seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The events of one name, in order.
    std::vector<std::pair<std::string, nlohmann::json>> emitted(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& event : events) {
            if (event.first == name) out.push_back(event);
        }
        return out;
    }

    std::atomic<int> shown{0};
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, nlohmann::json>> events;

private:
    void record(const char* call) {
        std::lock_guard lock(mutex);
        calls.emplace_back(call);
    }
};

// Keeps every notification posted, from any thread.
class FakeNotifier final : public platform::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(title, body);
    }
    // (title, body) of each notification, in the order posted.
    std::vector<std::pair<std::string, std::string>> posted() {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    // The bodies alone.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (auto& [title, body] : posted()) out.push_back(std::move(body));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> posted_;
};

class FakeLoginItems final : public platform::LoginItems {
public:
    std::expected<bool, std::string> is_enabled() const override {
        if (query_fails) return std::unexpected(std::string("no answer"));
        return enabled;
    }
    std::expected<void, std::string> enable() override {
        if (change_fails) return std::unexpected(std::string("cannot write the entry"));
        enabled = true;
        ++enables;
        return {};
    }
    std::expected<void, std::string> disable() override {
        if (change_fails) return std::unexpected(std::string("cannot remove the entry"));
        enabled = false;
        return {};
    }
    bool enabled = false;
    bool query_fails = false;
    bool change_fails = false;
    int enables = 0;
};

// Records every address handed to the system opener; may pass it on to the
// stand-in's browser.
class FakeOpener final : public SystemOpener {
public:
    void open_with_system(const std::string& target) override {
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(target);
        }
        if (browser_ != nullptr) browser_->open_in_browser(target);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    StandIn* browser_ = nullptr;

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Answers every question with `choice` at once.
class FakePicker final : public platform::FolderPicker {
public:
    void choose(std::function<void(std::optional<std::string>)> done) override { done(choice); }
    std::optional<std::string> choice;
};

}  // namespace dravik::test
