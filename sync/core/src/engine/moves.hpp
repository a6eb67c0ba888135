// Move detection, run by planning before the per-path decisions.
//
// Without it a file moved on one side would look like a removal plus a new
// file: its content would travel again and the removal would face the removal
// guard. A move in the service (the same id under another path) becomes
// `MoveHere`; a move here (a file vanished and a new file with the same size and
// content appeared) becomes `MoveThere`. Both re-key the planner's working sets,
// so the decisions then see the file at its new path as an ordinary known file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/plan_run.hpp"

namespace dravik {

// (size, content hash) -> paths of base rows whose file vanished here, in the
// order the base rows were visited.
using MoveCandidates = std::map<std::pair<std::int64_t, std::string>, std::vector<std::string>>;

// (base row's path, mirror row's path) when the row's id now stands elsewhere.
std::optional<std::pair<std::string, std::string>> cloud_move_pair(const IdIndex& id_index, const BaseRow& base);

// Whether a local file may be the new place of a file moved here.
bool move_target_filter(const PlanRun& run, const std::set<std::int64_t>& candidate_sizes, const std::string& path,
                        const LocalEntry& local);

// The first candidate whose last path component equals the new path's.
std::optional<std::size_t> pick_move_source(const std::vector<std::string>& candidates, std::string_view new_path);

// Removes the candidate at `index` and returns it.
std::string take_candidate(std::vector<std::string>& candidates, std::size_t index);

// Moves made in the service; not for a backup-only pair.
void detect_moves_in_service(PlanRun& run);

// Moves made here; for every engine.
Result<void> detect_moves_here(PlanRun& run);

}  // namespace dravik
