// The service's endpoints other than uploads and downloads, each one operation
// on an ApiClient, and the translation between a folder pair's local paths and
// the service's paths. Answers of the wrong shape are refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dravik/base/error.hpp"
#include "dravik/base/rows.hpp"
#include "dravik/service/client.hpp"

namespace dravik {

// One change in the service, its paths already translated to local ones.
struct ChangeEvent {
    std::optional<std::uint64_t> size;  // "size"
    std::optional<double> mtime;        // "mtime": seconds since the epoch with fractions
    std::string kind;                   // "put", "delete" or "move"
    std::string id;                     // the service's identifier of the file
    std::string path;                   // local relative path; empty for an event that left the folder
    std::optional<std::string> was;     // a move's former path; none when absent or outside the folder
    std::optional<std::string> sha;     // 64 lower-case hex characters, or none
    std::int64_t n = 0;                 // sequence number
    // A member held a number beyond any range: what the file holds is not
    // known, so the event carries no hash, size or time.
    bool unreadable = false;

    bool operator==(const ChangeEvent&) const = default;
};

// One answer of the change feed.
struct ChangeBatch {
    std::vector<ChangeEvent> events;
    std::int64_t cursor = 0;  // where the next request continues
    bool reset = false;       // forget the mirror and list everything again
    bool more = false;        // further changes wait behind this batch

    bool operator==(const ChangeBatch&) const = default;
};

// The service path of a local relative path: "{prefix}/{path}" for a pair.
std::string remote_path(const ApiClient& client, std::string_view local_path);
// The local relative path of a service path, or none when it lies outside the pair's place.
std::optional<std::string> local_path_of(std::string_view prefix, std::string_view service_path);
// A file entry the service sent; none unless "id" (and, without `path`, "path") are strings.
std::optional<RemoteRow> remote_row_from_json(const nlohmann::json& value,
                                              const std::optional<std::string>& path = std::nullopt);
// One page of the full listing ("/sync/list"): its file entries' rows in the
// order sent (paths as the service spells them), "cursor" and "next".
struct ListingPage {
    std::vector<RemoteRow> rows;
    std::optional<std::int64_t> cursor;  // as `value_as_int64` reads it
    std::optional<std::string> next;     // as `value_as_string` reads it
};
// A listing page's text read straight into rows, without a JSON value of the
// page: what `remote_row_from_json` makes of each entry of "files". None
// unless the text is an object whose "files" is one array of entries that
// each make a row; the caller then reads it as a JSON value, which says what
// is wrong with it (or finds a number beyond any range in it).
std::optional<ListingPage> read_listing_page(std::string_view text);
// The text of a JSON string; none for any other value.
std::optional<std::string> value_as_string(const nlohmann::json& value);
// A JSON integer that fits a signed 64-bit number; none for any other value.
std::optional<std::int64_t> value_as_int64(const nlohmann::json& value);
// The member `key` of a JSON object, or null when it has none (or is no object).
const nlohmann::json& json_member(const nlohmann::json& object, const char* key);
// A content hash the service gave: kept only in its one valid form, 64 lower-case hex characters.
bool is_sha256_hex(std::string_view text);

// POSTs whose statuses the callers tell apart; paths are local relative paths.
Result<JsonAnswer> remote_move(const ApiClient& client, std::string_view from, std::string_view to,
                               const std::optional<std::string>& base);
Result<JsonAnswer> remote_mkdir(const ApiClient& client, std::string_view path);
Result<JsonAnswer> remote_delete_dir(const ApiClient& client, std::string_view path);
Result<JsonAnswer> remote_delete_file(const ApiClient& client, std::string_view path,
                                      const std::optional<std::string>& base);

// The change feed from `cursor`; with `wait` > 0 the service may hold the
// request open that many seconds (on the client's poll agent).
Result<ChangeBatch> get_changes(const ApiClient& client, std::int64_t cursor, std::uint32_t wait);
// The service's folders inside this client's place, as local paths.
Result<std::vector<std::string>> list_folders(const ApiClient& client);

}  // namespace dravik
