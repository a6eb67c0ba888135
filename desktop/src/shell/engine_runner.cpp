/*
 * Opens the engine for the given settings and wraps it as an OpenedRunner. The engine's up and
 * down throttles are copied out at once, and the engine itself goes to the run callable that
 * drives the loop.
 */
#include "shell/engine_runner.hpp"

#include "dravik/engine/engine.hpp"
#include "dravik/runner/runner.hpp"

#include <memory>

namespace dravik::shell {

Result<OpenedRunner> open_engine_runner(const Config& config) {
    auto engine = open_engine(config);
    if (!engine) return std::unexpected(engine.error());
    OpenedRunner opened;
    // The throttles are read here because, once the engine moves into its holder, it can only be
    // reached through the run callable.
    opened.throttles = Throttles{engine->api.up_throttle, engine->api.down_throttle};
    // The engine moves into the runner thread with the loop.
    auto held = std::make_shared<Engine>(std::move(*engine));
    opened.run = [held](RunnerSender sender, RunnerReceiver receiver, StatusListener listener) {
        run_loop(std::move(*held), std::move(sender), std::move(receiver), std::move(listener));
    };
    return opened;
}

}  // namespace dravik::shell
