/*
 * Small helpers shared by planning and running a pass: naming step kinds and sorting them into
 * groups, building steps (one of them rebuilt from a compactly kept adopted file), marking paths
 * for another pass, seeding a report from a plan and summing reports, choosing the counter a step
 * bumps, and wording progress lines. The switches here each cover every ActionKind, so a new kind
 * needs a case in each of them.
 */
#include "dravik/engine/plan.hpp"

#include <span>

#include "engine/adopted.hpp"

namespace dravik {

// Each enumerator has its own name; "Unknown" is reached only for a value outside the enumeration.
std::string_view action_kind_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::AdoptRemote:
            return "AdoptRemote";
        case ActionKind::AdoptLocal:
            return "AdoptLocal";
        case ActionKind::Fetch:
            return "Fetch";
        case ActionKind::Send:
            return "Send";
        case ActionKind::KeepBoth:
            return "KeepBoth";
        case ActionKind::RemoveThere:
            return "RemoveThere";
        case ActionKind::RemoveHere:
            return "RemoveHere";
        case ActionKind::MoveHere:
            return "MoveHere";
        case ActionKind::MoveThere:
            return "MoveThere";
        case ActionKind::Forget:
            return "Forget";
        case ActionKind::KeepOnlineOnly:
            return "KeepOnlineOnly";
    }
    return "Unknown";
}

// Only Send, MoveHere and MoveThere keep a payload; `make_action` drops it for every other kind.
bool kind_has_payload(ActionKind kind) {
    return kind == ActionKind::Send || kind == ActionKind::MoveHere || kind == ActionKind::MoveThere;
}

// The snapshot is copied from `local` only when one is given, else left unset; `sha` is wrapped in
// ShaText even when it holds nothing.
SyncAction make_action(std::string_view path, ActionKind kind, std::string payload, const LocalEntry* local,
                       const std::optional<std::string>& sha) {
    SyncAction action;
    action.kind = kind;
    // A stray payload on another kind would be read as a base hash or a move
    // target by nobody today, but by a mistaken step tomorrow; keep it empty.
    if (kind_has_payload(kind)) action.payload = std::move(payload);
    action.path = std::string(path);
    if (local != nullptr) action.snapshot = *local;
    action.sha = ShaText(sha);
    return action;
}

// True for every kind not listed: AdoptRemote, AdoptLocal, MoveHere, MoveThere, Forget and
// KeepOnlineOnly.
bool among_first_steps(ActionKind kind) {
    switch (kind) {
        case ActionKind::Fetch:
        case ActionKind::Send:
        case ActionKind::KeepBoth:
        case ActionKind::RemoveThere:
        case ActionKind::RemoveHere:
            return false;
        default:
            return true;
    }
}

// Rebuilds the AdoptRemote step of a compactly kept file: the absolute path is joined from the
// root and the relative path, the size and time come from the file, and the raw digest is written
// out as lowercase hex.
SyncAction adopted_step(const std::filesystem::path& root, std::string_view path, const AdoptedFile& file) {
    SyncAction action;
    action.kind = ActionKind::AdoptRemote;
    action.path = std::string(path);
    action.snapshot = LocalEntry{absolute_in(root, path), file.size, file.mtime};
    action.sha = ShaText(hex_lower(std::span<const unsigned char>(file.sha)));
    return action;
}

// Appends without checking for duplicates, so a path marked twice is listed twice.
void mark_again(SyncPlan& plan, std::string_view path) {
    plan.again = true;
    plan.again_paths.emplace_back(path);
}

void mark_again(SyncReport& report, std::string_view path) {
    report.again = true;
    report.again_paths.emplace_back(path);
}

// A settling path goes both into `again_paths` and into `settling_paths`.
void mark_settling(SyncPlan& plan, std::string_view path) {
    mark_again(plan, path);
    plan.settling_paths.emplace_back(path);
}

// `held` and `held_in` become counts of the plan's lists; the counters the plan lacks keep
// SyncReport's defaults.
SyncReport start_report(const SyncPlan& plan) {
    SyncReport report;
    report.odd = plan.odd;
    report.same = plan.same;
    report.held = plan.held.size();
    report.held_in = plan.held_in.size();
    report.big = plan.big;
    report.again = plan.again;
    report.again_paths = plan.again_paths;
    report.settling_paths = plan.settling_paths;
    return report;
}

// Sums the counters only; `again` and the path lists of `into` stay as they were.
void add_counts(SyncReport& into, const SyncReport& from) {
    into.sent += from.sent;
    into.fetched += from.fetched;
    into.moved += from.moved;
    into.kept_both += from.kept_both;
    into.removed_here += from.removed_here;
    into.removed_there += from.removed_there;
    into.cleared += from.cleared;
    into.same += from.same;
    into.held += from.held;
    into.held_in += from.held_in;
    into.big += from.big;
    into.placed += from.placed;
    into.freed += from.freed;
}

// Both adopt kinds count as `same`; Forget counts nowhere, so callers must check for null before
// incrementing.
std::uint64_t* report_counter(SyncReport& report, ActionKind kind) {
    switch (kind) {
        case ActionKind::AdoptRemote:
        case ActionKind::AdoptLocal:
            return &report.same;
        case ActionKind::Fetch:
            return &report.fetched;
        case ActionKind::Send:
            return &report.sent;
        case ActionKind::KeepBoth:
            return &report.kept_both;
        case ActionKind::RemoveThere:
            return &report.removed_there;
        case ActionKind::RemoveHere:
            return &report.removed_here;
        case ActionKind::MoveHere:
        case ActionKind::MoveThere:
            return &report.moved;
        case ActionKind::KeepOnlineOnly:
            return &report.cleared;
        case ActionKind::Forget:
            return nullptr;
    }
    return nullptr;
}

// `second` is read only by KeepBoth, MoveHere and MoveThere; for example, MoveHere with path "a"
// and second "b" gives "Moving here: a -> b".
std::optional<std::string> progress_line(ActionKind kind, std::string_view path, std::string_view second) {
    auto one = [&](std::string_view head) { return std::string(head) + std::string(path); };
    auto two = [&](std::string_view head, std::string_view between) {
        return std::string(head) + std::string(path) + std::string(between) + std::string(second);
    };
    switch (kind) {
        case ActionKind::Fetch:
            return one("Fetching ");
        case ActionKind::Send:
            return one("Sending ");
        case ActionKind::KeepBoth:
            return two("Keeping both: ", " and ");
        case ActionKind::RemoveThere:
            return one("Removing from dravik (to Trash): ");
        case ActionKind::RemoveHere:
            return one("Removing here (to the trash): ");
        case ActionKind::MoveHere:
            return two("Moving here: ", " -> ");
        case ActionKind::MoveThere:
            return two("Moving in dravik: ", " -> ");
        case ActionKind::KeepOnlineOnly:
            return one("Keeping in dravik only: ");
        case ActionKind::AdoptRemote:
        case ActionKind::AdoptLocal:
        case ActionKind::Forget:
            return std::nullopt;
    }
    return std::nullopt;
}

// Silent when no callback is set or when the kind has no line.
void say_progress(const ProgressFn& progress, ActionKind kind, std::string_view path, std::string_view second) {
    if (!progress) return;
    if (auto line = progress_line(kind, path, second)) progress(*line);
}

void append_labelled_items(PathReasons& target, const PathReasons& items, std::string_view label) {
    if (&target == &items) {
        // Growing the list would invalidate the items being read.
        const PathReasons copy = items;  // NOLINT(performance-unnecessary-copy-initialization)
        append_labelled_items(target, copy, label);
        return;
    }
    // Room for every appended item at once, so the vector grows only once.
    target.reserve(target.size() + items.size());
    for (const auto& [path, text] : items) {
        std::string labelled(label);
        // An empty path yields the bare label; otherwise "label/path", so label "x" with path
        // "a/b" gives "x/a/b".
        if (!path.empty()) {
            labelled += '/';
            labelled += path;
        }
        target.emplace_back(std::move(labelled), text);
    }
}

}  // namespace dravik
