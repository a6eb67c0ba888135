#include "dravik/service/client.hpp"

#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dravik/base/notices.hpp"
#include "dravik/service/json_answer.hpp"

namespace dravik {
namespace {

using nlohmann::json;

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

SyncError server_answered(std::uint16_t status) {
    return SyncError::network("the server answered " + std::to_string(status));
}

std::optional<std::string> bearer_value(const ApiClient& client) {
    if (!client.tokens) return std::nullopt;
    std::lock_guard lock(client.tokens->mutex);
    return "Bearer " + client.tokens->tokens.access;
}

// Whether the person is still signed in: the token file is there.
bool signed_in(const ApiClient& client) {
    std::error_code ec;
    return std::filesystem::exists(client.tokens_dir / "tokens.json", ec);
}

// Asks the account site for a new token pair. Runs under the tokens lock.
// No text made here may carry a token: the answer's body is never quoted.
Result<void> refresh_tokens(const ApiClient& client, Tokens& tokens) {
    HttpRequest request = build_request("POST", client.account + "/oauth/token", std::nullopt);
    request.time_limit = client.answer_time_limit;
    request.body = HttpBody::form(
        {{"grant_type", "refresh_token"}, {"refresh_token", tokens.refresh}, {"client_id", tokens.client_id}});
    auto answer = client.main_agent.send(std::move(request));
    if (!answer) return fail(answer.error());
    const std::uint16_t status = answer->status();
    if (status == 400 || status == 401) return fail(SyncError::signed_out());
    if (status >= 400) return fail(server_answered(status));

    auto text = answer->read_all(kAnswerLimit);
    if (!text) return fail(text.error());
    json body = *text ? json::parse(**text, nullptr, /*allow_exceptions=*/false) : json(json::value_t::discarded);
    if (body.is_discarded()) return fail(SyncError::network("the sign-in answer was not JSON"));
    if (!body.is_object()) return fail(SyncError::signed_out());
    auto access = body.find("access_token");
    auto refresh = body.find("refresh_token");
    if (access == body.end() || !access->is_string() || refresh == body.end() || !refresh->is_string())
        return fail(SyncError::signed_out());

    tokens.access = access->get<std::string>();
    tokens.refresh = refresh->get<std::string>();
    // Signing out removes the file while a refresh may be on its way: writing
    // the new pair then would sign this computer back in behind the person.
    if (!signed_in(client)) return fail(SyncError::signed_out());
    return save_tokens(tokens, client.tokens_dir);
}

// The program's one slot for a tokens folder: the live one when some client
// holds it, else a new one with the stored tokens. A live slot takes the
// stored tokens only when they differ from its own, as a recovery would: a new
// sign-in wrote them.
std::shared_ptr<TokenSlot> token_slot_for(const std::filesystem::path& tokens_dir, Tokens stored) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<TokenSlot>> registry;  // guarded by registry_mutex

    std::error_code failed;
    std::filesystem::path key = std::filesystem::weakly_canonical(tokens_dir, failed);
    if (failed) key = std::filesystem::absolute(tokens_dir, failed).lexically_normal();
    std::shared_ptr<TokenSlot> slot;
    {
        std::lock_guard lock(registry_mutex);
        std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
        std::weak_ptr<TokenSlot>& entry = registry[key.string()];
        slot = entry.lock();
        if (!slot) {
            slot = std::make_shared<TokenSlot>();
            slot->tokens = std::move(stored);
            entry = slot;
            return slot;
        }
    }
    std::lock_guard lock(slot->mutex);
    if (stored.refresh != slot->tokens.refresh) slot->tokens = std::move(stored);
    return slot;
}

// After a first 401. Threads refused at the same moment queue on the lock, so
// the first one refreshes and the others find a new token and only resend.
Result<void> recover(const ApiClient& client, const std::optional<std::string>& sent) {
    TokenSlot& slot = *client.tokens;
    std::lock_guard lock(slot.mutex);
    if (sent && *sent != "Bearer " + slot.tokens.access) return {};
    if (auto stored = load_tokens(client.tokens_dir); stored && stored->refresh != slot.tokens.refresh) {
        slot.tokens = *stored;
        return {};
    }
    if (!signed_in(client)) return fail(SyncError::signed_out());
    return refresh_tokens(client, slot.tokens);
}

// A number no double can hold (1e400): the JSON reader refuses the whole text
// for it. So that one such value costs only the entry that holds it, each is
// read as a value of its own that no JSON text can give (a discarded value),
// which every reader of a member takes for something it cannot use, and
// `has_unreadable_member` finds.
constexpr std::string_view kOutOfRange = "\\u0000number out of range";  // as it stands in the JSON text
constexpr std::string_view kOutOfRangeValue = std::string_view("\0number out of range", 20);

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text with every number beyond a double's range put as a marked string;
// none when there is no such number, or when the text holds the mark itself.
std::optional<std::string> mark_numbers_out_of_range(std::string_view text) {
    if (text.find(kOutOfRange) != std::string_view::npos) return std::nullopt;
    std::string marked;
    bool found = false;
    bool in_string = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (!(c == '-' || (c >= '0' && c <= '9'))) continue;
        std::size_t end = i;
        while (end < text.size() && number_char(text[end])) ++end;
        const std::string number(text.substr(i, end - i));
        // Read as JSON numbers are, whatever the program's locale.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        if (std::isinf(::strtod_l(number.c_str(), nullptr, c_locale))) {
            marked.append(text.substr(copied, i - copied));
            marked.append("\"").append(kOutOfRange).append("\"");
            copied = end;
            found = true;
        }
        i = end - 1;
    }
    if (!found) return std::nullopt;
    marked.append(text.substr(copied));
    return marked;
}

// The answer's JSON; discarded when it is no JSON at all.
json parse_answer(std::string_view text) {
    json body = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!body.is_discarded()) return body;
    const auto marked = mark_numbers_out_of_range(text);
    if (!marked) return body;
    body = json::parse(*marked, nullptr, /*allow_exceptions=*/false);
    // Each marked number becomes the value no reader can use; the walk keeps
    // its own list of what is left, so that no nesting can exhaust the stack.
    std::vector<json*> left{&body};
    while (!left.empty()) {
        json* value = left.back();
        left.pop_back();
        if (value->is_string() && value->get_ref<const std::string&>() == kOutOfRangeValue) {
            *value = json(json::value_t::discarded);
        } else if (value->is_structured()) {
            for (auto& inner : *value) left.push_back(&inner);
        }
    }
    return body;
}

}  // namespace

Result<ApiClient> make_api_client(const Config& config, Clock& clock) {
    ApiClient client;
    client.server = without_trailing_slashes(config.server);
    client.account = without_trailing_slashes(config.account);
    client.tokens_dir = config.state_base.empty() ? config.state_dir : config.state_base;
    if (config.pair) client.folder_prefix = config.pair->there;

    auto tokens = load_tokens(client.tokens_dir);
    if (!tokens && client.server.find("/k/") == std::string::npos) return fail(SyncError::signed_out());

    // Tokens never travel unencrypted: refused here, before any request, with
    // a clear error (a person signed out is told that first).
    if (!address_allowed(client.server) || (!client.account.empty() && !address_allowed(client.account)))
        return fail(plain_http_refused());

    AgentOptions main;
    main.connect_timeout = std::chrono::seconds(20);
    main.read_timeout = std::chrono::seconds(120);
    main.write_timeout = std::chrono::seconds(120);
    AgentOptions poll = main;
    poll.read_timeout = std::chrono::seconds(80);
    client.main_agent = HttpAgent(main);
    client.poll_agent = HttpAgent(poll);

    client.content_prefix = tokens ? "/sync" : "";
    client.up_throttle = std::make_shared<Throttle>(config.up_kbps * 1024, clock);
    client.down_throttle = std::make_shared<Throttle>(config.down_kbps * 1024, clock);
    if (tokens) client.tokens = token_slot_for(client.tokens_dir, std::move(*tokens));
    client.clock = &clock;
    return client;
}

HttpRequest build_request(std::string method, std::string url, const std::optional<std::string>& authorization) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    return request;
}

RequestBuilder build_post_json(const ApiClient& client, std::string url, std::string json_text) {
    return [agent = client.main_agent, limit = client.answer_time_limit, url = std::move(url),
            text = std::move(json_text)](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("POST", url, authorization);
        request.time_limit = limit;
        request.body = HttpBody::json(text);
        return agent.send(std::move(request));
    };
}

RequestBuilder build_get_query(const ApiClient& client, std::string url, NameValues query, const HttpAgent* agent) {
    return [agent = agent ? *agent : client.main_agent, limit = client.answer_time_limit, url = std::move(url),
            query = std::move(query)](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("GET", url, authorization);
        request.time_limit = limit;
        request.query = query;
        return agent.send(std::move(request));
    };
}

Result<HttpResponse> send_authorized(const ApiClient& client, const RequestBuilder& builder) {
    bool recovered = false;
    while (true) {
        const auto authorization = bearer_value(client);
        auto answer = builder(authorization);
        if (!answer) return fail(answer.error());
        const std::uint16_t status = answer->status();
        if (status == 401) {
            if (recovered || client.key_mode()) return fail(SyncError::signed_out());
            recovered = true;
            if (auto ok = recover(client, authorization); !ok) return fail(ok.error());
            continue;
        }
        if (status == 507 || status < 500) return answer;
        return fail(server_answered(status));
    }
}

namespace {

// An answer's status and whole body (empty when it could not be read); a
// body over `limit` did not come from the service.
struct AnswerText {
    std::uint16_t status = 0;
    std::string body;
};

Result<AnswerText> send_and_read(const ApiClient& client, const RequestBuilder& builder, std::size_t limit) {
    auto answer = send_authorized(client, builder);
    if (!answer) return fail(answer.error());
    auto text = answer->read_all(limit);
    if (text && !*text) return fail(not_from_server_error());
    return AnswerText{answer->status(), text ? std::move(**text) : std::string()};
}

// A body as JSON: null when it is empty or not JSON.
json json_or_null(std::string_view body) {
    if (body.empty()) return nullptr;
    json parsed = parse_answer(body);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

}  // namespace

Result<JsonAnswer> send_and_read_json(const ApiClient& client, const RequestBuilder& builder, std::size_t limit) {
    auto answer = send_and_read(client, builder, limit);
    if (!answer) return fail(answer.error());
    return JsonAnswer{answer->status, json_or_null(answer->body)};
}

Result<JsonAnswer> post_json(const ApiClient& client, std::string_view path, const json& body) {
    auto text = compact_json(body);
    if (!text) return fail(text.error());
    auto answer = send_and_read_json(client, build_post_json(client, client.server + std::string(path), *text));
    if (!answer) return fail(answer.error());
    if (answer->status == 200 && !answer->body.is_object()) return fail(not_from_server_error());
    return answer;
}

Result<std::string> get_text(const ApiClient& client, std::string_view path, const NameValues& query,
                             std::size_t limit) {
    auto answer = send_and_read(client, build_get_query(client, client.server + std::string(path), query), limit);
    if (!answer) return fail(answer.error());
    if (answer->status != 200)
        return fail(SyncError::server(answer->status, error_text_of(json_or_null(answer->body))));
    if (answer->body.empty()) return fail(not_from_server_error());
    return std::move(answer->body);
}

Result<json> answer_object(std::string_view text) {
    json body = parse_answer(text);
    if (!body.is_object()) return fail(not_from_server_error());
    return body;
}

Result<json> get_json(const ApiClient& client, std::string_view path, const NameValues& query, std::size_t limit) {
    auto text = get_text(client, path, query, limit);
    if (!text) return fail(std::move(text.error()));
    return answer_object(*text);
}

std::string error_text_of(const json& body) {
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return "no reason given";
}

SyncError not_from_server_error() {
    return SyncError::network("the answer did not come from dravik; a network sign-in page, perhaps");
}

SyncError unreadable_answer_error() { return SyncError::message(std::string(kUnreadableAnswerText)); }

bool has_unreadable_member(const json& object) {
    if (!object.is_object()) return false;
    for (const auto& member : object)
        if (member.is_discarded()) return true;
    return false;
}

Result<std::string> compact_json(const json& value) {
    try {
        // nlohmann's objects keep their members sorted by key, byte-wise.
        return value.dump();
    } catch (const json::exception&) {
        return fail(SyncError::message("a request could not be written: a text is not valid UTF-8"));
    }
}

}  // namespace dravik
