/*
 * Builds the SyncStatus values the runner publishes and writes them as JSON. make_status and the
 * progress wrappers turn progress lines into Syncing statuses, and label_progress prefixes
 * transfers with a pair's name. sync_status_json nests the report and wait objects, and the texts
 * it writes go through valid_utf8 first, so dump() has nothing to refuse. ordered_json keeps keys
 * in the order they are set, so the output follows the order of the code.
 */
#include "dravik/runner/status.hpp"

#include <utility>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

namespace dravik {

namespace {

using ojson = nlohmann::ordered_json;

// Paths from the disk and messages from the service may hold any bytes; the
// JSON writer refuses invalid UTF-8 with an exception, and a status must never
// fail to be written. Each undecodable byte becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
    // Valid runs are left in place until a bad byte shows up, so clean text is copied once, at the
    // end. At each failure the pending run is copied, U+FFFD is added, and exactly one byte is
    // skipped. A truncated sequence such as E2 82 therefore gives two replacement characters,
    // because the continuation byte fails on its own too.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::string out;
    utf8proc_ssize_t i = 0;
    utf8proc_ssize_t copied = 0;  // bytes of `text` already in `out`
    bool clean = true;
    while (i < size) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(bytes + i, size - i, &cp);
        if (n > 0) {
            i += n;
            continue;
        }
        if (clean) {
            out.reserve(text.size() + 8);
            clean = false;
        }
        out.append(text.data() + copied, static_cast<std::size_t>(i - copied));
        out += "\xEF\xBF\xBD";
        ++i;
        copied = i;
    }
    if (clean) return std::string(text);
    out.append(text.data() + copied, static_cast<std::size_t>(size - copied));
    return out;
}

ojson path_reasons_json(const PathReasons& items) {
    ojson list = ojson::array();
    for (const auto& [path, reason] : items) list.push_back(ojson::array({valid_utf8(path), valid_utf8(reason)}));
    return list;
}

ojson sync_wait_json(const SyncWait& wait) {
    ojson out = ojson::object();
    out["why"] = valid_utf8(wait.why);
    // A wait with no due time writes null for "at".
    out["at"] = wait.at ? ojson(*wait.at) : ojson(nullptr);
    out["from"] = wait.from;
    out["to"] = wait.to;
    return out;
}

}  // namespace

// These names are the "state" values written into the JSON.
std::string_view sync_state_name(SyncState state) {
    switch (state) {
        case SyncState::Syncing:
            return "Syncing";
        case SyncState::UpToDate:
            return "UpToDate";
        case SyncState::Offline:
            return "Offline";
        case SyncState::Paused:
            return "Paused";
        case SyncState::SignedOut:
            return "SignedOut";
        case SyncState::Attention:
            return "Attention";
        case SyncState::Waiting:
            return "Waiting";
    }
    // Only a value cast from outside the enum gets here; the page treats an
    // unknown state as needing attention rather than as good news.
    return "Attention";
}

SyncStatus make_status(SyncState state, std::string_view note) {
    SyncStatus status;
    status.state = state;
    status.note = std::string(note);
    return status;
}

// Each progress line becomes a Syncing status with the line as its note. An empty listener makes
// the function do nothing.
ProgressFn report_progress(StatusListener listener) {
    return [listener = std::move(listener)](std::string_view line) {
        if (listener) listener(make_status(SyncState::Syncing, line));
    };
}

ProgressFn label_progress(ProgressFn inner, std::string there) {
    return [inner = std::move(inner), there = std::move(there)](std::string_view line) {
        if (inner) inner(label_progress_line(line, there));
    };
}

// Only lines whose first word is "Fetching" or "Sending" get `there/` put in front of the rest.
// For example, "Sending a.txt" with there "Photos" becomes "Sending Photos/a.txt". Any other line,
// or a line with no space, is returned unchanged.
std::string label_progress_line(std::string_view line, std::string_view there) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::string(line);
    const auto first = line.substr(0, space);
    if (first != "Fetching" && first != "Sending") return std::string(line);
    const auto rest = line.substr(space + 1);
    std::string out;
    out.reserve(line.size() + there.size() + 1);
    out.append(first).append(" ").append(there).append("/").append(rest);
    return out;
}

// Counts and flags are written as they are; of the texts, only the odd and problems lists are
// passed through valid_utf8.
nlohmann::ordered_json sync_report_json(const SyncReport& report) {
    ojson out = ojson::object();
    out["sent"] = report.sent;
    out["fetched"] = report.fetched;
    out["moved"] = report.moved;
    out["kept_both"] = report.kept_both;
    out["removed_here"] = report.removed_here;
    out["removed_there"] = report.removed_there;
    out["cleared"] = report.cleared;
    out["same"] = report.same;
    out["held"] = report.held;
    out["held_in"] = report.held_in;
    out["odd"] = path_reasons_json(report.odd);
    out["problems"] = path_reasons_json(report.problems);
    out["again"] = report.again;
    out["full"] = report.full;
    out["big"] = report.big;
    out["placed"] = report.placed;
    out["freed"] = report.freed;
    return out;
}

nlohmann::ordered_json sync_status_json(const SyncStatus& status) {
    ojson out = ojson::object();
    out["state"] = std::string(sync_state_name(status.state));
    out["note"] = valid_utf8(status.note);
    out["report"] = status.report ? sync_report_json(*status.report) : ojson(nullptr);
    out["wait"] = status.wait ? sync_wait_json(*status.wait) : ojson(nullptr);
    return out;
}

std::string serialize_sync_status(const SyncStatus& status) {
    // Every text was made valid above, so the writer has nothing to refuse.
    return sync_status_json(status).dump();
}

// With no status, it writes null, so the "status" key is present either way.
void write_status_json_field(nlohmann::ordered_json& object, const std::optional<SyncStatus>& status) {
    object["status"] = status ? sync_status_json(*status) : ojson(nullptr);
}

}  // namespace dravik
