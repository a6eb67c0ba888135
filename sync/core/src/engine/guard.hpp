// The removal guard, the last step of planning. When many files vanish at once
// (a disk unplugged, a folder moved away, a mass removal in the service),
// following them would empty the other side. The guard counts each side's
// removals and, when a side has many, holds them back until the person answers
// "remove" or "restore" (stored in the meta value "answer").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/engine/state_db.hpp"

namespace dravik {

// A side asks when it has 51 removals or more, or at least 10 that are more
// than a quarter of the base rows.
bool side_asks(std::uint64_t removals, std::uint64_t base_count);

// Appends the removals (or their restoring steps) to the plan, or holds them in
// `held` / `held_in`; sets `answer_used`, and deletes an answer no side needs.
// Only a database error fails.
[[nodiscard]] Result<void> apply_removal_guard(StateDb& db, SyncPlan& plan, std::vector<std::string> local_removals,
                                               std::vector<SyncAction> service_removals, std::uint64_t base_count);

}  // namespace dravik
