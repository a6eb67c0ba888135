#include "shell/runner_control.hpp"

#include "shell/presentation.hpp"

#include <chrono>
#include <memory>

namespace dravik::shell {
namespace {

// The runner thread: runs the loop until Stop, then clears the slot so the
// next start_sync may start a new runner.
void engine_thread(App& app, const std::shared_ptr<OpenedRunner>& opened, RunnerSender sender,
                   const std::shared_ptr<RunnerReceiver>& receiver) {
    // Each status reaches apply_status as a copy of its own.
    StatusListener listener = [&app](const SyncStatus& status) { apply_status(app, SyncStatus(status)); };
    opened->run(std::move(sender), std::move(*receiver), std::move(listener));
    app.shared->control.set(std::nullopt);
}

}  // namespace

void start_sync(App& app) {
    if (!app.shared || !app.services.open_runner || !app.services.start_thread) return;
    Shared& shared = *app.shared;
    std::optional<SyncStatus> failed;
    std::shared_ptr<OpenedRunner> opened;
    std::optional<RunnerChannel> channel;
    // The slot's lock is held across loading and opening, so two callers cannot
    // start two runners; the limiters' lock nests inside it, the only such case.
    shared.control.with([&](std::optional<RunnerSender>& slot) {
        if (slot) return;
        auto config = load_config(shared.state_dir);
        if (!config) return;
        auto made = app.services.open_runner(*config);
        if (!made) {
            const SyncState state = made.error().is(ErrorKind::SignedOut) ? SyncState::SignedOut : SyncState::Attention;
            failed = make_status(state, error_text(made.error()));
            return;
        }
        opened = std::make_shared<OpenedRunner>(std::move(*made));
        shared.throttles.set(opened->throttles);
        channel.emplace(make_runner_channel());
        slot = channel->sender;
    });
    if (failed) {
        apply_status(app, *failed);
        return;
    }
    if (!channel) return;
    // A runner started while paused reads Pause before anything else.
    if (shared.paused.get()) channel->sender.send(RunnerCommand::Pause);
    auto receiver = std::make_shared<RunnerReceiver>(std::move(channel->receiver));
    app.services.start_thread([&app, opened, sender = channel->sender, receiver]() mutable {
        engine_thread(app, opened, std::move(sender), receiver);
    });
}

void send_control(App& app, RunnerCommand code) {
    if (!app.shared) return;
    app.shared->control.with([&](std::optional<RunnerSender>& slot) {
        // A runner that is ending refuses the code; nothing to do about it.
        if (slot) (void)slot->send(code);
    });
}

void stop_sync_wait(App& app) {
    send_control(app, RunnerCommand::Stop);
    for (int check = 0; check < 50; ++check) {
        if (!app.shared->control.get()) return;
        app.services.clock->sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace dravik::shell
