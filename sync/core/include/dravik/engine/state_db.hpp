// The per-folder state database `state.db`: the last agreed state of every
// synced file (`base`), the mirror of the service side (`remote`), the folders
// known on both sides (`dirs`), the swaps of a fetched file into a local
// file's place that are under way (`swaps`) and a few named values (`meta`).
//
// An engine owns one connection for its whole life; the shell opens short-lived
// ones to read or set a meta value. A connection is used by one thread at a
// time. Every statement is prepared once per connection and reused; many
// writes belong inside one `Transaction`, which is what makes 100,000 rows fast.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/rows.hpp"

namespace dravik {

// One open connection to a folder's `state.db`. Closing it (destruction)
// finalizes every cached statement. Movable, not copyable.
class StateDb {
public:
    struct Impl;  // defined with the statements; opaque to users

    explicit StateDb(std::unique_ptr<Impl> impl);
    StateDb(StateDb&&) noexcept;
    StateDb& operator=(StateDb&&) noexcept;
    ~StateDb();

    // The database file (`<state_dir>/state.db`).
    const std::filesystem::path& file() const;
    // Closes the connection early (to set a damaged file aside); every
    // operation on a closed database fails with Db.
    void close();
    bool is_open() const;

private:
    // The connection and its statements, reached by the database's own code only.
    friend struct StateDbAccess;
    Impl& impl() { return *impl_; }

    std::unique_ptr<Impl> impl_;
};

// Creates the state folder (and missing parents, mode 0700: it lists the
// person's files) and opens or creates `state.db` with its five tables (a
// database of an earlier version gains the tables it lacks).
// A folder that cannot be made is an Io error; everything else is Db.
// A file that is not a database fails and is left untouched.
[[nodiscard]] Result<StateDb> open_state_db(const std::filesystem::path& state_dir);

// Whether a database failure means the file itself is damaged or is no
// database at all (SQLite's "corrupt" and "not a database"). A full disk, a
// lock held too long or a refused permission are not damage.
bool is_damage(const SyncError& error);

// A deferred transaction that is rolled back when the guard goes out of scope
// without a successful commit(). Transactions do not nest (the single-row
// operations below may be used inside one).
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(StateDb& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // Commits; on failure the transaction stays open and is rolled back by the guard.
    [[nodiscard]] Result<void> commit();

private:
    explicit Transaction(StateDb& db) : db_(&db) {}
    StateDb* db_;  // null once committed or moved from
};

// meta: named values. An absent value is a missing row, never NULL. The
// program reaches each value through its accessors below; these two are the
// general form underneath them.
[[nodiscard]] Result<std::optional<std::string>> meta_get(StateDb& db, std::string_view key);
// Writes the value, or deletes the row when `value` is none.
[[nodiscard]] Result<void> meta_set(StateDb& db, std::string_view key, std::optional<std::string_view> value);

// The person's answer to the removal question ("answer"): "remove" or
// "restore"; none while unanswered. Setting none clears it.
[[nodiscard]] Result<std::optional<std::string>> get_answer(StateDb& db);
[[nodiscard]] Result<void> set_answer(StateDb& db, std::optional<std::string_view> answer);
// Whether the person started syncing ("started"): any stored value counts.
[[nodiscard]] Result<bool> get_started(StateDb& db);
[[nodiscard]] Result<void> set_started(StateDb& db);
// The identity of the synced folder ("folder"), also written in the folder's
// marker file; none before the first pass.
[[nodiscard]] Result<std::optional<std::string>> get_folder_identity(StateDb& db);
[[nodiscard]] Result<void> set_folder_identity(StateDb& db, std::string_view identity);
// The account's computers as the service last listed them ("computers"), a
// JSON array of folder names kept as a cache.
[[nodiscard]] Result<void> set_computers_json(StateDb& db, std::string_view list);

// The change-feed cursor ("cursor"): none when missing or not a decimal signed
// 64-bit integer (optional sign, digits, nothing else).
[[nodiscard]] Result<std::optional<std::int64_t>> get_cursor(StateDb& db);
[[nodiscard]] Result<void> set_cursor(StateDb& db, std::int64_t cursor);
// Forgets the cursor: the next pass reads the full listing.
[[nodiscard]] Result<void> clear_cursor(StateDb& db);
// The parsing rule of get_cursor on its own.
std::optional<std::int64_t> parse_cursor(std::string_view text);

// base: the last agreed state.
[[nodiscard]] Result<std::optional<BaseRow>> base_get(StateDb& db, std::string_view path);
[[nodiscard]] Result<void> base_upsert(StateDb& db, const BaseRow& row);
// `base_upsert` of `path` with the id of the mirror's row at `service_path`
// and the given hash, size and time, in one statement; false, and nothing
// written, when the mirror has no row there.
[[nodiscard]] Result<bool> base_adopt_remote(StateDb& db, std::string_view path, std::string_view service_path,
                                             std::string_view sha, std::int64_t size, std::int64_t lmtime);
// The values of one `base_adopt_remote`.
struct AdoptedRow {
    std::string_view path;
    std::string_view service_path;
    std::string_view sha;
    std::int64_t size = 0;
    std::int64_t lmtime = 0;
};
// `base_adopt_remote` of exactly this many rows at once in one statement: all
// of them or, on failure, none; how many were written. One statement for many
// rows costs much less than as many statements.
inline constexpr std::size_t kAdoptedAtOnce = 64;
[[nodiscard]] Result<std::int64_t> base_adopt_remote_at_once(StateDb& db, std::span<const AdoptedRow> rows);
[[nodiscard]] Result<void> base_delete(StateDb& db, std::string_view path);
// The row of `from`, when there is one, comes to `to` unchanged but for its
// path, in place of any row there (as `base_delete` of `from` and
// `base_upsert` of its row at `to`); without a row at `from` nothing changes.
[[nodiscard]] Result<void> base_move(StateDb& db, std::string_view from, std::string_view to);
// Every row below the folder `from` comes to the same place below `to`, as
// `base_move` of each, in one statement; only when exactly `rows` rows are
// below `from`: otherwise nothing changes, and false.
[[nodiscard]] Result<bool> base_move_folder(StateDb& db, std::string_view from, std::string_view to, std::int64_t rows);
// Whether `base` has no row at all (a folder met for the first time, or whose history was rebuilt).
[[nodiscard]] Result<bool> base_empty(StateDb& db);
// Every row, in the order the database returns them (the start of planning).
[[nodiscard]] Result<std::vector<BaseRow>> base_all(StateDb& db);
// The same rows handed to `take` one at a time as they are read; `take` may
// move from the row.
[[nodiscard]] Result<void> base_each(StateDb& db, const std::function<void(BaseRow&)>& take);
// A row of `base` or of `remote` as views of its stored columns, for a read
// that mostly only compares: they hold only while the call they are handed to
// runs, and `row()` copies what is kept.
struct BaseRowView {
    std::string_view path;
    std::string_view id;
    std::string_view sha;
    std::int64_t size = 0;
    std::int64_t lmtime = 0;

    BaseRow row() const { return BaseRow{std::string(path), std::string(id), std::string(sha), size, lmtime}; }
};

struct RemoteRowView {
    std::string_view id;
    std::string_view path;
    std::int64_t size = 0;
    double mtime = 0;
    std::optional<std::string_view> sha;

    RemoteRow row() const {
        return RemoteRow{std::string(id), std::string(path), size, mtime,
                         sha ? std::optional<std::string>(std::string(*sha)) : std::nullopt};
    }
};

// Every path of `base` or of `remote` once, in path order (byte order), with
// the row of each table at that very path (none when it has no such row).
[[nodiscard]] Result<void> base_and_remote_each(
    StateDb& db, const std::function<void(const BaseRowView*, const RemoteRowView*)>& take);

// remote: the mirror of the service side.
// Keeps both unique keys: a row of another id at the row's path is removed, a
// row of the same id is moved to the new path. Both happen or neither does.
[[nodiscard]] Result<void> remote_upsert(StateDb& db, const RemoteRow& row);
// The same end in one statement: the row takes the place of the row of its id
// and of any row at its path.
[[nodiscard]] Result<void> remote_put(StateDb& db, const RemoteRow& row);
[[nodiscard]] Result<std::optional<RemoteRow>> remote_by_id(StateDb& db, std::string_view id);
[[nodiscard]] Result<std::optional<RemoteRow>> remote_by_path(StateDb& db, std::string_view path);
// The given paths the mirror holds a row at, in their order.
[[nodiscard]] Result<std::vector<std::string>> remote_paths_held(StateDb& db, std::span<const std::string> paths);
[[nodiscard]] Result<std::vector<RemoteRow>> remote_all(StateDb& db);
[[nodiscard]] Result<void> remote_each(StateDb& db, const std::function<void(RemoteRow&)>& take);
[[nodiscard]] Result<void> remote_delete_path(StateDb& db, std::string_view path);
// A removal in the service's change feed.
[[nodiscard]] Result<void> remote_delete_id(StateDb& db, std::string_view id);
// Replaces the whole mirror from a full listing in one transaction (rows later
// in the list win over earlier ones with the same id or path); on failure the
// old mirror stays.
[[nodiscard]] Result<void> remote_refill(StateDb& db, std::span<const RemoteRow> rows);
// A full listing staged page by page in a temporary table of this connection
// (kept on disk, not in memory), then put in place as `remote_refill` would,
// in listing order and one transaction. Clearing makes the table when needed.
[[nodiscard]] Result<void> remote_stage_clear(StateDb& db);
[[nodiscard]] Result<void> remote_stage_add(StateDb& db, std::span<const RemoteRow> rows);
[[nodiscard]] Result<void> remote_refill_staged(StateDb& db);

// Noting which paths of the mirror change: from `watch_remote_changes` on,
// every write of this connection to the mirror notes the old and the new path
// of each row it may have written or removed (a superset: a write rolled back
// stays noted). `take_remote_changes` ends the noting and gives the paths,
// or none when the mirror was refilled whole, too many were noted to keep, or
// nothing was being noted.
void watch_remote_changes(StateDb& db);
std::optional<std::vector<std::string>> take_remote_changes(StateDb& db);

// dirs: folders known to exist on both sides.
[[nodiscard]] Result<std::set<std::string>> dirs_all(StateDb& db);
[[nodiscard]] Result<void> dirs_add(StateDb& db, std::string_view path);
[[nodiscard]] Result<void> dirs_delete(StateDb& db, std::string_view path);

// swaps: a fetched file being swapped into the place of a local one. The row
// is written before the swap and deleted after it: a row found later means a
// swap cut short, whose swapped-out file still sits at the part's name.
struct SwapRow {
    std::string part;        // the part file's name in the temporary area
    std::string target;      // where the fetched file went (relative path)
    std::int64_t ino = 0;    // the fetched file as it was before the swap:
    std::int64_t size = 0;   //   inode, bytes and
    std::int64_t mtime = 0;  //   modification time, ns since the epoch

    bool operator==(const SwapRow&) const = default;
};
[[nodiscard]] Result<std::vector<SwapRow>> swaps_all(StateDb& db);
// Writes the row, replacing one of the same part, and has it on the disk before
// it returns (a power cut after the swap must still find it).
[[nodiscard]] Result<void> swap_add(StateDb& db, const SwapRow& row);
// The same for several rows, written together with one flush.
[[nodiscard]] Result<void> swap_add(StateDb& db, std::span<const SwapRow> rows);
[[nodiscard]] Result<void> swap_delete(StateDb& db, std::string_view part);

// The folder names of the account's computers ("computers"), read through a
// connection of its own; any trouble gives an empty list. Opening creates the
// folder and an empty database when they are missing.
std::vector<std::string> computers_cached(const std::filesystem::path& state_dir);

}  // namespace dravik
