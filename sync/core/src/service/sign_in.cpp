#include "dravik/service/sign_in.hpp"

#include "dravik/local/names.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/http.hpp"
#include "dravik/service/tokens.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace dravik {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two characters after a "%" as a byte: two hexadecimal digits, or a "+"
// sign and one digit (the way the number reader of the original decoder read them).
std::optional<unsigned char> escaped_byte(char first, char second) {
    const int low = hex_value(second);
    if (low < 0) return std::nullopt;
    if (first == '+') return static_cast<unsigned char>(low);
    const int high = hex_value(first);
    if (high < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// One code point of valid UTF-8 at `at`; advances `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The second white-space-separated piece of the text, or empty.
std::string second_piece(std::string_view text) {
    int piece = 0;
    std::size_t at = 0;
    std::size_t start = 0;
    bool inside = false;
    while (at < text.size()) {
        const std::size_t here = at;
        const bool space = is_unicode_space(next_code_point(text, at));
        if (!space && !inside) {
            inside = true;
            start = here;
            ++piece;
        } else if (space && inside) {
            inside = false;
            if (piece == 2) return std::string(text.substr(start, here - start));
        }
    }
    if (inside && piece == 2) return std::string(text.substr(start));
    return {};
}

}  // namespace

std::string base64url_nopad(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_nopad(digest);
}

namespace sign_in {

std::string decode_query_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size()) {
            if (auto byte = escaped_byte(value[i + 1], value[i + 2])) {
                bytes += static_cast<char>(*byte);
                i += 2;
            } else {
                bytes += c;
            }
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos)
            pairs[std::string(piece.substr(0, eq))] = decode_query_value(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

BrowserRequest parse_request(std::string_view bytes) {
    const std::string target = second_piece(utf8_lossy(bytes));
    BrowserRequest request;
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = parse_query(std::string_view(target).substr(question + 1));
    return request;
}

namespace {

// The one-line page around a text (which holds nothing HTML treats specially).
std::string page_with(std::string_view text) {
    std::string page =
        "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width,initial-scale=1'>"
        "<title>dravik</title><body style='font:18px system-ui;max-width:32em;margin:18vh auto;padding:0 1em;"
        "text-align:center'><p>";
    page += text;
    page += "</p>";
    return page;
}

}  // namespace

std::string answer_page(std::string_view lang, bool success) {
    std::string_view text;
    if (lang == "ko") {
        text = success ? "이 컴퓨터가 dravik에 연결되었습니다. 이 창은 닫아도 됩니다."
                       : "연결되지 않았습니다. 앱에서 다시 시도해 주세요.";
    } else if (lang == "es") {
        text = success ? "Este ordenador ya está conectado a dravik. Puedes cerrar esta ventana."
                       : "No se conectó. Vuelve a intentarlo desde la aplicación.";
    } else {
        text = success ? "This computer is now connected to dravik. You can close this window."
                       : "Not connected. Try again from the app.";
    }
    return page_with(text);
}

std::string not_this_sign_in_page(std::string_view lang) {
    if (lang == "ko") return page_with("이 응답은 진행 중인 로그인에 해당하지 않습니다.");
    if (lang == "es") return page_with("Esta respuesta no pertenece al inicio de sesión en curso.");
    return page_with("This answer does not belong to the sign-in in progress.");
}

std::string http_answer(std::string_view status, std::string_view body) {
    std::string answer = "HTTP/1.1 ";
    answer += status;
    answer += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    answer += body;
    return answer;
}

namespace {

// One accepted browser connection, read as its bytes arrive without ever
// waiting on it, so that no connection holds back another; closed when it goes.
class Connection {
public:
    Connection(int fd, Clock::Monotonic::time_point now) : fd_(fd), until_(now + read_limit), quiet_since_(now) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(fd_); }

    // Takes what has arrived; true once the request is complete: the end of
    // its head, a full buffer, the peer's close or a failed read. What was
    // read is the request in every case.
    bool read_available(Clock::Monotonic::time_point now) {
        std::array<char, request_limit> buffer{};
        while (bytes_.size() < request_limit) {
            const ssize_t got = ::recv(fd_, buffer.data(), request_limit - bytes_.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (got <= 0) return true;
            quiet_since_ = now;
            bytes_.append(buffer.data(), static_cast<std::size_t>(got));
            if (bytes_.find("\r\n\r\n") != std::string::npos) return true;
        }
        return true;
    }
    bool overdue(Clock::Monotonic::time_point now) const { return now >= until_; }
    // Since when nothing has arrived on it (its acceptance, or its last bytes).
    Clock::Monotonic::time_point quiet_since() const { return quiet_since_; }
    const std::string& bytes() const { return bytes_; }

    // Sends the whole answer (a small one, which the socket takes at once);
    // a browser that went away is not our concern.
    void send_all(std::string_view answer) {
        while (!answer.empty()) {
            const ssize_t sent = ::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return;
            answer.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

private:
    int fd_;
    Clock::Monotonic::time_point until_;
    Clock::Monotonic::time_point quiet_since_;
    std::string bytes_;
};

// The browser's "error" as the window shows it: short, and nothing but
// letters, digits, spaces and "_-.", whatever the page that sent it put there.
std::string plain_error(std::string_view error) {
    std::string shown;
    for (const char c : error) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '_' || c == '-' || c == '.';
        if (plain) shown += c;
        if (shown.size() == most_error_characters) break;
    }
    return shown;
}

// Answers one complete request. The result when it ends the wait: a callback
// carrying this sign-in's state, with its code or without. Every other request
// is answered and the wait goes on, so no other program on this computer can
// end the sign-in.
std::optional<Result<std::string>> serve(Connection& connection, std::string_view state, std::string_view lang) {
    const BrowserRequest request = parse_request(connection.bytes());
    if (request.path != "/callback") {
        connection.send_all(http_answer("404 Not Found", ""));
        return std::nullopt;
    }
    const auto field = [&](const char* name) -> const std::string* {
        const auto found = request.query.find(name);
        return found == request.query.end() ? nullptr : &found->second;
    };
    const std::string* given_state = field("state");
    const std::string* code = field("code");
    const bool ours = given_state != nullptr && *given_state == state;
    if (!ours) {
        // Another sign-in's (or nobody's): this one goes on, so the browser is
        // told only that, never that the computer is not connected.
        connection.send_all(http_answer("200 OK", not_this_sign_in_page(lang)));
        return std::nullopt;
    }
    const bool success = code != nullptr;
    connection.send_all(http_answer("200 OK", answer_page(lang, success)));
    if (success) return Result<std::string>(*code);
    if (const std::string* error = field("error"))
        return Result<std::string>(
            fail(SyncError::message("dravik did not connect this computer (" + plain_error(*error) + ").")));
    return Result<std::string>(
        fail(SyncError::message("The answer from the browser did not belong to this sign-in. Try again.")));
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(SyncError::from_errno(errno));
    LoopbackListener listener(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 128) < 0)
        return fail(SyncError::from_errno(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return fail(SyncError::from_errno(errno));
    listener.port_ = ntohs(address.sin_port);
    return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> LoopbackListener::set_nonblocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return fail(SyncError::from_errno(errno));
    return {};
}

Result<std::string> LoopbackListener::wait_for_callback(std::string_view state, std::string_view lang, Clock& clock,
                                                        Clock::Monotonic::time_point deadline) {
    std::vector<std::unique_ptr<Connection>> open;
    bool served = false;
    // Reads what every open connection has sent and answers those whose
    // request is complete or whose read limit has passed; the result when one
    // of them ends the wait.
    const auto serve_ready = [&]() -> std::optional<Result<std::string>> {
        for (auto it = open.begin(); it != open.end();) {
            Connection& connection = **it;
            const auto now = clock.now();
            if (!connection.read_available(now) && !connection.overdue(now)) {
                ++it;
                continue;
            }
            served = true;
            auto ended = serve(connection, state, lang);
            it = open.erase(it);
            if (ended) return ended;
        }
        return std::nullopt;
    };
    while (true) {
        if (clock.now() > deadline)
            return fail(SyncError::message("Nobody answered in the browser. Try signing in again."));
        served = false;
        // Every connection waiting is taken at once and read as it is taken:
        // a browser sends its request at once, so it is answered before any
        // later connection could crowd it out. When too many are open, the one
        // that has sent nothing for longest gives way.
        while (true) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0 && errno == EINTR) continue;
            if (fd < 0) break;
            served = true;
            open.push_back(std::make_unique<Connection>(fd, clock.now()));
            if (clock.now() > deadline) break;  // a flood that never lets up still ends the wait
            if (auto ended = serve_ready()) return std::move(*ended);
            if (open.size() > most_connections) {
                open.erase(std::ranges::min_element(
                    open, {}, [](const std::unique_ptr<Connection>& c) { return c->quiet_since(); }));
            }
        }
        if (auto ended = serve_ready()) return std::move(*ended);
        if (!served) clock.sleep_for(accept_pause);
    }
}

}  // namespace sign_in
}  // namespace dravik

namespace dravik {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds account_time_limit{30};

// The account site's requests go through an agent of their own, separate from
// the service client's, with the HTTP client's default User-Agent.
HttpAgent account_agent() {
    AgentOptions options;
    options.connect_timeout = account_time_limit;
    options.read_timeout = account_time_limit;
    options.write_timeout = account_time_limit;
    options.overall_timeout = account_time_limit;
    options.user_agent.clear();
    return HttpAgent(options);
}

// The answer's JSON; an answer too large for any real one reads as unreadable.
Json read_json_body(HttpResponse& response) {
    auto body = response.read_all(kAnswerLimit);
    if (!body || !*body) return nullptr;
    return Json::parse(**body, nullptr, false);  // a discarded (unreadable) value
}

// An answer of the account site that went through `map_oauth_result`.
struct OAuthAnswer {
    std::uint16_t status = 0;
    Json body;  // null when the body was empty or not JSON
};

Result<OAuthAnswer> map_oauth_result(Result<HttpResponse> outcome) {
    if (!outcome) return fail(outcome.error());
    OAuthAnswer answer{outcome->status(), read_json_body(*outcome)};
    if (answer.body.is_discarded()) answer.body = nullptr;
    if (answer.status < 400) return answer;
    std::string reason = "no reason given";
    if (answer.body.is_object()) {
        const auto description = answer.body.find("error_description");
        const auto error = answer.body.find("error");
        if (description != answer.body.end() && description->is_string()) {
            reason = description->get<std::string>();
        } else if (error != answer.body.end() && error->is_string()) {
            reason = error->get<std::string>();
        }
    }
    return fail(SyncError::server(answer.status, std::move(reason)));
}

std::optional<std::string> string_member(const Json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    const auto found = body.find(name);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The redirect URI is registered without a port: the loopback listener gets a
// new one every time, and the account site matches loopback redirects on any port.
Result<std::string> register_client(const HttpAgent& agent, const std::string& account, const std::string& device) {
    nlohmann::ordered_json body;
    body["client_name"] = device;
    body["grant_types"] = {"authorization_code", "refresh_token"};
    body["redirect_uris"] = {"http://127.0.0.1/callback"};
    body["response_types"] = {"code"};
    body["token_endpoint_auth_method"] = "none";
    HttpRequest request;
    request.method = "POST";
    request.url = account + "/oauth/register";
    request.body = HttpBody::json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    auto answer = map_oauth_result(agent.send(std::move(request)));
    if (!answer) return fail(answer.error());
    auto client_id = string_member(answer->body, "client_id");
    if (!client_id) return fail(SyncError::server(0, "dravik did not accept this app"));
    return *client_id;
}

// The secrets of one sign-in: the PKCE verifier and its challenge, and the state.
struct Proof {
    std::string verifier;
    std::string challenge;
    std::string state;
};

Result<Proof> make_proof(RandomSource& random) {
    const SyncError no_random = SyncError::message("the system gave no random numbers");
    std::array<std::uint8_t, 32> verifier_bytes{};
    if (!random.fill(verifier_bytes)) return fail(no_random);
    auto state = random_hex(random, 12);
    if (!state) return fail(no_random);
    Proof proof;
    proof.verifier = base64url_nopad(verifier_bytes);
    proof.challenge = pkce_challenge(proof.verifier);
    proof.state = std::move(*state);
    return proof;
}

std::string authorize_address(const std::string& account, const std::string& client_id, const std::string& redirect_uri,
                              const Proof& proof) {
    return account + "/oauth/authorize?response_type=code&client_id=" + percent_encode(client_id) +
           "&redirect_uri=" + percent_encode(redirect_uri) + "&scope=sync&state=" + proof.state +
           "&code_challenge=" + proof.challenge + "&code_challenge_method=S256";
}

Result<Tokens> exchange_code(const HttpAgent& agent, const std::string& account, const std::string& code,
                             const std::string& client_id, const std::string& redirect_uri, const Proof& proof) {
    HttpRequest request;
    request.method = "POST";
    request.url = account + "/oauth/token";
    request.body = HttpBody::form({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"client_id", client_id},
                                   {"redirect_uri", redirect_uri},
                                   {"code_verifier", proof.verifier}});
    auto answer = map_oauth_result(agent.send(std::move(request)));
    if (!answer) return fail(answer.error());
    auto access = string_member(answer->body, "access_token");
    auto refresh = string_member(answer->body, "refresh_token");
    if (!access || !refresh) return fail(SyncError::server(0, "dravik gave no key"));
    return Tokens{client_id, std::move(*access), std::move(*refresh)};
}

}  // namespace

Result<void> browser_sign_in(const Config& settings, const SignInSeams& seams) {
    Clock& clock = seams.clock != nullptr ? *seams.clock : real_clock();
    const std::string account = without_trailing_slashes(settings.account);

    auto listener = sign_in::LoopbackListener::open();
    if (!listener) return fail(listener.error());
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
    const HttpAgent agent = account_agent();

    auto client_id = register_client(agent, account, settings.device);
    if (!client_id) return fail(client_id.error());

    auto proof = make_proof(seams.random != nullptr ? *seams.random : system_random());
    if (!proof) return fail(proof.error());

    const std::string address = authorize_address(account, *client_id, redirect_uri, *proof);
    (seams.opener != nullptr ? *seams.opener : real_system_opener()).open_with_system(address);

    if (auto nonblocking = listener->set_nonblocking(); !nonblocking) return fail(nonblocking.error());
    const auto deadline = clock.now() + sign_in::wait_limit;
    auto code = listener->wait_for_callback(proof->state, settings.lang, clock, deadline);
    listener->close();
    if (!code) return fail(code.error());

    auto tokens = exchange_code(agent, account, *code, *client_id, redirect_uri, *proof);
    if (!tokens) return fail(tokens.error());
    return save_tokens(*tokens, settings.state_dir);
}

}  // namespace dravik
