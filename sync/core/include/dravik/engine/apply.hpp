// Carrying out a plan: the acting half of a sync pass.
//
// The steps run in four phases (adopt, move, forget and keep-online-only;
// fetches on up to four workers; sends on up to four workers; conflicts and
// removals), then the folder upkeep. Only the pass's own thread touches the
// state database, the report and the progress callback: transfer workers
// only move bytes and hand their results back over a channel, and the pass's
// thread puts each file in place as it arrives (placing.hpp).
#pragma once

#include <string>

#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik/local/scanner.hpp"

namespace dravik {

// The problem line of a path that stayed unsettled two passes in a row.
std::string unsettled_problem();

// One whole pass of the engine: `plan_pass`, then `apply_plan` with the same
// progress callback. The first error of either ends it. A pass that did
// nothing but leave the same paths unsettled as the pass before turns them
// into problem lines (`unsettled_problem`) and clears `again`.
[[nodiscard]] Result<SyncReport> sync_pass(Engine& engine, const ProgressFn& progress,
                                           SystemTrash& trash = real_system_trash());

// Carries out a plan made for this engine.
[[nodiscard]] Result<SyncReport> apply_plan(Engine& engine, const SyncPlan& plan, const ProgressFn& progress,
                                            SystemTrash& trash = real_system_trash());

}  // namespace dravik
