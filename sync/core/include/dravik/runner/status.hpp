// What the sync core tells the outside. The runner publishes a `SyncStatus`
// at every step that matters, and the progress lines of a running pass reach
// the same listener as Syncing statuses. The shell shows each one in the tray,
// keeps the last one for the window and sends it to the page as JSON.
//
// Statuses are values: made, handed to the listener by reference, dropped.
// A listener copies what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dravik/engine/plan.hpp"

namespace dravik {

// What the runner is doing. The numeric values are fixed; the names are the
// ones that stand in JSON.
enum class SyncState : std::uint8_t {
    Syncing = 0,    // a pass is about to run or running; note "Looking for changes" or a progress line
    UpToDate = 1,   // the last pass finished with nothing left to report
    Offline = 2,    // the service cannot be reached
    Paused = 3,     // syncing is paused
    SignedOut = 4,  // the computer is signed out
    Attention = 5,  // the person is needed: a question, a full storage, unsyncable files, an error
    Waiting = 6,    // a pass is due later (schedule, battery, low power)
};

inline constexpr std::size_t sync_state_count = 7;

// "Syncing", "UpToDate", "Offline", "Paused", "SignedOut", "Attention", "Waiting".
std::string_view sync_state_name(SyncState state);

// Why and until when the runner waits.
struct SyncWait {
    std::string why;                  // "every", "hours", "manual", "battery" or "lowpower"
    std::optional<std::uint64_t> at;  // Unix seconds of the next pass, when one is due at a known time
    std::uint32_t from = 0;           // the schedule's hour `from`, as stored
    std::uint32_t to = 0;             // the schedule's hour `to`, as stored

    bool operator==(const SyncWait&) const = default;
};

struct SyncStatus {
    SyncState state = SyncState::Syncing;
    std::string note;                  // English; the page translates the ones it knows
    std::optional<SyncReport> report;  // only right after a finished pass
    std::optional<SyncWait> wait;      // only while the runner waits

    bool operator==(const SyncStatus&) const = default;
};

// A status with that state and note, no report and no wait.
SyncStatus make_status(SyncState state, std::string_view note);

// Receives every status of a runner, in order, on the runner thread.
using StatusListener = std::function<void(const SyncStatus&)>;

// The progress callback of the dravik folder's pass: each line reaches
// `listener` as a Syncing status with the line as its note.
ProgressFn report_progress(StatusListener listener);

// The progress callback of a folder pair's pass: each line goes on to `inner`
// as `label_progress_line` rewrites it with the pair's place in the service.
ProgressFn label_progress(ProgressFn inner, std::string there);

// Puts the pair's place before the path of a "Fetching <path>" or
// "Sending <path>" line ("Sending a.txt" -> "Sending Photos/a.txt"); the first
// word must match exactly and is split off at the first space only. Every
// other line passes unchanged.
std::string label_progress_line(std::string_view line, std::string_view there);

// The JSON forms, keys in their fixed order. Texts that are not valid UTF-8
// are written with U+FFFD in place of the broken bytes, so writing never fails.
//   status: {"state","note","report": report or null,"wait": {"why","at": number or null,"from","to"} or null}
//   report: {"sent","fetched","moved","kept_both","removed_here","removed_there","cleared","same",
//            "held","held_in","odd":[[path,reason],...],"problems":[...],"again","full","big","placed","freed"}
nlohmann::ordered_json sync_report_json(const SyncReport& report);
nlohmann::ordered_json sync_status_json(const SyncStatus& status);

// The status as compact JSON text: the payload of the page's "status" event.
std::string serialize_sync_status(const SyncStatus& status);

// Sets `object["status"]` to the status's JSON form, or to null when there is none.
void write_status_json_field(nlohmann::ordered_json& object, const std::optional<SyncStatus>& status);

}  // namespace dravik
