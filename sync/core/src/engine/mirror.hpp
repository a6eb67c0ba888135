// The start of every pass: take over the current settings, talk to the service
// about the account (the dravik folder) or the computer's folder (a pair), make
// sure the local folder is still the right one, and bring the mirror of the
// service side (the table `remote`) up to date.
//
// The mirror holds one row per service file of this folder, keyed by the
// service's id, its path already translated into this folder's relative paths.
// It is refreshed by a full listing when the meta value "cursor" is missing,
// otherwise from the change feed after the stored cursor. Planning reads the
// service side only from the mirror. A path that breaks the name rules never
// enters it (the engine keeps such entries aside to tell the person about
// them); whether a valid path may be made here is the planner's question.
//
// A listing and a refresh from the change feed always end: a listing that
// hands back any "next" a second time, or a feed that says "more" with a
// cursor that does not move forward, is not the service's and ends with the
// not-from-the-service error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/service/service.hpp"

namespace dravik {

// How far one refresh of the mirror goes, far beyond any real account: a
// service that never stops handing out more would otherwise hold the pass and
// its memory for ever.
struct MirrorBounds {
    // A full listing holding more rows, or taking more pages, is not the
    // service's: the not-from-the-service error.
    std::size_t listing_rows = 10'000'000;
    std::size_t listing_pages = 20'000;
    // Change batches followed in one refresh; the rest comes at the next pass.
    std::size_t change_batches = 1000;
};

// What the engine uses of GET /sync/info.
struct AccountInfo {
    std::int64_t cursor = 0;             // must be there; not used further
    std::vector<std::string> computers;  // folder names of the account's computers
};

// GET /sync/info; a missing or bad "cursor" is the not-from-the-service error.
[[nodiscard]] Result<AccountInfo> fetch_account_info(const ApiClient& client);

// POST /sync/computer {"name"}: the answer's HTTP status (only 200 means
// registered); a 200 whose body is not a JSON object is the not-from-dravik error.
[[nodiscard]] Result<std::uint16_t> register_computer(const ApiClient& client, const std::string& name);

// The service side of a pass: the account information for the dravik folder (its
// computers go into the settings and the meta value "computers"), the
// registration of the computer's folder for a pair whose place lies in it.
[[nodiscard]] Result<void> refresh_service_side(Engine& engine);

// The full listing, in pages of 5000, then the whole mirror replaced in one
// transaction and the first page's cursor stored. Any error, a listing beyond
// `bounds` among them, leaves the mirror and the cursor as they were.
[[nodiscard]] Result<void> list_remote_full(Engine& engine, const MirrorBounds& bounds = {});

// Writes one change batch's events and its cursor in one transaction: a batch is
// in the mirror whole, with its cursor, or not at all. A file moved or written
// to a path that breaks the name rules leaves the mirror and joins `refused`.
[[nodiscard]] Result<void> apply_change_batch(StateDb& db, const ChangeBatch& batch, RefusedEntries& refused);

// The mirror brought up to date: a full listing without a cursor, else the change feed from
// the cursor until the service has no more, or for at most `bounds.change_batches`
// batches (a reset leads to a full listing).
[[nodiscard]] Result<void> refresh_mirror(Engine& engine, const MirrorBounds& bounds = {});

// The start of `plan_pass`: reload_config, refresh_service_side,
// check_folder_identity, recover_interrupted_swaps (apply.hpp), refresh_mirror.
// Any error ends the pass.
[[nodiscard]] Result<void> prepare_pass(Engine& engine);
// The same without its last step, refresh_mirror: from here on the folder is
// as the pass will find it.
[[nodiscard]] Result<void> prepare_folder(Engine& engine);

}  // namespace dravik
