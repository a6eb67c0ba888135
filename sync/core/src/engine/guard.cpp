/*
 * Turns each side's pending removals into plan steps, unless that side has too many. `side_asks`
 * judges each side on its own. `apply_removal_guard` reads the stored answer once. A side that
 * asks has its removals held, restored or let through by that answer. A side that does not ask
 * always has its removals applied. The helpers only append to `plan.actions`.
 */
#include "engine/guard.hpp"

#include <optional>
#include <utility>

#include "base/planted.hpp"

namespace dravik {
namespace {

void remove_there(SyncPlan& plan, std::vector<std::string>& paths) {
    for (auto& path : paths)
        plan.actions.push_back(make_action(path, ActionKind::RemoveThere, {}, nullptr, std::nullopt));
}

void remove_here(SyncPlan& plan, std::vector<SyncAction>& steps) {
    for (auto& step : steps) plan.actions.push_back(std::move(step));
}

// The local side asked and the person wants the files back: the service's copies come here again.
void restore_here(SyncPlan& plan, std::vector<std::string>& paths) {
    for (auto& path : paths) plan.actions.push_back(make_action(path, ActionKind::Fetch, {}, nullptr, std::nullopt));
}

// The service side asked and the person keeps the local files: forgetting their
// base rows makes the next pass send them back.
void restore_there(SyncPlan& plan, std::vector<SyncAction>& steps) {
    for (auto& step : steps) {
        // `mark_again` has to see the path before it is moved into the Forget step below.
        mark_again(plan, step.path);
        SyncAction forget;
        forget.kind = ActionKind::Forget;
        forget.path = std::move(step.path);
        forget.snapshot = std::move(step.snapshot);
        plan.actions.push_back(std::move(forget));
    }
}

}  // namespace

// For example, 12 removals against 40 base rows asks (48 > 40), but 12 against 48 does not. So 50
// removals never ask once there are 200 or more rows.
bool side_asks(std::uint64_t removals, std::uint64_t base_count) {
    return removals >= 51 || (removals >= 10 && 4 * removals > base_count);
}

Result<void> apply_removal_guard(StateDb& db, SyncPlan& plan, std::vector<std::string> local_removals,
                                 std::vector<SyncAction> service_removals, std::uint64_t base_count) {
    const bool local_asks = side_asks(local_removals.size(), base_count);
    const bool service_asks = side_asks(service_removals.size(), base_count);

    auto answer = get_answer(db);
    if (!answer) return fail(std::move(answer.error()));

    if (!local_asks && !service_asks) {
        // An answer belongs to one question; a pass without one clears it.
        if (*answer) {
            if (auto cleared = set_answer(db, std::nullopt); !cleared) return cleared;
        }
        plan.answer_used = false;
        remove_there(plan, local_removals);
        remove_here(plan, service_removals);
        return {};
    }

    // `answer_used` tells whether a stored answer decided this pass.
    plan.answer_used = answer->has_value();
    // Any stored answer other than "restore" is taken as "remove".
    const bool restore = *answer && **answer == "restore";

    // A side below the threshold goes ahead even while the other side waits for an answer.
    if (!local_asks) {
        remove_there(plan, local_removals);
    } else if (!*answer) {
        // Without an answer, local removals wait by path and nothing is removed in the service.
        plan.held.insert(plan.held.end(), local_removals.begin(), local_removals.end());
    } else if (restore && !DRAVIK_PLANTED("restore ignored for removals here")) {
        restore_here(plan, local_removals);
    } else {
        remove_there(plan, local_removals);
    }

    if (!service_asks) {
        remove_here(plan, service_removals);
    } else if (!*answer) {
        // Held service removals keep only their paths, so the steps are planned afresh later.
        for (const auto& step : service_removals) plan.held_in.push_back(step.path);
    } else if (restore) {
        restore_there(plan, service_removals);
    } else {
        remove_here(plan, service_removals);
    }
    return {};
}

}  // namespace dravik
