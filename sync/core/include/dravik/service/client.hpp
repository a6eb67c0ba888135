// The service client of one engine: the one way the sync core talks to the
// service. Every request goes through one pipeline (`send_authorized`) that
// adds the bearer token, recovers once from a refused token, and turns
// transport and service failures into SyncError values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/service/http.hpp"
#include "dravik/service/throttle.hpp"
#include "dravik/service/tokens.hpp"

namespace dravik {

// The most of an answer that is read, by kind of answer. Real answers stay
// far below them (a listing page holds at most 5000 files); a larger one is
// not the service's, and holding it could exhaust memory.
inline constexpr std::size_t kAnswerLimit = 1u << 20;          // every answer but the three below
inline constexpr std::size_t kListingAnswerLimit = 16u << 20;  // a page of the listing or of the change feed
inline constexpr std::size_t kFolderListLimit = 32u << 20;     // the service's folder list, in one answer

// The most one JSON request may take, from sending it to the end of its
// answer: a real answer, a long poll of the change feed included, takes far
// less; one trickled out a few bytes a second would never end otherwise, as
// the HTTP client's idle limit sees bytes moving. Transfers of file contents
// have their own limits, by their progress.
inline constexpr std::chrono::milliseconds kAnswerTimeLimit = std::chrono::minutes(5);

// A service answer handed to its caller (json_answer.hpp).
struct JsonAnswer;

// The tokens in use. There is one slot per tokens folder in the whole
// program, shared by every client built on that folder and by their copies
// (every engine's client and the change watcher's): an account site that
// rotates refresh tokens revokes the whole sign-in when one refresh token is
// used twice, so two clients refused at the same moment must not both refresh.
// The lock is held for a moment to read the bearer token and through a whole
// recovery (refresh and save included), never while an ordinary request is
// under way.
struct TokenSlot {
    std::mutex mutex;
    Tokens tokens;  // guarded by mutex
};

// Copying a client shares its agents, limiters and tokens with the original.
// Clients built on the same tokens folder share their tokens too.
struct ApiClient {
    std::string server;                // base URL, no trailing "/"
    std::string account;               // account site's base URL, no trailing "/"; for the refresh only
    std::filesystem::path tokens_dir;  // where tokens.json lies
    std::string folder_prefix;         // a pair's place in the service; empty for the dravik folder
    HttpAgent main_agent;              // every request but waiting change-feed polls
    HttpAgent poll_agent;              // change-feed requests that wait
    std::string content_prefix;        // "/sync" with tokens, empty in key mode
    std::shared_ptr<Throttle> up_throttle;
    std::shared_ptr<Throttle> down_throttle;
    std::shared_ptr<TokenSlot> tokens;  // null in key mode
    Clock* clock = &real_clock();       // pauses between retries
    // The most a JSON request may take, its answer read to the end included.
    std::chrono::milliseconds answer_time_limit = kAnswerTimeLimit;

    bool key_mode() const { return tokens == nullptr; }
};

// Builds the engine's client from its settings; `SignedOut` when there are no
// tokens and the server URL does not allow key mode. While another client of
// the same tokens folder lives, the new one joins its tokens slot (taking the
// stored tokens when someone else wrote other ones since).
Result<ApiClient> make_api_client(const Config& config, Clock& clock = real_clock());

// Builds and sends one request with the given Authorization value ("Bearer
// ..."), or none. May be called twice, so it must build the same request again.
using RequestBuilder = std::function<Result<HttpResponse>(const std::optional<std::string>& authorization)>;

// A request with the Authorization header set when a value is given.
HttpRequest build_request(std::string method, std::string url, const std::optional<std::string>& authorization);
// The two builders of JSON requests; each request carries the client's `answer_time_limit`.
RequestBuilder build_post_json(const ApiClient& client, std::string url, std::string json_text);
RequestBuilder build_get_query(const ApiClient& client, std::string url, NameValues query,
                               const HttpAgent* agent = nullptr);

// The pipeline: the answer's status with the body unread, for statuses below
// 500 other than 401, and for 507.
Result<HttpResponse> send_authorized(const ApiClient& client, const RequestBuilder& builder);
// The pipeline, then the whole body read as JSON (null when unreadable). A
// number beyond any range is read as a discarded value (see
// `has_unreadable_member`) instead of making the whole body unreadable. A
// body longer than `limit` is the not-from-the-service error.
Result<JsonAnswer> send_and_read_json(const ApiClient& client, const RequestBuilder& builder,
                                      std::size_t limit = kAnswerLimit);

// POST of a compact JSON body (members in ascending key order) to server + path.
// Any status goes back to the caller, except a 200 whose body is not a JSON object.
Result<JsonAnswer> post_json(const ApiClient& client, std::string_view path, const nlohmann::json& body);
// GET of server + path with the pairs as the query; the object of a 200 answer.
Result<nlohmann::json> get_json(const ApiClient& client, std::string_view path, const NameValues& query,
                                std::size_t limit = kAnswerLimit);
// The same GET, with the text of a 200 answer as it came, for a caller that
// reads it without building it as a JSON value; an empty answer, any other
// status and a body longer than `limit` fail as with `get_json`.
Result<std::string> get_text(const ApiClient& client, std::string_view path, const NameValues& query,
                             std::size_t limit = kAnswerLimit);
// A 200 answer's text read as `get_json` reads it: its object, or the
// not-from-the-service error.
Result<nlohmann::json> answer_object(std::string_view text);

// The reason a failed JSON answer gives: its "error" string, else "no reason given".
std::string error_text_of(const nlohmann::json& body);
// An answer that cannot have come from the service (a network's sign-in page, perhaps).
SyncError not_from_server_error();
// A JSON object from the service that holds what cannot be read: a member
// missing or of another kind, or a number beyond any range. A Message error.
SyncError unreadable_answer_error();
// Whether a member of the object is a number beyond any range (read as a
// discarded value, so that the rest of its answer can still be read).
bool has_unreadable_member(const nlohmann::json& object);

// Compact JSON with members in ascending key order; invalid UTF-8 is a Message error.
Result<std::string> compact_json(const nlohmann::json& value);

}  // namespace dravik
