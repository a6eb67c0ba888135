#include "dravik/engine/state_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/thread_group.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"

namespace dravik {
namespace {

// The opening script. A new database gets all five tables; an existing one
// keeps what it holds and gains any table it lacks.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "             CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);\n"
    "             CREATE TABLE IF NOT EXISTS base(path TEXT PRIMARY KEY, id TEXT NOT NULL, sha TEXT NOT NULL, "
    "size INTEGER NOT NULL, lmtime INTEGER NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS remote(id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
    "size INTEGER NOT NULL, mtime REAL NOT NULL, sha TEXT);\n"
    "             CREATE TABLE IF NOT EXISTS dirs(path TEXT PRIMARY KEY);\n"
    "             CREATE TABLE IF NOT EXISTS swaps(part TEXT PRIMARY KEY, target TEXT NOT NULL, "
    "ino INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL);";

constexpr int kBusyTimeoutMs = 5000;

// Every statement this connection runs, prepared on first use and kept.
enum class Sql : std::size_t {
    MetaGet,
    MetaSet,
    MetaDelete,
    BaseGet,
    BaseUpsert,
    BaseAdoptRemote,
    BaseDelete,
    BaseMove,
    BaseCountBelow,
    BaseMoveBelow,
    BaseAny,
    BaseAll,
    BaseInPathOrder,
    RemoteDeleteOther,
    RemoteUpsert,
    RemoteById,
    RemoteByPath,
    RemoteHasPath,
    RemoteAll,
    RemoteInPathOrder,
    RemoteDeletePath,
    RemoteDeleteId,
    RemoteClear,
    RemoteInsertOrReplace,
    StagedCreate,
    StagedIndex,
    StagedClear,
    StagedInsert,
    StagedCopy,
    StagedCopyInPathOrder,
    StagedCount,
    RemoteCount,
    DirsAll,
    DirsAdd,
    DirsDelete,
    SwapsAll,
    SwapsAdd,
    SwapsDelete,
    SyncFull,
    SyncNormal,
    Begin,
    Commit,
    Rollback,
    UpsertSavepoint,
    UpsertRelease,
    UpsertRollbackTo,
    Count,
};

constexpr std::array<const char*, static_cast<std::size_t>(Sql::Count)> kSql = {
    "SELECT v FROM meta WHERE k=?",
    "INSERT INTO meta(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
    "DELETE FROM meta WHERE k=?",
    "SELECT path, id, sha, size, lmtime FROM base WHERE path=?",
    "INSERT INTO base(path, id, sha, size, lmtime) VALUES(?,?,?,?,?)\n"
    "             ON CONFLICT(path) DO UPDATE SET id=excluded.id, sha=excluded.sha, size=excluded.size, "
    "lmtime=excluded.lmtime",
    "INSERT INTO base(path, id, sha, size, lmtime) SELECT ?, id, ?, ?, ? FROM remote WHERE path=?\n"
    "             ON CONFLICT(path) DO UPDATE SET id=excluded.id, sha=excluded.sha, size=excluded.size, "
    "lmtime=excluded.lmtime",
    "DELETE FROM base WHERE path=?",
    "UPDATE OR REPLACE base SET path=? WHERE path=?",
    // The rows below a folder: the paths from "folder/" up to "folder0", the
    // character after "/". The rest of a path after the folder is cut as
    // bytes, not characters.
    "SELECT count(*) FROM base WHERE path>=? AND path<?",
    "UPDATE OR REPLACE base SET path=?1 || CAST(substr(CAST(path AS BLOB), ?2) AS TEXT) WHERE path>=?3 AND path<?4",
    "SELECT 1 FROM base LIMIT 1",
    "SELECT path, id, sha, size, lmtime FROM base",
    "SELECT path, id, sha, size, lmtime FROM base ORDER BY path",
    "DELETE FROM remote WHERE path=? AND id!=?",
    "INSERT INTO remote(id, path, size, mtime, sha) VALUES(?,?,?,?,?)\n"
    "             ON CONFLICT(id) DO UPDATE SET path=excluded.path, size=excluded.size, mtime=excluded.mtime, "
    "sha=excluded.sha",
    "SELECT id, path, size, mtime, sha FROM remote WHERE id=?",
    "SELECT id, path, size, mtime, sha FROM remote WHERE path=?",
    "SELECT 1 FROM remote WHERE path=?",
    "SELECT id, path, size, mtime, sha FROM remote",
    "SELECT id, path, size, mtime, sha FROM remote ORDER BY path",
    "DELETE FROM remote WHERE path=?",
    "DELETE FROM remote WHERE id=?",
    "DELETE FROM remote",
    "INSERT OR REPLACE INTO remote(id, path, size, mtime, sha) VALUES(?,?,?,?,?)",
    // A listing on its way in: a table of this connection only, kept in a
    // temporary file rather than in memory, gone when the connection closes.
    "CREATE TEMP TABLE IF NOT EXISTS remote_staged(id TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, "
    "mtime REAL NOT NULL, sha TEXT)",
    // Its rows by path, kept up while the pages come in: the copy into the
    // mirror in path order then reads them in that order instead of sorting
    // them all once the listing is whole.
    "CREATE INDEX IF NOT EXISTS temp.remote_staged_path ON remote_staged(path)",
    "DELETE FROM temp.remote_staged",
    "INSERT INTO temp.remote_staged(id, path, size, mtime, sha) VALUES(?,?,?,?,?)",
    // The listing's rows into the mirror in the order they came, each replacing
    // what it clashes with, as one statement: no row passes through the program.
    "INSERT OR REPLACE INTO remote(id, path, size, mtime, sha) "
    "SELECT id, path, size, mtime, sha FROM temp.remote_staged ORDER BY rowid",
    // The same rows in path order (the order planning reads the table in),
    // through the index of the staged paths.
    "INSERT OR REPLACE INTO remote(id, path, size, mtime, sha) "
    "SELECT id, path, size, mtime, sha FROM temp.remote_staged ORDER BY path, rowid",
    "SELECT count(*) FROM temp.remote_staged",
    "SELECT count(*) FROM remote",
    "SELECT path FROM dirs",
    "INSERT OR IGNORE INTO dirs(path) VALUES(?)",
    "DELETE FROM dirs WHERE path=?",
    "SELECT part, target, ino, size, mtime FROM swaps",
    "INSERT OR REPLACE INTO swaps(part, target, ino, size, mtime) VALUES(?,?,?,?,?)",
    "DELETE FROM swaps WHERE part=?",
    "PRAGMA synchronous=FULL",
    "PRAGMA synchronous=NORMAL",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT remote_upsert",
    "RELEASE remote_upsert",
    "ROLLBACK TO remote_upsert",
};

// A commit that leaves the write-ahead log this many pages long has the log
// copied into the database file (SQLite's own threshold). Past the larger
// bound the committing connection copies it itself, as SQLite would, so that
// the log stays bounded however far the copying thread falls behind.
constexpr int kCheckpointFrames = 1000;
constexpr int kMostLogFrames = 16 * kCheckpointFrames;

// Copies the write-ahead log into the database file on a thread of its own,
// through a connection of its own, while the connection that committed goes
// on: SQLite's own copy runs inside the commit that fills the log, and a
// large transaction (a listing into the mirror, many files adopted) waits for
// it. The thread starts when first asked; without a thread or a connection to
// spare, `ask` is false and the commit copies the log itself.
class Checkpointer {
public:
    explicit Checkpointer(std::filesystem::path file) : file_(std::move(file)) {}
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    ~Checkpointer() { stop(); }

    // Asks for a copy of the log as it is now: true when the thread will make it.
    bool ask() {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Idle) {
                state_ =
                    threads_.start([this](const std::stop_token& stop) { run(stop); }) ? State::Running : State::Unable;
            }
            if (state_ != State::Running) return false;
            asked_ = true;
        }
        wake_.notify_one();
        return true;
    }

    // Ends the thread, which closes its connection first; later commits copy
    // the log themselves.
    void stop() {
        threads_.request_stop();
        threads_.join();
        std::lock_guard lock(mutex_);
        state_ = State::Unable;
    }

private:
    enum class State { Idle, Running, Unable };

    void run(const std::stop_token& stop) {
        sqlite3* db = nullptr;
        // A first read finds the database in write-ahead mode; until then the
        // connection has no log to copy.
        if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            std::lock_guard lock(mutex_);
            state_ = State::Unable;
            return;
        }
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [this] { return asked_; })) break;
                asked_ = false;
            }
            // A copy that cannot go ahead now (another one under way) is
            // made at a later commit's asking.
            (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close(db);
    }

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    State state_ = State::Idle;
    bool asked_ = false;
    ThreadGroup threads_;  // last: stopped and joined before the rest goes
};

// After each commit in write-ahead mode, in place of SQLite's own automatic copy.
int on_commit(void* context, sqlite3* db, const char* name, int frames) {
    if (frames < kCheckpointFrames) return SQLITE_OK;
    auto& checkpointer = *static_cast<Checkpointer*>(context);
    if (frames >= kMostLogFrames || !checkpointer.ask())
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

SyncError db_error(sqlite3* db, int code) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return SyncError::db(code, text != nullptr ? text : "unknown database error");
}

}  // namespace

struct StateDb::Impl {
    sqlite3* db = nullptr;
    std::filesystem::path file;
    std::optional<Checkpointer> checkpointer;  // copies the log beside this connection
    std::array<sqlite3_stmt*, static_cast<std::size_t>(Sql::Count)> statements{};
    sqlite3_stmt* adopted_at_once = nullptr;  // its text is made, not written out above
    // The mirror's paths written since `watch_remote_changes`; none while
    // nothing is watched. `remote_whole` once the noted paths no longer tell.
    std::optional<std::vector<std::string>> remote_changes;
    bool remote_whole = false;

    // At most this many paths are noted; beyond, only that the mirror changed.
    static constexpr std::size_t kMostNoted = 65536;
    void note_remote(std::string_view path) {
        if (!remote_changes || remote_whole) return;
        if (remote_changes->size() >= kMostNoted) return note_remote_whole();
        remote_changes->emplace_back(path);
    }
    void note_remote_whole() {
        if (!remote_changes) return;
        remote_whole = true;
        remote_changes->clear();
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { close(); }

    void close() {
        // Its connection goes before this one, which may be the last.
        checkpointer.reset();
        for (sqlite3_stmt*& statement : statements) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        sqlite3_finalize(adopted_at_once);
        adopted_at_once = nullptr;
        sqlite3_close_v2(db);
        db = nullptr;
    }

    Result<sqlite3_stmt*> prepared(Sql which) {
        return prepared(statements[static_cast<std::size_t>(which)], kSql[static_cast<std::size_t>(which)]);
    }
    Result<sqlite3_stmt*> prepared(sqlite3_stmt*& slot, const char* text) {
        if (db == nullptr) return fail(SyncError::db(SQLITE_MISUSE, "the state database is closed"));
        if (slot == nullptr) {
            const int rc = sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
            if (rc != SQLITE_OK) {
                auto error = db_error(db, rc);
                sqlite3_finalize(slot);
                slot = nullptr;
                return fail(std::move(error));
            }
        }
        return slot;
    }
};

struct StateDbAccess {
    static StateDb::Impl& impl(StateDb& db) { return db.impl(); }
};

namespace {

StateDb::Impl& impl_of(StateDb& db) { return StateDbAccess::impl(db); }

// One use of a cached statement: binds, steps, reads columns, and leaves the
// statement reset with its bindings cleared when it goes out of scope.
class Use {
public:
    Use(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    // Text is bound without copying: the caller's value outlives the use.
    Result<void> bind(int index, std::string_view text) {
        // An empty view may have no data pointer, which SQLite would bind as NULL.
        const char* data = text.data() != nullptr ? text.data() : "";
        return check(sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    Result<void> bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(statement_, index, value)); }
    Result<void> bind(int index, double value) { return check(sqlite3_bind_double(statement_, index, value)); }
    Result<void> bind(int index, const std::optional<std::string>& text) {
        if (text) return bind(index, std::string_view(*text));
        return check(sqlite3_bind_null(statement_, index));
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(db_error(db_, rc));
    }
    // Runs a statement that returns no rows of interest.
    Result<void> run() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
        return fail(db_error(db_, rc));
    }

    // The column's text where SQLite holds it: valid until the next step or reset.
    Result<std::string_view> text_view(int column) {
        if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return fail(type_error(column, "TEXT"));
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        const std::string_view value = data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : "";
        if (!utf8_valid(value)) {
            return fail(SyncError::db(SQLITE_MISMATCH, std::string("the column ") + column_name(column) +
                                                           " holds text that is not valid UTF-8"));
        }
        return value;
    }
    Result<std::optional<std::string_view>> optional_text_view(int column) {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string_view>{};
        auto value = text_view(column);
        if (!value) return fail(std::move(value.error()));
        return std::optional<std::string_view>(*value);
    }
    Result<std::string> text(int column) {
        auto value = text_view(column);
        if (!value) return fail(std::move(value.error()));
        return std::string(*value);
    }
    Result<std::optional<std::string>> optional_text(int column) {
        auto value = optional_text_view(column);
        if (!value) return fail(std::move(value.error()));
        if (!*value) return std::optional<std::string>{};
        return std::optional<std::string>(std::string(**value));
    }
    bool null(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    Result<std::int64_t> integer(int column) {
        if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return fail(type_error(column, "INTEGER"));
        return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
    }
    // A REAL, or an INTEGER taken as that many seconds.
    Result<double> real(int column) {
        const int type = sqlite3_column_type(statement_, column);
        if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, column);
        if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(statement_, column));
        return fail(type_error(column, "REAL"));
    }

private:
    Result<void> check(int rc) {
        if (rc == SQLITE_OK) return {};
        return fail(db_error(db_, rc));
    }
    const char* column_name(int column) {
        const char* name = sqlite3_column_name(statement_, column);
        return name != nullptr ? name : "?";
    }
    SyncError type_error(int column, const char* wanted) {
        static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
        const int type = sqlite3_column_type(statement_, column);
        const char* held = type >= 1 && type <= 5 ? kTypes[type] : "unknown";
        return SyncError::db(SQLITE_MISMATCH, std::string("the column ") + column_name(column) + " holds a " + held +
                                                  " value where " + wanted + " belongs");
    }

    sqlite3* db_;
    sqlite3_stmt* statement_;
};

// Binds each argument to the next parameter after the `before` first ones, in order.
template <class... Args>
Result<void> bind_after(Use& use, int before, const Args&... args) {
    int index = before;
    Result<void> outcome;
    ((outcome = outcome ? use.bind(++index, args) : outcome), ...);
    return outcome;
}

// Binds each argument to the next parameter, in order.
template <class... Args>
Result<void> bind_all(Use& use, const Args&... args) {
    return bind_after(use, 0, args...);
}

// Runs a statement that returns nothing, with its parameters.
template <class... Args>
Result<void> execute(StateDb& db, Sql which, const Args&... args) {
    auto statement = impl_of(db).prepared(which);
    if (!statement) return fail(std::move(statement.error()));
    Use use(impl_of(db).db, *statement);
    if (auto bound = bind_all(use, args...); !bound) return bound;
    return use.run();
}

// A row of `base` whose columns start at 0, as views of them.
Result<BaseRowView> read_base_view(Use& use) {
    auto path = use.text_view(0);
    if (!path) return fail(std::move(path.error()));
    auto id = use.text_view(1);
    if (!id) return fail(std::move(id.error()));
    auto sha = use.text_view(2);
    if (!sha) return fail(std::move(sha.error()));
    auto size = use.integer(3);
    if (!size) return fail(std::move(size.error()));
    auto lmtime = use.integer(4);
    if (!lmtime) return fail(std::move(lmtime.error()));
    return BaseRowView{*path, *id, *sha, *size, *lmtime};
}

Result<BaseRow> read_base(Use& use) {
    auto view = read_base_view(use);
    if (!view) return fail(std::move(view.error()));
    return view->row();
}

// A row of `remote` whose columns start at `at`, as views of them.
Result<RemoteRowView> read_remote_view_at(Use& use, int at) {
    auto id = use.text_view(at);
    if (!id) return fail(std::move(id.error()));
    auto path = use.text_view(at + 1);
    if (!path) return fail(std::move(path.error()));
    auto size = use.integer(at + 2);
    if (!size) return fail(std::move(size.error()));
    auto mtime = use.real(at + 3);
    if (!mtime) return fail(std::move(mtime.error()));
    auto sha = use.optional_text_view(at + 4);
    if (!sha) return fail(std::move(sha.error()));
    return RemoteRowView{*id, *path, *size, *mtime, *sha};
}

Result<RemoteRow> read_remote(Use& use) {
    auto view = read_remote_view_at(use, 0);
    if (!view) return fail(std::move(view.error()));
    return view->row();
}

// Runs a query with its parameters and reads every row with `read`.
template <class Row, class Reader, class... Args>
Result<std::vector<Row>> query_rows(StateDb& db, Sql which, Reader read, const Args&... args) {
    auto statement = impl_of(db).prepared(which);
    if (!statement) return fail(std::move(statement.error()));
    Use use(impl_of(db).db, *statement);
    if (auto bound = bind_all(use, args...); !bound) return fail(std::move(bound.error()));
    std::vector<Row> rows;
    for (;;) {
        auto more = use.step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return rows;
        auto row = read(use);
        if (!row) return fail(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
}

// Runs a query without parameters and hands the statement to `visit` at each
// row (`visit` returns Result<void>; its first error ends the query).
template <class Visit>
Result<void> each_step(StateDb& db, Sql which, Visit visit) {
    auto statement = impl_of(db).prepared(which);
    if (!statement) return fail(std::move(statement.error()));
    Use use(impl_of(db).db, *statement);
    for (;;) {
        auto more = use.step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto done = visit(use); !done) return fail(std::move(done.error()));
    }
}

// Runs a query without parameters and hands each row to `take` as it is read,
// so no list of every row is built on the way.
template <class Row, class Reader>
Result<void> each_row(StateDb& db, Sql which, Reader read, const std::function<void(Row&)>& take) {
    return each_step(db, which, [&](Use& use) -> Result<void> {
        auto row = read(use);
        if (!row) return fail(std::move(row.error()));
        take(*row);
        return {};
    });
}

// The first row of a query, or none; "no row" is not an error.
template <class Row, class Reader, class... Args>
Result<std::optional<Row>> query_first(StateDb& db, Sql which, Reader read, const Args&... args) {
    auto statement = impl_of(db).prepared(which);
    if (!statement) return fail(std::move(statement.error()));
    Use use(impl_of(db).db, *statement);
    if (auto bound = bind_all(use, args...); !bound) return fail(std::move(bound.error()));
    auto found = use.step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<Row>{};
    auto row = read(use);
    if (!row) return fail(std::move(row.error()));
    return std::optional<Row>(std::move(*row));
}

}  // namespace

StateDb::StateDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StateDb::StateDb(StateDb&&) noexcept = default;
StateDb& StateDb::operator=(StateDb&&) noexcept = default;
StateDb::~StateDb() = default;
const std::filesystem::path& StateDb::file() const { return impl_->file; }
void StateDb::close() { impl_->close(); }
bool StateDb::is_open() const { return impl_ && impl_->db != nullptr; }

bool is_damage(const SyncError& error) {
    if (!error.is(ErrorKind::Db)) return false;
    const int primary = error.db_code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Result<StateDb> open_state_db(const std::filesystem::path& state_dir) {
    if (!state_dir.empty()) {
        if (auto made = make_private_folder(state_dir); !made) return fail(std::move(made.error()));
    }
    auto impl = std::make_unique<StateDb::Impl>();
    impl->file = state_dir / "state.db";
    // No URI names: the file is always a plain path, whatever the folder is called.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(impl->file.c_str(), &impl->db, flags, nullptr);
    if (rc != SQLITE_OK) return fail(db_error(impl->db, rc));  // Impl closes the handle
    sqlite3_extended_result_codes(impl->db, 1);
    rc = sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) return fail(db_error(impl->db, rc));
    rc = sqlite3_exec(impl->db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db_error(impl->db, rc));
    sqlite3_wal_hook(impl->db, on_commit, &impl->checkpointer.emplace(impl->file));
    return StateDb(std::move(impl));
}

// Transactions

Result<Transaction> Transaction::begin(StateDb& db) {
    if (auto begun = execute(db, Sql::Begin); !begun) return fail(std::move(begun.error()));
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    if (db_ == nullptr || !db_->is_open()) return;
    // SQLite may already have rolled back on its own (a full disk, for one).
    if (sqlite3_get_autocommit(impl_of(*db_).db) == 0) (void)execute(*db_, Sql::Rollback);
}

Result<void> Transaction::commit() {
    if (db_ == nullptr) return fail(SyncError::db(SQLITE_MISUSE, "the transaction is already finished"));
    if (auto committed = execute(*db_, Sql::Commit); !committed) return committed;
    db_ = nullptr;
    return {};
}

// meta

Result<std::optional<std::string>> meta_get(StateDb& db, std::string_view key) {
    return query_first<std::string>(db, Sql::MetaGet, [](Use& use) { return use.text(0); }, key);
}

Result<void> meta_set(StateDb& db, std::string_view key, std::optional<std::string_view> value) {
    if (value) return execute(db, Sql::MetaSet, key, *value);
    return execute(db, Sql::MetaDelete, key);
}

std::optional<std::int64_t> parse_cursor(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars reads the sign itself, so hand it the "-" but never a "+".
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

namespace {

// The keys of the named values; nothing outside this file spells them.
constexpr std::string_view kAnswerKey = "answer";
constexpr std::string_view kCursorKey = "cursor";
constexpr std::string_view kComputersKey = "computers";
constexpr std::string_view kStartedKey = "started";
constexpr std::string_view kFolderKey = "folder";

}  // namespace

Result<std::optional<std::string>> get_answer(StateDb& db) { return meta_get(db, kAnswerKey); }

Result<void> set_answer(StateDb& db, std::optional<std::string_view> answer) {
    return meta_set(db, kAnswerKey, answer);
}

Result<bool> get_started(StateDb& db) {
    auto stored = meta_get(db, kStartedKey);
    if (!stored) return fail(std::move(stored.error()));
    return stored->has_value();
}

Result<void> set_started(StateDb& db) { return meta_set(db, kStartedKey, "1"); }

Result<std::optional<std::string>> get_folder_identity(StateDb& db) { return meta_get(db, kFolderKey); }

Result<void> set_folder_identity(StateDb& db, std::string_view identity) { return meta_set(db, kFolderKey, identity); }

Result<void> set_computers_json(StateDb& db, std::string_view list) { return meta_set(db, kComputersKey, list); }

Result<void> clear_cursor(StateDb& db) { return meta_set(db, kCursorKey, std::nullopt); }

Result<std::optional<std::int64_t>> get_cursor(StateDb& db) {
    auto stored = meta_get(db, kCursorKey);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::optional<std::int64_t>{};
    return parse_cursor(**stored);
}

Result<void> set_cursor(StateDb& db, std::int64_t cursor) {
    const std::string text = std::to_string(cursor);
    return meta_set(db, kCursorKey, text);
}

// base

Result<std::optional<BaseRow>> base_get(StateDb& db, std::string_view path) {
    return query_first<BaseRow>(db, Sql::BaseGet, read_base, path);
}

Result<void> base_upsert(StateDb& db, const BaseRow& row) {
    return execute(db, Sql::BaseUpsert, std::string_view(row.path), std::string_view(row.id), std::string_view(row.sha),
                   row.size, row.lmtime);
}

Result<bool> base_adopt_remote(StateDb& db, std::string_view path, std::string_view service_path, std::string_view sha,
                               std::int64_t size, std::int64_t lmtime) {
    if (auto written = execute(db, Sql::BaseAdoptRemote, path, sha, size, lmtime, service_path); !written)
        return fail(std::move(written.error()));
    return sqlite3_changes64(impl_of(db).db) > 0;
}

Result<std::int64_t> base_adopt_remote_at_once(StateDb& db, std::span<const AdoptedRow> rows) {
    if (rows.size() != kAdoptedAtOnce)
        return fail(
            SyncError::db(SQLITE_MISUSE, "rows adopted at once come " + std::to_string(kAdoptedAtOnce) + " at a time"));
    // The statement of `base_adopt_remote` over a list of values. The WHERE
    // tells SQLite's parser that the ON after it begins the upsert.
    static const std::string text = [] {
        std::string made =
            "INSERT INTO base(path, id, sha, size, lmtime) "
            "SELECT v.column1, r.id, v.column2, v.column3, v.column4 FROM (VALUES ";
        for (std::size_t i = 0; i < kAdoptedAtOnce; ++i) made += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
        made +=
            ") AS v JOIN remote AS r ON r.path=v.column5 WHERE true\n"
            "             ON CONFLICT(path) DO UPDATE SET id=excluded.id, sha=excluded.sha, size=excluded.size, "
            "lmtime=excluded.lmtime";
        return made;
    }();
    auto statement = impl_of(db).prepared(impl_of(db).adopted_at_once, text.c_str());
    if (!statement) return fail(std::move(statement.error()));
    Use use(impl_of(db).db, *statement);
    int before = 0;
    for (const AdoptedRow& row : rows) {
        if (auto bound = bind_after(use, before, row.path, row.sha, row.size, row.lmtime, row.service_path); !bound)
            return fail(std::move(bound.error()));
        before += 5;
    }
    if (auto ran = use.run(); !ran) return fail(std::move(ran.error()));
    return static_cast<std::int64_t>(sqlite3_changes64(impl_of(db).db));
}

Result<void> base_delete(StateDb& db, std::string_view path) { return execute(db, Sql::BaseDelete, path); }

Result<void> base_move(StateDb& db, std::string_view from, std::string_view to) {
    return execute(db, Sql::BaseMove, to, from);
}

Result<bool> base_move_folder(StateDb& db, std::string_view from, std::string_view to, std::int64_t rows) {
    const std::string low = std::string(from) + '/';
    const std::string high = std::string(from) + '0';
    auto below = query_first<std::int64_t>(
        db, Sql::BaseCountBelow, [](Use& use) { return use.integer(0); }, std::string_view(low),
        std::string_view(high));
    if (!below) return fail(std::move(below.error()));
    if (!*below || **below != rows) return false;
    const std::string new_low = std::string(to) + '/';
    const auto cut = static_cast<std::int64_t>(low.size()) + 1;
    if (auto moved = execute(db, Sql::BaseMoveBelow, std::string_view(new_low), cut, std::string_view(low),
                             std::string_view(high));
        !moved)
        return fail(std::move(moved.error()));
    return true;
}

Result<bool> base_empty(StateDb& db) {
    auto any = query_first<std::int64_t>(db, Sql::BaseAny, [](Use& use) { return use.integer(0); });
    if (!any) return fail(std::move(any.error()));
    return !*any;
}

Result<std::vector<BaseRow>> base_all(StateDb& db) { return query_rows<BaseRow>(db, Sql::BaseAll, read_base); }

Result<void> base_each(StateDb& db, const std::function<void(BaseRow&)>& take) {
    return each_row<BaseRow>(db, Sql::BaseAll, read_base, take);
}

Result<void> base_and_remote_each(StateDb& db,
                                  const std::function<void(const BaseRowView*, const RemoteRowView*)>& take) {
    // Both tables are read in path order, side by side, and met like two
    // sorted lists: no row is looked up by its path in the other table.
    auto base_statement = impl_of(db).prepared(Sql::BaseInPathOrder);
    if (!base_statement) return fail(std::move(base_statement.error()));
    auto remote_statement = impl_of(db).prepared(Sql::RemoteInPathOrder);
    if (!remote_statement) return fail(std::move(remote_statement.error()));
    Use base_use(impl_of(db).db, *base_statement);
    Use remote_use(impl_of(db).db, *remote_statement);
    auto base_more = base_use.step();
    if (!base_more) return fail(std::move(base_more.error()));
    auto remote_more = remote_use.step();
    if (!remote_more) return fail(std::move(remote_more.error()));
    std::optional<BaseRowView> base;
    std::optional<RemoteRowView> remote;
    for (;;) {
        if (*base_more && !base) {
            auto row = read_base_view(base_use);
            if (!row) return fail(std::move(row.error()));
            base = *row;
        }
        if (*remote_more && !remote) {
            auto row = read_remote_view_at(remote_use, 0);
            if (!row) return fail(std::move(row.error()));
            remote = *row;
        }
        if (!base && !remote) return {};
        const int order = !base ? 1 : !remote ? -1 : base->path.compare(remote->path);
        take(order <= 0 ? &*base : nullptr, order >= 0 ? &*remote : nullptr);
        if (order <= 0) {
            base.reset();
            base_more = base_use.step();
            if (!base_more) return fail(std::move(base_more.error()));
        }
        if (order >= 0) {
            remote.reset();
            remote_more = remote_use.step();
            if (!remote_more) return fail(std::move(remote_more.error()));
        }
    }
}

// remote

namespace {

// While the mirror's changes are watched: the path where the row of `id` is
// now, which a write by id moves or removes.
Result<void> note_path_of_id(StateDb& db, std::string_view id) {
    if (!impl_of(db).remote_changes || impl_of(db).remote_whole) return {};
    auto held = remote_by_id(db, id);
    if (!held) return fail(std::move(held.error()));
    if (*held) impl_of(db).note_remote((*held)->path);
    return {};
}

}  // namespace

Result<void> remote_upsert(StateDb& db, const RemoteRow& row) {
    // The two statements share a savepoint, so a failed insert also undoes the
    // delete: the mirror never loses a path's row to a half-done update.
    if (!db.is_open()) return fail(SyncError::db(SQLITE_MISUSE, "the state database is closed"));
    if (auto noted = note_path_of_id(db, row.id); !noted) return noted;
    impl_of(db).note_remote(row.path);
    const bool outermost = sqlite3_get_autocommit(impl_of(db).db) != 0;
    if (auto begun = execute(db, Sql::UpsertSavepoint); !begun) return begun;
    auto outcome = execute(db, Sql::RemoteDeleteOther, std::string_view(row.path), std::string_view(row.id));
    if (outcome) {
        outcome = execute(db, Sql::RemoteUpsert, std::string_view(row.id), std::string_view(row.path), row.size,
                          row.mtime, row.sha);
    }
    if (outcome) outcome = execute(db, Sql::UpsertRelease);
    if (!outcome) {
        if (outermost) {
            if (sqlite3_get_autocommit(impl_of(db).db) == 0) (void)execute(db, Sql::Rollback);
        } else {
            (void)execute(db, Sql::UpsertRollbackTo);
            (void)execute(db, Sql::UpsertRelease);
        }
    }
    return outcome;
}

Result<void> remote_put(StateDb& db, const RemoteRow& row) {
    if (auto noted = note_path_of_id(db, row.id); !noted) return noted;
    impl_of(db).note_remote(row.path);
    return execute(db, Sql::RemoteInsertOrReplace, std::string_view(row.id), std::string_view(row.path), row.size,
                   row.mtime, row.sha);
}

Result<std::optional<RemoteRow>> remote_by_id(StateDb& db, std::string_view id) {
    return query_first<RemoteRow>(db, Sql::RemoteById, read_remote, id);
}

void watch_remote_changes(StateDb& db) {
    impl_of(db).remote_changes.emplace();
    impl_of(db).remote_whole = false;
}

std::optional<std::vector<std::string>> take_remote_changes(StateDb& db) {
    StateDb::Impl& impl = impl_of(db);
    auto changes = std::exchange(impl.remote_changes, std::nullopt);
    if (std::exchange(impl.remote_whole, false)) return std::nullopt;
    return changes;
}

Result<std::optional<RemoteRow>> remote_by_path(StateDb& db, std::string_view path) {
    return query_first<RemoteRow>(db, Sql::RemoteByPath, read_remote, path);
}

Result<std::vector<std::string>> remote_paths_held(StateDb& db, std::span<const std::string> paths) {
    // One read of the database for them all: a statement outside a
    // transaction would take and give back the database's read lock per path.
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    std::vector<std::string> held;
    for (const std::string& path : paths) {
        auto found = query_first<bool>(
            db, Sql::RemoteHasPath, [](Use&) -> Result<bool> { return true; }, std::string_view(path));
        if (!found) return fail(std::move(found.error()));
        if (*found) held.push_back(path);
    }
    if (auto ended = transaction->commit(); !ended) return fail(std::move(ended.error()));
    return held;
}

Result<std::vector<RemoteRow>> remote_all(StateDb& db) {
    return query_rows<RemoteRow>(db, Sql::RemoteAll, read_remote);
}

Result<void> remote_each(StateDb& db, const std::function<void(RemoteRow&)>& take) {
    return each_row<RemoteRow>(db, Sql::RemoteAll, read_remote, take);
}

Result<void> remote_delete_path(StateDb& db, std::string_view path) {
    impl_of(db).note_remote(path);
    return execute(db, Sql::RemoteDeletePath, path);
}

Result<void> remote_delete_id(StateDb& db, std::string_view id) {
    if (auto noted = note_path_of_id(db, id); !noted) return noted;
    return execute(db, Sql::RemoteDeleteId, id);
}

Result<void> remote_refill(StateDb& db, std::span<const RemoteRow> rows) {
    impl_of(db).note_remote_whole();
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    if (auto cleared = execute(db, Sql::RemoteClear); !cleared) return cleared;
    for (const RemoteRow& row : rows) {
        auto stored = execute(db, Sql::RemoteInsertOrReplace, std::string_view(row.id), std::string_view(row.path),
                              row.size, row.mtime, row.sha);
        if (!stored) return stored;
    }
    return transaction->commit();
}

Result<void> remote_stage_clear(StateDb& db) {
    if (auto created = execute(db, Sql::StagedCreate); !created) return created;
    if (auto indexed = execute(db, Sql::StagedIndex); !indexed) return indexed;
    return execute(db, Sql::StagedClear);
}

Result<void> remote_stage_add(StateDb& db, std::span<const RemoteRow> rows) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const RemoteRow& row : rows) {
        auto staged = execute(db, Sql::StagedInsert, std::string_view(row.id), std::string_view(row.path), row.size,
                              row.mtime, row.sha);
        if (!staged) return staged;
    }
    return transaction->commit();
}

Result<void> remote_refill_staged(StateDb& db) {
    impl_of(db).note_remote_whole();
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    // The rows go in in path order, so that the table's own order is the
    // order planning reads it in. That is the listing's outcome as long as no
    // row replaced another (no id or path listed twice); otherwise the rows go
    // in again in listing order, so that the later of two rows wins.
    const auto count = [&](Sql sql) {
        return query_first<std::int64_t>(db, sql, [](Use& use) { return use.integer(0); });
    };
    const auto copy = [&](Sql order) -> Result<void> {
        if (auto cleared = execute(db, Sql::RemoteClear); !cleared) return cleared;
        return execute(db, order);
    };
    if (auto copied = copy(Sql::StagedCopyInPathOrder); !copied) return copied;
    auto staged = count(Sql::StagedCount);
    if (!staged) return fail(std::move(staged.error()));
    auto held = count(Sql::RemoteCount);
    if (!held) return fail(std::move(held.error()));
    if (held->value_or(0) != staged->value_or(0)) {
        if (auto copied = copy(Sql::StagedCopy); !copied) return copied;
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    // The copy in the mirror is the one that counts; a failure here only leaves
    // rows that the next listing clears.
    (void)execute(db, Sql::StagedClear);
    return {};
}

// dirs

Result<std::set<std::string>> dirs_all(StateDb& db) {
    auto rows = query_rows<std::string>(db, Sql::DirsAll, [](Use& use) { return use.text(0); });
    if (!rows) return fail(std::move(rows.error()));
    return std::set<std::string>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

Result<void> dirs_add(StateDb& db, std::string_view path) { return execute(db, Sql::DirsAdd, path); }

Result<void> dirs_delete(StateDb& db, std::string_view path) { return execute(db, Sql::DirsDelete, path); }

// swaps

Result<std::vector<SwapRow>> swaps_all(StateDb& db) {
    return query_rows<SwapRow>(db, Sql::SwapsAll, [](Use& use) -> Result<SwapRow> {
        auto part = use.text(0);
        if (!part) return fail(std::move(part.error()));
        auto target = use.text(1);
        if (!target) return fail(std::move(target.error()));
        auto ino = use.integer(2);
        if (!ino) return fail(std::move(ino.error()));
        auto size = use.integer(3);
        if (!size) return fail(std::move(size.error()));
        auto mtime = use.integer(4);
        if (!mtime) return fail(std::move(mtime.error()));
        return SwapRow{std::move(*part), std::move(*target), *ino, *size, *mtime};
    });
}

Result<void> swap_add(StateDb& db, const SwapRow& row) { return swap_add(db, std::span<const SwapRow>(&row, 1)); }

Result<void> swap_add(StateDb& db, std::span<const SwapRow> rows) {
    if (rows.empty()) return {};
    // Other commits may wait for the next checkpoint to reach the disk; these
    // must be there before the swaps are, so their log is flushed at once.
    if (auto full = execute(db, Sql::SyncFull); !full) return full;
    const auto added = [&]() -> Result<void> {
        auto transaction = Transaction::begin(db);
        if (!transaction) return fail(std::move(transaction.error()));
        for (const SwapRow& row : rows) {
            if (auto one = execute(db, Sql::SwapsAdd, std::string_view(row.part), std::string_view(row.target), row.ino,
                                   row.size, row.mtime);
                !one)
                return one;
        }
        return transaction->commit();
    }();
    auto normal = execute(db, Sql::SyncNormal);
    if (!added) return added;
    return normal;
}

Result<void> swap_delete(StateDb& db, std::string_view part) { return execute(db, Sql::SwapsDelete, part); }

// computers

std::vector<std::string> computers_cached(const std::filesystem::path& state_dir) {
    auto db = open_state_db(state_dir);
    if (!db) return {};
    auto stored = meta_get(*db, kComputersKey);
    if (!stored || !*stored) return {};
    const auto parsed = nlohmann::json::parse(**stored, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {};
    std::vector<std::string> names;
    names.reserve(parsed.size());
    for (const auto& element : parsed) {
        if (!element.is_string()) return {};
        names.push_back(element.get<std::string>());
    }
    return names;
}

}  // namespace dravik
