// Planning a pass: the decision-making half of a sync pass.
//
// After the service mirror is fresh (mirror.hpp), planning scans the local
// folder, puts three views of every path side by side (the local file L, the
// last agreed state B from `base`, the service's file R from the mirror) and
// decides for each path one `SyncAction`, a count, a notice in `odd`, or
// nothing. Moves are detected first (moves.hpp); removals are collected during
// the decisions and judged by the removal guard at the end (guard.hpp).
//
// Planning never changes a synced file, a row of `base` or anything in the
// service. It writes only the mirror, the cursor, the list of computers, the
// folder identity and the temporary area (all before the scan), and may delete
// a stale removal answer. So the first look may run it freely. (Before the
// scan it also finishes what a killed pass left half done: a local file that
// pass had swapped out for a fetched one goes back to its place.)
//
// Contents are hashed lazily: only where a decision needs the hash, at most once
// per path and pass, and never for a file whose size and time match `base`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/rows.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/scanner.hpp"

namespace dravik {

// The notice for a path in a place kept in the service only.
std::string online_only_notice();

// The SHA-256 of the scanned file, or none when it vanished or no longer has
// the scanned size and time (the content may not be the scanned version).
// The file is reached through the folder at `root`, never through a link, and
// only a regular file is read.
[[nodiscard]] Result<std::optional<std::string>> hash_local_file(const std::filesystem::path& root,
                                                                 const LocalEntry& entry);

// A local removal is trusted only once the folder that held the file has been
// quiet for 2 seconds (the nearest folder on the way up that still exists).
bool deletion_settled(const Engine& engine, std::string_view path);

// B, L and R all present, L unchanged and R same.
bool in_sync(const BaseRow* base, const LocalEntry* local, const RemoteRow* remote);

// The rest of planning, from what is already known (the scan, `base`, the
// mirror, the stored answer): no request to the service. With `shape`, the
// shape of the scanned tree is left there for the pass's folder upkeep.
[[nodiscard]] Result<SyncPlan> plan_folder(Engine& engine, TreeShape* shape = nullptr);

// The whole planning of a pass: `prepare_pass` (mirror.hpp), then `plan_folder`.
[[nodiscard]] Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape = nullptr);

}  // namespace dravik
