#include "engine/mirror.hpp"

#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/bounded_queue.hpp"
#include "base/thread_group.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/service.hpp"
#include "engine/placing.hpp"

namespace dravik {
namespace {

using nlohmann::json;

constexpr const char* kListLimit = "5000";
// How many refused entries are kept to tell about, and how much of each path is shown.
constexpr std::size_t kMostRefused = 1000;
constexpr std::size_t kShownPathBytes = 300;

// A refused path as the person sees it: valid text, cut short on a character boundary.
std::string shown_path(std::string_view path) {
    if (path.size() <= kShownPathBytes) return utf8_lossy(path);
    std::size_t cut = kShownPathBytes;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return utf8_lossy(path.substr(0, cut)) + "\u2026";
}

// Keeps an entry aside (within a bound) to be told about with the problem.
void set_aside(const std::string& id, std::string_view path, std::string problem, RefusedEntries& refused) {
    if (refused.size() < kMostRefused || refused.contains(id))
        refused.insert_or_assign(id, std::make_pair(shown_path(path), std::move(problem)));
}

// A path this folder's mirror may hold; when it may not, the entry is kept
// aside to be told about, and false.
bool admitted(const std::string& id, std::string_view path, RefusedEntries& refused) {
    auto problem = service_path_problem(path);
    if (!problem) {
        refused.erase(id);
        return true;
    }
    set_aside(id, path, std::move(*problem), refused);
    return false;
}

std::int64_t clamp_size(std::uint64_t size) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(size > largest ? largest : size);
}

// A place in a listing ("after"), as its hash: the places asked for are kept
// without holding every text a service might send.
std::string place_key(std::string_view next) {
    Sha256 hash;
    hash.update(next.data(), next.size());
    return hash.finish().value_or(std::string(next));
}

// One page of the full listing, its rows already translated and filtered.
struct ListPage {
    std::optional<std::int64_t> cursor;
    std::optional<std::string> next;
};

// An entry of the listing into `rows`, with its local path, unless it lies
// outside this pair's place or has a path this mirror may not hold.
void take_entry(RemoteRow&& row, bool unreadable, const std::string& prefix, std::vector<RemoteRow>& rows,
                RefusedEntries& refused) {
    auto local = local_path_of(prefix, row.path);
    if (!local) return;  // outside this pair's place
    if (!admitted(row.id, *local, refused)) return;
    if (unreadable) {
        // Known to be there, but not what it holds: without a hash the
        // path is left alone on both sides until the service says.
        row.size = 0;
        row.mtime = 0;
        row.sha.reset();
        set_aside(row.id, *local, notice_text(Notice::UnreadableEntry), refused);
    }
    row.path = std::move(*local);
    rows.push_back(std::move(row));
}

Result<ListPage> read_list_page(const json& body, const std::string& prefix, std::vector<RemoteRow>& rows,
                                RefusedEntries& refused) {
    const json& files = json_member(body, "files");
    if (!files.is_array()) return fail(unreadable_answer_error());
    for (const json& entry : files) {
        auto row = remote_row_from_json(entry);
        if (!row) return fail(unreadable_answer_error());
        take_entry(std::move(*row), has_unreadable_member(entry), prefix, rows, refused);
    }
    ListPage page;
    page.cursor = value_as_int64(json_member(body, "cursor"));
    page.next = value_as_string(json_member(body, "next"));
    return page;
}

// A page as the service sent it: read straight into rows when it has the
// plain shape, which every page of the service has; otherwise read as a JSON
// value, which tells what is wrong with it.
Result<ListPage> read_list_page_text(std::string_view text, const std::string& prefix, std::vector<RemoteRow>& rows,
                                     RefusedEntries& refused) {
    if (auto plain = read_listing_page(text)) {
        for (RemoteRow& row : plain->rows) take_entry(std::move(row), false, prefix, rows, refused);
        return ListPage{plain->cursor, std::move(plain->next)};
    }
    auto body = answer_object(text);
    if (!body) return fail(std::move(body.error()));
    return read_list_page(*body, prefix, rows, refused);
}

// Stages a page of a listing in the state database on a thread of its own
// while the caller asks for the next page, one page at a time: once the next
// page is there, `settle` waits for the staging to end, so that memory holds
// no more pages than without the thread. The database and the page are that
// thread's alone from `put` until `settle`, or until the writer goes (which
// stops the thread and joins it); the page stays the caller's to reuse.
class PageWriter {
public:
    explicit PageWriter(StateDb& db) : db_(db) {
        started_ = threads_.start([this](const std::stop_token& stop) {
            while (auto rows = pages_.pop(stop)) {
                auto staged = remote_stage_add(db_, **rows);
                const bool failed = !staged;
                if (!outcomes_.push(std::move(staged), stop) || failed) return;
            }
        });
    }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    // Stages the page; without a thread to spare, here and now.
    Result<void> put(const std::vector<RemoteRow>& rows) {
        if (auto settled = settle(); !settled) return settled;
        if (!started_) return remote_stage_add(db_, rows);
        if (!pages_.push(&rows)) return fail(SyncError::message("a page of the listing was not staged"));
        out_ = true;
        return {};
    }

    // Waits until the page put last is staged: how that went.
    Result<void> settle() {
        if (!std::exchange(out_, false)) return {};
        auto outcome = outcomes_.pop();
        if (!outcome) return fail(SyncError::message("a page of the listing was not staged"));
        return std::move(*outcome);
    }

    // Ends with `error`, unless staging the page put last failed first.
    Result<void> end_with(SyncError error) {
        if (auto settled = settle(); !settled) return settled;
        return fail(std::move(error));
    }

private:
    StateDb& db_;
    BoundedQueue<const std::vector<RemoteRow>*> pages_{1};
    BoundedQueue<Result<void>> outcomes_{1};
    bool out_ = false;  // a page was put and not settled
    bool started_ = false;
    ThreadGroup threads_;  // last: stopped and joined before the rest goes
};

// A "put" or "move": the row under the event's id takes the event's path and
// whatever the event says of the file; a hash the event does not give is gone.
Result<void> apply_put(StateDb& db, const ChangeEvent& event) {
    // The row as it is is read only for what the event leaves out.
    Result<std::optional<RemoteRow>> existing = std::optional<RemoteRow>{};
    if (!event.size || !event.mtime) existing = remote_by_id(db, event.id);
    if (!existing) return fail(std::move(existing.error()));
    RemoteRow row;
    row.id = event.id;
    row.path = event.path;
    row.size = event.size ? clamp_size(*event.size) : (*existing ? (*existing)->size : 0);
    row.mtime = event.mtime ? *event.mtime : (*existing ? (*existing)->mtime : 0.0);
    row.sha = event.sha;
    return remote_put(db, row);
}

}  // namespace

Result<AccountInfo> fetch_account_info(const ApiClient& client) {
    auto body = get_json(client, "/sync/info", {});
    if (!body) return fail(std::move(body.error()));
    auto cursor = value_as_int64(json_member(*body, "cursor"));
    if (!cursor) return fail(unreadable_answer_error());
    AccountInfo info;
    info.cursor = *cursor;
    const json& computers = json_member(*body, "computers");
    if (computers.is_array()) {
        for (const json& name : computers)
            if (name.is_string()) info.computers.push_back(name.get<std::string>());
    }
    return info;
}

Result<std::uint16_t> register_computer(const ApiClient& client, const std::string& name) {
    // A 200 that is not a JSON object did not come from the service (a
    // network's sign-in page): not registered, and the pass ends offline.
    auto answer = post_json(client, "/sync/computer", json{{"name", name}});
    if (!answer) return fail(std::move(answer.error()));
    return answer->status;
}

Result<void> refresh_service_side(Engine& engine) {
    if (!engine.is_pair()) {
        auto info = fetch_account_info(engine.api);
        if (!info) return fail(std::move(info.error()));
        engine.config.computers = info->computers;
        json list = json::array();
        for (const auto& name : info->computers) list.push_back(name);
        if (auto text = compact_json(list)) (void)set_computers_json(engine.db, *text);  // a cache only
        return {};
    }
    if (engine.computer_registered) return {};
    const std::string name = device_folder_name(engine.config.device);
    if (!path_within(engine.config.pair->there, name)) {
        engine.computer_registered = true;
        return {};
    }
    auto status = register_computer(engine.api, name);
    if (!status) {
        const auto kind = status.error().kind;
        if (kind == ErrorKind::Network || kind == ErrorKind::SignedOut) return fail(std::move(status.error()));
        return {};  // asked again at the next pass
    }
    if (*status == 200) engine.computer_registered = true;
    return {};
}

Result<void> list_remote_full(Engine& engine, const MirrorBounds& bounds) {
    // The rows wait in the state database's staging table, a page at a time,
    // so that memory holds one page however long the listing; the mirror
    // itself is replaced only once the listing is whole. A page is staged
    // while the next one is asked for.
    if (auto cleared = remote_stage_clear(engine.db); !cleared) return cleared;
    std::vector<RemoteRow> rows;
    PageWriter writer(engine.db);
    RefusedEntries refused;
    std::optional<std::int64_t> cursor;
    std::size_t listed = 0;
    std::string after;
    // Every place asked for so far, as a hash of its text: a service that
    // hands any of them back (not only the last) would keep us here for ever.
    std::unordered_set<std::string> asked = {place_key("")};
    for (std::size_t pages = 1;; ++pages) {
        auto text = get_text(engine.api, "/sync/list", {{"after", after}, {"limit", kListLimit}}, kListingAnswerLimit);
        // The page before is staged by now, as a rule: a failure in it comes first.
        if (auto staged = writer.settle(); !staged) return staged;
        if (!text) return fail(std::move(text.error()));
        rows.clear();
        auto page = read_list_page_text(*text, engine.api.folder_prefix, rows, refused);
        if (!page) return fail(std::move(page.error()));
        if (pages == 1) {
            if (!page->cursor) return fail(unreadable_answer_error());
            cursor = page->cursor;
        }
        // A listing beyond any real account's is not the service's.
        listed += rows.size();
        if (listed > bounds.listing_rows) return fail(not_from_server_error());
        if (auto put = writer.put(rows); !put) return put;
        if (!page->next) break;
        if (pages >= bounds.listing_pages) return writer.end_with(not_from_server_error());
        if (!asked.insert(place_key(*page->next)).second) return writer.end_with(not_from_server_error());
        after = std::move(*page->next);
    }

    if (auto staged = writer.settle(); !staged) return staged;
    if (auto refilled = remote_refill_staged(engine.db); !refilled) return refilled;
    if (auto stored = set_cursor(engine.db, *cursor); !stored) return stored;
    engine.refused = std::move(refused);
    engine.refresh_folders = true;
    return {};
}

Result<void> apply_change_batch(StateDb& db, const ChangeBatch& batch, RefusedEntries& refused) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    RefusedEntries now = refused;
    for (const ChangeEvent& event : batch.events) {
        Result<void> applied;
        if (event.kind == "put" || event.kind == "move") {
            // A file written or moved to a path no folder may hold is no
            // longer anywhere this mirror can follow.
            const bool held = admitted(event.id, event.path, now);
            if (held && event.unreadable) set_aside(event.id, event.path, notice_text(Notice::UnreadableEntry), now);
            applied = held ? apply_put(db, event) : remote_delete_id(db, event.id);
        } else if (event.kind == "delete") {
            now.erase(event.id);
            applied = remote_delete_id(db, event.id);
        }
        if (!applied) return applied;
    }
    if (auto stored = set_cursor(db, batch.cursor); !stored) return stored;
    if (auto committed = transaction->commit(); !committed) return committed;
    refused = std::move(now);
    return {};
}

Result<void> refresh_mirror(Engine& engine, const MirrorBounds& bounds) {
    auto cursor = get_cursor(engine.db);
    if (!cursor) return fail(std::move(cursor.error()));
    if (!*cursor) return list_remote_full(engine, bounds);

    std::int64_t from = **cursor;
    auto batch = get_changes(engine.api, from, 0);
    for (std::size_t batches = 1;; ++batches) {
        if (!batch) return fail(std::move(batch.error()));
        if (batch->reset) return list_remote_full(engine, bounds);
        // "more" promises further changes behind a later cursor: one that does
        // not move forward would ask the same questions for ever. Without
        // "more" the refresh ends here, and the cursor is stored as given.
        if (batch->more && batch->cursor <= from) return fail(not_from_server_error());
        // Enough for one pass after this batch: the stored cursor says where
        // the next one goes on.
        const bool follow = batch->more && batches < bounds.change_batches;
        // The next batch is asked for while this one is written: the service
        // answers while the database works. Without a thread to spare, it is
        // asked for after.
        std::optional<Result<ChangeBatch>> next;
        Result<void> applied;
        {
            ThreadGroup asking;
            if (follow) {
                asking.start([&, after = batch->cursor] {
                    try {
                        next.emplace(get_changes(engine.api, after, 0));
                    } catch (...) {
                        next.reset();  // asked for again below
                    }
                });
            }
            applied = apply_change_batch(engine.db, *batch, engine.refused);
            asking.join();
        }
        if (!applied) return applied;
        if (!follow) return {};
        from = batch->cursor;
        batch = next ? std::move(*next) : get_changes(engine.api, from, 0);
    }
}

Result<void> prepare_folder(Engine& engine) {
    reload_config(engine);
    if (auto side = refresh_service_side(engine); !side) return side;
    if (auto identity = check_folder_identity(engine); !identity) return identity;
    return recover_interrupted_swaps(engine);
}

Result<void> prepare_pass(Engine& engine) {
    if (auto ready = prepare_folder(engine); !ready) return ready;
    return refresh_mirror(engine);
}

}  // namespace dravik
