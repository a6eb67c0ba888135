// The plain data of one sync pass. Planning turns the computer's files, the
// last agreed state and the service's side into a `SyncPlan`: one decided step
// (`SyncAction`) per path that needs one, with a few counts and lists beside
// it. Carrying the plan out turns it into the pass's `SyncReport`. These
// records are shared by the planner, the steps, the runner and the shell, so
// they hold data only; the behaviour lives with whoever fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/hex.hpp"
#include "dravik/local/scanner.hpp"

namespace dravik {

// The kind of a step. The numeric values are fixed: they order the kinds in
// logs and tests and must not be renumbered.
enum class ActionKind : std::uint8_t {
    AdoptRemote = 0,      // both sides hold the same content; only the last agreed state is written
    AdoptLocal = 1,       // only the local size or time changed; the last agreed state takes them
    Fetch = 2,            // bring the service's version here
    Send = 3,             // send the local file; payload = base hash (empty: none expected)
    KeepBoth = 4,         // both changed differently: keep the local one under a second name
    RemoveThere = 5,      // removed here: remove it in the service (to its Trash)
    RemoveHere = 6,       // removed in the service: remove it here (to the trash)
    MoveHere = 7,         // moved in the service: move it here; payload = new path
    MoveThere = 8,        // moved here: move it in the service; payload = new path
    Forget = 9,           // drop the last agreed state of the path, nothing else
    KeepOnlineOnly = 10,  // in a place kept in the service only: remove the unchanged local copy
};

inline constexpr std::size_t action_kind_count = 11;

// The kind's name as written above ("AdoptRemote", ...), for log lines.
std::string_view action_kind_name(ActionKind kind);

// Send, MoveHere and MoveThere carry a payload; every other kind carries none.
bool kind_has_payload(ActionKind kind);

// A path with the reason it is listed (a notice, or a step's failure message).
using PathReason = std::pair<std::string, std::string>;
using PathReasons = std::vector<PathReason>;

// The callback through which a pass reports what it is doing, one text line at
// a time. It is only ever called on the pass's own thread.
using ProgressFn = std::function<void(std::string_view line)>;

// A text that is nearly always empty, held behind one pointer: a plan of a
// large folder holds a step for every file, and each step two of these.
class RareText {
public:
    RareText() noexcept = default;
    RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    RareText(RareText&&) noexcept = default;
    RareText& operator=(const RareText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    RareText& operator=(RareText&&) noexcept = default;
    RareText& operator=(std::string text) {
        text_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
        return *this;
    }
    ~RareText() = default;

    bool empty() const noexcept { return !text_; }
    std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    friend bool operator==(const RareText& a, const RareText& b) { return a.view() == b.view(); }

private:
    std::unique_ptr<std::string> text_;
};

// One decided step of a plan. A plan holds one for every path that needs a
// step (on a folder met for the first time, every file): its members are
// laid out to keep it small.
struct SyncAction {
    ActionKind kind = ActionKind::Forget;
    // The local content's SHA-256 in lower-case hex, when the planner knew it.
    ShaText sha;
    // Send: the base hash (empty = none expected); MoveHere, MoveThere: the new
    // path. Empty for every other kind.
    std::string payload;
    // Relative path, "/" between names; for the moves, the path before the move.
    std::string path;
    // The local file as the planner saw it (for MoveThere: at the new path), so
    // that a step can refuse to touch a file that changed since planning.
    std::optional<LocalEntry> snapshot;
    // `path` as the service spells it, when that differs (a name in another
    // Unicode normalisation there, or a folder of it); empty otherwise. Every
    // request about the file, and the mirror's row of it, use this spelling.
    RareText service_path;
    // MoveThere: the new path as the service is to spell it (its folders as
    // the service spells them), when that differs from `payload`; else empty.
    RareText service_payload;

    bool operator==(const SyncAction&) const = default;
};

// The action's path as the service spells it.
inline std::string_view service_path_of(const SyncAction& action) {
    return action.service_path.empty() ? std::string_view(action.path) : action.service_path.view();
}

// Builds a step: copies the path and, when given, the local file into
// `snapshot`; takes the hash as it is. A payload given for a kind that carries
// none is dropped, so such a step always has an empty payload. Never fails.
SyncAction make_action(std::string_view path, ActionKind kind, std::string payload, const LocalEntry* local,
                       const std::optional<std::string>& sha);

// The outcome of planning one folder.
struct SyncPlan {
    std::vector<SyncAction> actions;       // in the order the planner appended them
    std::vector<std::string> held;         // removed here; removal in the service awaits an answer
    std::vector<std::string> held_in;      // removed in the service; removal here awaits an answer
    PathReasons odd;                       // not synced and why: scanner's problems first
    std::uint64_t same = 0;                // already in sync without a step
    std::uint64_t big = 0;                 // skipped: over the size limit and the sides differ
    bool again = false;                    // something is unsettled; run the next pass soon
    bool answer_used = false;              // the stored removal answer was applied
    std::vector<std::string> again_paths;  // the paths that set `again`, in the order met
    // Of `again_paths`, those only waiting for their time to settle (a file
    // still being written, a folder still being changed).
    std::vector<std::string> settling_paths;

    bool operator==(const SyncPlan&) const = default;
};

// The outcome of one pass (or, in the runner, of all folders of a cycle).
// Thirteen counters, two lists, two flags; a fresh report is all zero, empty
// and false.
struct SyncReport {
    PathReasons odd;       // the plan's `odd`, less a folder here in the way that the upkeep took away
    PathReasons problems;  // steps (or folder pairs) that failed, with the message
    std::uint64_t sent = 0;
    std::uint64_t fetched = 0;
    std::uint64_t moved = 0;
    std::uint64_t kept_both = 0;
    std::uint64_t removed_here = 0;
    std::uint64_t removed_there = 0;
    std::uint64_t cleared = 0;
    std::uint64_t same = 0;
    std::uint64_t held = 0;
    std::uint64_t held_in = 0;
    std::uint64_t big = 0;
    std::uint64_t placed = 0;  // never increased here; kept for the JSON form
    std::uint64_t freed = 0;   // never increased here; kept for the JSON form
    bool again = false;
    bool full = false;  // the service refused a file because the storage is full
    // The paths that set `again`, in the order met (not part of the JSON form):
    // a pass that only waits for the same paths as the pass before can tell.
    std::vector<std::string> again_paths;
    // Of `again_paths`, those only waiting for their time to settle: still
    // syncing, not something the person must see to (not part of the JSON form).
    std::vector<std::string> settling_paths;

    bool operator==(const SyncReport&) const = default;
};

// Sets `again` because of `path`, and notes the path.
void mark_again(SyncPlan& plan, std::string_view path);
void mark_again(SyncReport& report, std::string_view path);
// The same for a path whose modification time has not settled yet.
void mark_settling(SyncPlan& plan, std::string_view path);

// The report a plan's carrying out starts from: the plan's `odd`, `same`,
// `big` and `again`, and the numbers of its held paths; everything else zero.
SyncReport start_report(const SyncPlan& plan);

// Adds each of `from`'s thirteen counters to the same counter of `into`
// (lists and flags are left alone).
void add_counts(SyncReport& into, const SyncReport& from);

// The counter of `report` that a completed step of `kind` increases, or null
// for Forget, which counts nothing.
std::uint64_t* report_counter(SyncReport& report, ActionKind kind);

// The line a step reports while it is carried out, or none for the kinds that
// report nothing (AdoptRemote, AdoptLocal, Forget). `second` fills the second
// place of KeepBoth (the copy's name) and of the moves (the new path).
std::optional<std::string> progress_line(ActionKind kind, std::string_view path, std::string_view second = {});

// Hands the step's `progress_line` to `progress`, when there is both.
void say_progress(const ProgressFn& progress, ActionKind kind, std::string_view path, std::string_view second = {});

// Appends each (path, text) of `items` to `target`, in order, with the path
// put under `label`: "label/path", or the label alone for an empty path.
void append_labelled_items(PathReasons& target, const PathReasons& items, std::string_view label);

}  // namespace dravik
