#include "dravik/service/service.hpp"

#include <limits>

#include "dravik/service/json_answer.hpp"

namespace dravik {
namespace {

using nlohmann::json;

std::optional<std::uint64_t> as_size(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

std::optional<double> as_seconds(const json& value) {
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::optional<std::string> as_sha(const json& value) {
    auto text = value_as_string(value);
    if (text && is_sha256_hex(*text)) return text;
    return std::nullopt;
}

json base_value(const std::optional<std::string>& base) { return base ? json(*base) : json(nullptr); }

std::optional<ChangeEvent> change_event_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto n = value_as_int64(json_member(value, "n"));
    auto kind = value_as_string(json_member(value, "kind"));
    auto id = value_as_string(json_member(value, "id"));
    auto path = value_as_string(json_member(value, "path"));
    if (!n || !kind || !id || !path) return std::nullopt;
    ChangeEvent event;
    event.n = *n;
    event.kind = std::move(*kind);
    event.id = std::move(*id);
    event.path = std::move(*path);
    event.was = value_as_string(json_member(value, "was"));
    event.size = as_size(json_member(value, "size"));
    event.mtime = as_seconds(json_member(value, "mtime"));
    event.sha = as_sha(json_member(value, "sha"));
    if (has_unreadable_member(value)) {
        event.unreadable = true;
        event.size.reset();
        event.mtime.reset();
        event.sha.reset();
    }
    return event;
}

// False when the event is to be dropped: a file written outside the folder.
bool translate(ChangeEvent& event, const std::string& prefix) {
    if (event.was) event.was = local_path_of(prefix, *event.was);
    if (auto local = local_path_of(prefix, event.path)) {
        event.path = std::move(*local);
        return true;
    }
    if (event.kind == "put") return false;
    // The file left the folder: whatever is known under its id goes.
    event.kind = "delete";
    event.path.clear();
    return true;
}

}  // namespace

std::string remote_path(const ApiClient& client, std::string_view local_path) {
    if (client.folder_prefix.empty()) return std::string(local_path);
    return client.folder_prefix + "/" + std::string(local_path);
}

std::optional<std::string> local_path_of(std::string_view prefix, std::string_view service_path) {
    if (prefix.empty()) return std::string(service_path);
    if (service_path.size() <= prefix.size() + 1) return std::nullopt;
    if (!service_path.starts_with(prefix) || service_path[prefix.size()] != '/') return std::nullopt;
    return std::string(service_path.substr(prefix.size() + 1));
}

std::optional<std::int64_t> value_as_int64(const json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

const json& json_member(const json& object, const char* key) {
    static const json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

std::optional<std::string> value_as_string(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<RemoteRow> remote_row_from_json(const json& value, const std::optional<std::string>& path) {
    if (!value.is_object()) return std::nullopt;
    auto id = value_as_string(json_member(value, "id"));
    if (!id) return std::nullopt;
    RemoteRow row;
    row.id = std::move(*id);
    if (path) {
        row.path = *path;
    } else if (auto given = value_as_string(json_member(value, "path"))) {
        row.path = std::move(*given);
    } else {
        return std::nullopt;
    }
    // The row keeps sizes as signed 64-bit; a larger one is no size it could hold.
    auto size = as_size(json_member(value, "size"));
    row.size = size && *size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(*size)
                   : 0;
    row.mtime = as_seconds(json_member(value, "mtime")).value_or(0.0);
    row.sha = as_sha(json_member(value, "sha"));
    return row;
}

Result<JsonAnswer> remote_move(const ApiClient& client, std::string_view from, std::string_view to,
                               const std::optional<std::string>& base) {
    json body = {{"base", base_value(base)}, {"from", remote_path(client, from)}, {"to", remote_path(client, to)}};
    return post_json(client, "/sync/move", body);
}

Result<JsonAnswer> remote_mkdir(const ApiClient& client, std::string_view path) {
    return post_json(client, "/sync/mkdir", json{{"path", remote_path(client, path)}});
}

Result<JsonAnswer> remote_delete_dir(const ApiClient& client, std::string_view path) {
    return post_json(client, "/sync/delete", json{{"empty", true}, {"path", remote_path(client, path)}});
}

Result<JsonAnswer> remote_delete_file(const ApiClient& client, std::string_view path,
                                      const std::optional<std::string>& base) {
    return post_json(client, "/sync/delete", json{{"base", base_value(base)}, {"path", remote_path(client, path)}});
}

Result<ChangeBatch> get_changes(const ApiClient& client, std::int64_t cursor, std::uint32_t wait) {
    const HttpAgent& agent = wait == 0 ? client.main_agent : client.poll_agent;
    NameValues query = {{"cursor", std::to_string(cursor)}, {"wait", std::to_string(wait)}};
    auto answer =
        send_and_read_json(client, build_get_query(client, client.server + "/sync/changes", std::move(query), &agent),
                           kListingAnswerLimit);
    if (!answer) return fail(answer.error());
    if (answer->status != 200) return fail(SyncError::server(answer->status, error_text_of(answer->body)));

    const json& body = answer->body;
    if (!body.is_object()) return fail(not_from_server_error());
    const json& events = json_member(body, "events");
    auto next = value_as_int64(json_member(body, "cursor"));
    if (!events.is_array() || !next) return fail(unreadable_answer_error());

    ChangeBatch batch;
    batch.cursor = *next;
    batch.reset = json_member(body, "reset") == json(true);
    batch.more = json_member(body, "more") == json(true);
    batch.events.reserve(events.size());
    for (const json& element : events) {
        auto event = change_event_from_json(element);
        if (!event) return fail(unreadable_answer_error());
        if (translate(*event, client.folder_prefix)) batch.events.push_back(std::move(*event));
    }
    return batch;
}

Result<std::vector<std::string>> list_folders(const ApiClient& client) {
    auto body = get_json(client, "/sync/folders", {}, kFolderListLimit);
    if (!body) return fail(body.error());
    const json& folders = json_member(*body, "folders");
    if (!folders.is_array()) return fail(unreadable_answer_error());
    std::vector<std::string> result;
    for (const json& entry : folders) {
        if (!entry.is_string()) return fail(unreadable_answer_error());
        if (auto local = local_path_of(client.folder_prefix, entry.get<std::string>()))
            result.push_back(std::move(*local));
    }
    return result;
}

}  // namespace dravik
