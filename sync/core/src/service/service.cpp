#include "dravik/service/service.hpp"

#include <array>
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

// A row from the members of a file entry (null for a member it lacks); none
// unless "id" (and, without `path`, "path") are strings.
std::optional<RemoteRow> row_of_members(const json& id_member, const json& path_member, const json& size_member,
                                        const json& mtime_member, const json& sha_member,
                                        const std::optional<std::string>& path) {
    auto id = value_as_string(id_member);
    if (!id) return std::nullopt;
    RemoteRow row;
    row.id = std::move(*id);
    if (path) {
        row.path = *path;
    } else if (auto given = value_as_string(path_member)) {
        row.path = std::move(*given);
    } else {
        return std::nullopt;
    }
    // The row keeps sizes as signed 64-bit; a larger one is no size it could hold.
    auto size = as_size(size_member);
    row.size = size && *size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(*size)
                   : 0;
    row.mtime = as_seconds(mtime_member).value_or(0.0);
    row.sha = as_sha(sha_member);
    return row;
}

// One page of the full listing read as the parser meets it, each file entry
// made a row as soon as it ends, without a JSON value of the whole page. It
// follows only the plain shape: an object whose "files" is one array of
// objects that each make a row. Anything else stops it (another value at the
// top, "files" twice or not an array, an entry that is no object or makes no
// row, text that is no JSON), and the caller reads the page as a JSON value
// instead, which tells what is wrong exactly as before.
class ListingReader final : public nlohmann::json_sax<json> {
public:
    bool null() override { return scalar(json()); }
    bool boolean(bool value) override { return scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
    bool string(string_t& value) override { return scalar(json(std::move(value))); }
    bool binary(binary_t&) override { return false; }  // never in JSON text

    bool start_object(std::size_t) override {
        if (skipped_ > 0) return ++skipped_, true;
        switch (at_) {
            case At::Start:
                at_ = At::Top;
                return true;
            case At::Top:
                if (top_key_ == "files") return false;
                return skip_value();
            case At::Files:
                at_ = At::Entry;
                for (json& member : members_) member = nullptr;
                member_ = nullptr;
                return true;
            default:
                return skip_value();
        }
    }
    bool end_object() override {
        if (skipped_ > 0) return --skipped_, true;
        if (at_ == At::Top) {
            at_ = At::End;
            return true;
        }
        if (at_ != At::Entry) return false;
        auto row = row_of_members(members_[0], members_[1], members_[2], members_[3], members_[4], std::nullopt);
        if (!row) return false;
        page_.rows.push_back(std::move(*row));
        at_ = At::Files;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipped_ > 0) return ++skipped_, true;
        if (at_ == At::Top && top_key_ == "files") {
            if (files_seen_) return false;  // the last "files" would count: read as a value
            files_seen_ = true;
            at_ = At::Files;
            return true;
        }
        if (at_ == At::Start || at_ == At::Files) return false;
        return skip_value();
    }
    bool end_array() override {
        if (skipped_ > 0) return --skipped_, true;
        if (at_ != At::Files) return false;
        at_ = At::Top;
        return true;
    }
    bool key(string_t& name) override {
        if (skipped_ > 0) return true;
        if (at_ == At::Top) {
            top_key_ = std::move(name);
        } else if (at_ == At::Entry) {
            member_ = member_of(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool whole() const { return at_ == At::End && files_seen_; }
    ListingPage page() && {
        page_.cursor = value_as_int64(cursor_);
        page_.next = value_as_string(next_);
        return std::move(page_);
    }

private:
    enum class At { Start, Top, Files, Entry, End };

    json* member_of(std::string_view name) {
        static constexpr std::array<std::string_view, 5> kNames = {"id", "path", "size", "mtime", "sha"};
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (name == kNames[i]) return &members_[i];
        return nullptr;
    }
    // A value of the page's own members or of an entry's; the last of a name counts.
    bool scalar(json value) {
        if (skipped_ > 0) return true;
        switch (at_) {
            case At::Top:
                if (top_key_ == "files") return false;
                if (top_key_ == "cursor") {
                    cursor_ = std::move(value);
                } else if (top_key_ == "next") {
                    next_ = std::move(value);
                }
                return true;
            case At::Entry:
                if (member_ != nullptr) *member_ = std::move(value);
                return true;
            default:
                return false;  // a bare value, or an entry that is no object
        }
    }
    // A nested object or array: none of the members read is one, so it
    // reads as null (no text, no number) and its inside is passed over.
    bool skip_value() {
        if (at_ == At::Top) {
            if (top_key_ == "cursor") cursor_ = nullptr;
            if (top_key_ == "next") next_ = nullptr;
        } else if (at_ == At::Entry) {
            if (member_ != nullptr) *member_ = nullptr;
        } else {
            return false;
        }
        skipped_ = 1;
        return true;
    }

    At at_ = At::Start;
    std::size_t skipped_ = 0;  // depth inside a value passed over
    std::string top_key_;
    bool files_seen_ = false;
    json cursor_;
    json next_;
    std::array<json, 5> members_;  // "id", "path", "size", "mtime", "sha" of the entry being read
    json* member_ = nullptr;       // where the entry's present value goes; none for another name
    ListingPage page_;
};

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
    return row_of_members(json_member(value, "id"), json_member(value, "path"), json_member(value, "size"),
                          json_member(value, "mtime"), json_member(value, "sha"), path);
}

std::optional<ListingPage> read_listing_page(std::string_view text) {
    ListingReader reader;
    if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true) || !reader.whole())
        return std::nullopt;
    return std::move(reader).page();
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
