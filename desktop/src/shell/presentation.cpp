/*
 * Turns each sync status into what the person sees. The tray line and tooltip change only when
 * their text changes, and the status is stored for the window. An alert key decides whether a
 * notification is posted, and the status is sent to the page as JSON. Each shared member is
 * updated under its own lock, one at a time.
 */
#include "shell/presentation.hpp"

#include "shell/texts.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace dravik::shell {
namespace {

void show_status_text(App& app, const std::string& text) {
    // Comparing and storing under one lock means that two statuses with the same text reach the
    // tray only once.
    const bool changed = app.shared->tray_text.with([&](std::string& stored) {
        if (stored == text) return false;
        stored = text;
        return true;
    });
    if (!changed) return;
    platform::Tray* tray = app.services.tray;
    if (tray == nullptr) return;
    // The tray carries both changes out on the main thread.
    if (const auto item = app.shared->status_item.get()) tray->set_item_text(*item, text);
    tray->set_tooltip("dravik: " + text);
}

// Notifications are on unless the settings say otherwise; unreadable settings
// count as on, so a damaged file never silences a problem.
bool alerts_on(App& app) {
    auto config = load_config(app.shared->state_dir);
    return !config || config->alerts;
}

void raise_alert(App& app, std::string_view key, Notify notify) {
    // A repeated key posts nothing. The empty key resets the stored one, so a_full, "", a_full
    // posts twice, while a_full, a_full posts once.
    const bool is_new = app.shared->alert.with([&](std::string& stored) {
        if (stored == key) return false;
        stored = std::string(key);
        return true;
    });
    // The key is stored before this check, so a key that is not posted still counts as the last
    // one.
    if (!is_new || key.empty() || notify == Notify::Never) return;
    if (!alerts_on(app) || app.services.notifier == nullptr) return;
    app.services.notifier->notify("dravik", std::string(tr(current_lang(app), key)));
}

void emit_status(App& app, const SyncStatus& status) {
    if (app.services.window == nullptr) return;
    // The page's event carries the status's own JSON form.
    auto payload = nlohmann::json::parse(serialize_sync_status(status), nullptr, false);
    if (payload.is_discarded()) return;
    app.services.window->emit("status", payload);
}

}  // namespace

std::optional<std::string_view> alert_key(const SyncStatus& status) {
    switch (status.state) {
        case SyncState::Syncing:
        case SyncState::UpToDate:
            return std::string_view{};
        case SyncState::SignedOut:
            return "a_out";
        case SyncState::Attention:
            if (!status.report) return "a_stop";
            // Held files come before a full space, and a full space comes before other file
            // problems.
            if (status.report->held != 0 || status.report->held_in != 0) return "a_held";
            if (status.report->full) return "a_full";
            return "a_files";
        case SyncState::Offline:
        case SyncState::Paused:
        case SyncState::Waiting:
            return std::nullopt;
    }
    return std::nullopt;
}

void apply_status(App& app, const SyncStatus& status, Notify notify) {
    if (!app.shared) return;
    show_status_text(app, std::string(tr(current_lang(app), status_key(status.state))));
    app.shared->status.set(status);
    // With no key, the alert stays as it was.
    if (const auto key = alert_key(status)) raise_alert(app, *key, notify);
    emit_status(app, status);
}

}  // namespace dravik::shell
