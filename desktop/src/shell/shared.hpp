// The application state every part of the shell reaches through the
// application handle. Each member but `state_dir` has a lock of its own,
// held only while that member is read or written; only starting the runner
// nests two of them (`control`, then `throttles`).
#pragma once

#include "dravik/runner/runner_command.hpp"
#include "dravik/runner/status.hpp"
#include "dravik/service/throttle.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace dravik::shell {

// One value behind its own lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `work` on the value under the lock; keep it short and take no
    // other member's lock inside.
    template <class Work>
    decltype(auto) with(Work&& work) {
        std::lock_guard lock(mutex_);
        return std::forward<Work>(work)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The running main engine's speed limiters: the same objects, not copies.
struct Throttles {
    std::shared_ptr<Throttle> up;
    std::shared_ptr<Throttle> down;
};

struct Shared {
    Shared(std::filesystem::path state_folder, std::string language)
        : state_dir(std::move(state_folder)), lang(std::move(language)) {}

    // Never changes after setup; read without a lock.
    const std::filesystem::path state_dir;
    // A sender of the running runner's channel; empty while none runs.
    Guarded<std::optional<RunnerSender>> control;
    // The last status applied.
    Guarded<std::optional<SyncStatus>> status;
    Guarded<bool> paused{false};
    // Unix seconds; set only while paused with a deadline.
    Guarded<std::optional<std::int64_t>> pause_until;
    Guarded<std::string> lang;
    // The status line last put into the tray; emptied by every tray build.
    Guarded<std::string> tray_text;
    // The ids of the tray menu's status and resume items of the last build.
    Guarded<std::optional<std::string>> status_item;
    Guarded<std::optional<std::string>> resume_item;
    Guarded<std::optional<Throttles>> throttles;
    // The build time of a newer build, when one is known.
    Guarded<std::optional<std::string>> update;
    // The alert key of the last notification; empty for none.
    Guarded<std::string> alert;
    // The tray's Settings asked the window for its settings screen; the next
    // `view` answer says so, once.
    Guarded<bool> open_settings{false};
};

}  // namespace dravik::shell
