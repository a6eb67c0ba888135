// Signing in through the browser, the first look at what the first pass
// would do, and signing out.
#include "dravik/engine/planner.hpp"
#include "dravik/service/tokens.hpp"
#include "shell/commands.hpp"
#include "shell/pause.hpp"
#include "shell/presentation.hpp"
#include "shell/runner_control.hpp"
#include "shell/startup.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace dravik::shell {

using json = nlohmann::json;

Answer sign_in_command(Commands& commands) {
    App& app = commands.app;
    const std::filesystem::path state_dir = app.shared->state_dir;
    auto config = load_config(state_dir);
    if (!config) return std::unexpected(error_text(config.error()));
    if (auto signed_in = browser_sign_in(*config, commands.services.sign_in); !signed_in) {
        return std::unexpected(error_text(signed_in.error()));
    }
    // The browser had the focus.
    show_main_window(app);
    if (was_started(state_dir)) {
        start_sync(app);
        sync_now(app);
    }
    return json(nullptr);
}

FirstPlanCounts count_first_plan(const SyncPlan& plan) {
    FirstPlanCounts counts;
    counts.same = plan.same;
    for (const auto& action : plan.actions) {
        switch (action.kind) {
            case ActionKind::Send:
                ++counts.send;
                break;
            case ActionKind::Fetch:
                ++counts.fetch;
                break;
            case ActionKind::AdoptRemote:
            case ActionKind::AdoptLocal:
                ++counts.same;
                break;
            case ActionKind::KeepBoth:
                ++counts.both;
                break;
            default:
                break;
        }
    }
    counts.odd.assign(plan.odd.begin(), plan.odd.end());
    return counts;
}

nlohmann::ordered_json to_json(const FirstPlanCounts& counts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["send"] = counts.send;
    out["fetch"] = counts.fetch;
    out["same"] = counts.same;
    out["both"] = counts.both;
    nlohmann::ordered_json odd = nlohmann::ordered_json::array();
    for (const auto& [path, reason] : counts.odd) odd.push_back({path, reason});
    out["odd"] = std::move(odd);
    return out;
}

nlohmann::ordered_json first_plan_counts(const SyncPlan& plan) { return to_json(count_first_plan(plan)); }

Answer first_plan_command(Commands& commands) {
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return std::unexpected(error_text(config.error()));
    auto engine = commands.services.open_engine ? commands.services.open_engine(*config) : open_engine(*config);
    if (!engine) return std::unexpected(error_text(engine.error()));
    // Planning changes no synced file and no last agreed state; the plan is
    // counted and thrown away, and the engine (with its lock) closes here.
    auto plan = plan_pass(*engine);
    if (!plan) return std::unexpected(error_text(plan.error()));
    return json(first_plan_counts(*plan));
}

Answer sign_out_command(Commands& commands) {
    App& app = commands.app;
    // The runner goes first: a token refresh under way in it would otherwise
    // write the tokens back after they were removed.
    stop_sync_wait(app);
    const std::filesystem::path tokens = app.shared->state_dir / "tokens.json";
    if (::unlink(tokens.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(error_text(SyncError::from_errno(errno)));
    }
    std::error_code ec;
    if (std::filesystem::symlink_status(tokens, ec).type() != std::filesystem::file_type::not_found) {
        return std::unexpected(error_text(SyncError::message("tokens.json could not be removed")));
    }
    // The person asked for this: no notification tells them to sign in again.
    apply_status(app, make_status(SyncState::SignedOut, error_text(SyncError::signed_out())), Notify::Never);
    return json(nullptr);
}

}  // namespace dravik::shell
