// What each kind of step does: the checks before touching anything, the
// order of the changes (the local file first, then `base`, then the mirror),
// the progress line, the counter and the service's answers told apart.
//
// A step never acts on a local file that changed after planning: it re-reads
// the file against the planner's snapshot first and, on a mismatch, only
// marks the pass for a quick re-run (`again`).
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/engine/plan.hpp"
#include "engine/placing.hpp"

namespace dravik {

// Carries out one step. Errors met inside pass through
// `classify_action_error`; only those that end the pass come back.
// With `moves`, a move here leaves the flush of its two folders and the
// writing of its row to that group (`settle_placed`).
[[nodiscard]] Result<void> apply_action(PassContext& pass, const SyncAction& action, SyncReport& report,
                                        const ProgressFn& progress, PlacedGroup* moves = nullptr);

// `apply_action` of a run of AdoptRemote steps, their rows written in one
// statement when the run is `kAdoptedAtOnce` long; otherwise, or when that
// statement fails (and so wrote nothing), one step after another.
[[nodiscard]] Result<void> adopt_remote_run(PassContext& pass, std::span<const SyncAction* const> actions,
                                            SyncReport& report);

// Of the moves here among `actions`, those of whole folders: a folder of
// this side whose every file (and nothing else) moved in the service to the
// same place below another folder is moved here in one rename, and the old
// folders are made again, empty, as single moves would have left them. The
// folders are flushed and the rows written with `group`; the moves carried
// out are given back, and the steps left are single moves.
[[nodiscard]] Result<std::set<const SyncAction*>> move_folders_here(PassContext& pass,
                                                                    const std::vector<const SyncAction*>& actions,
                                                                    SyncReport& report, const ProgressFn& progress,
                                                                    PlacedGroup& group);

}  // namespace dravik
