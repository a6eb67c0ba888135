// What each kind of step does: the checks before touching anything, the
// order of the changes (the local file first, then `base`, then the mirror),
// the progress line, the counter and the service's answers told apart.
//
// A step never acts on a local file that changed after planning: it re-reads
// the file against the planner's snapshot first and, on a mismatch, only
// marks the pass for a quick re-run (`again`).
#pragma once

#include "dravik/base/error.hpp"
#include "dravik/engine/plan.hpp"
#include "engine/placing.hpp"

namespace dravik {

// Carries out one step. Errors met inside pass through
// `classify_action_error`; only those that end the pass come back.
[[nodiscard]] Result<void> apply_action(PassContext& pass, const SyncAction& action, SyncReport& report,
                                        const ProgressFn& progress);

}  // namespace dravik
