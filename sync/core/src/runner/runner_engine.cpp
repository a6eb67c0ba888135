// The runner on real engines: the adapter from `Engine` to `RunnerFolder` and
// the seams of a runner in the application.
#include <utility>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/runner/runner.hpp"

namespace dravik {

namespace {

// Wraps one Engine by value and forwards each RunnerFolder call to the engine functions on its own
// engine_, so each folder's cursor, database and settings stay inside this one object.
class EngineFolder final : public RunnerFolder {
public:
    explicit EngineFolder(Engine engine) : engine_(std::move(engine)) {}

    const Config& config() const override { return engine_.config; }

    Result<SyncReport> sync_pass(const ProgressFn& progress) override { return dravik::sync_pass(engine_, progress); }

    // When get_cursor's answer tests false, the runner is simply told there is no cursor; no error
    // reaches it.
    std::optional<std::int64_t> cursor() override {
        auto cursor = get_cursor(engine_.db);
        if (!cursor) return std::nullopt;
        return *cursor;
    }

    // The refresh flag is set before the clear and the clear's result is discarded, so a failed
    // clear still leaves refresh_folders set.
    void forget_cursor() override {
        engine_.refresh_folders = true;
        (void)clear_cursor(engine_.db);
    }

    // Gives the sha stored in the base row for the path, not the file's bytes: a read error is
    // passed on, while a missing row gives an empty optional, which is different from a failure.
    Result<std::optional<std::string>> agreed_content(std::string_view path) override {
        auto row = base_get(engine_.db, path);
        if (!row) return fail(std::move(row.error()));
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>((*row)->sha);
    }

private:
    Engine engine_;
};

}  // namespace

std::unique_ptr<RunnerFolder> engine_folder(Engine engine) { return std::make_unique<EngineFolder>(std::move(engine)); }

RunnerSeams real_runner_seams(const Engine& main) {
    RunnerSeams seams;
    seams.env = environment_value;
    // Every engine of a runner shares the dravik folder's two speed limiters,
    // so a limit holds for all folders together.
    seams.open_pair = [up = main.api.up_throttle, down = main.api.down_throttle](
                          const Config& pair_config, RunnerFolder&) -> Result<std::unique_ptr<RunnerFolder>> {
        auto opened = open_engine(pair_config);
        if (!opened) return fail(std::move(opened.error()));
        opened->api.up_throttle = up;
        opened->api.down_throttle = down;
        return engine_folder(std::move(*opened));
    };
    seams.feed = std::make_unique<ServiceChangeFeed>(main.api);
    return seams;
}

// The seams are built from main before main is moved into its folder, because real_runner_seams
// reads main's api client and throttles.
void run_loop(Engine main, RunnerSender sender, RunnerReceiver receiver, StatusListener listener) {
    RunnerSeams seams = real_runner_seams(main);
    run_loop(engine_folder(std::move(main)), std::move(sender), std::move(receiver), std::move(listener),
             std::move(seams));
}

}  // namespace dravik
