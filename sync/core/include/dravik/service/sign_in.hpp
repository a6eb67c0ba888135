// Browser sign-in: connects this computer to the person's account with the
// OAuth 2 authorization-code flow for native applications. The app registers
// itself as a public client (no secret exists), opens the authorization page in
// the system browser with a PKCE challenge and a state value, receives the
// browser's redirect on a listener of its own on 127.0.0.1, answers the browser
// with a small page, exchanges the code for tokens and stores them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"

namespace dravik {

// What the sign-in asks of the system, replaceable in tests; null: the system's own.
struct SignInSeams {
    Clock* clock = nullptr;
    // Hands the authorization address to the browser and returns at once.
    SystemOpener* opener = nullptr;
    RandomSource* random = nullptr;
};

// Blocks until the sign-in ends; on success `tokens.json` is in
// `settings.state_dir`. Uses `settings.account`, `device`, `lang`, `state_dir`.
Result<void> browser_sign_in(const Config& settings, const SignInSeams& seams = {});

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_nopad(std::span<const std::uint8_t> bytes);

// The PKCE S256 challenge of a verifier: base64url_nopad(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

// The pieces of the loopback conversation, small enough to check one by one.
namespace sign_in {

inline constexpr std::chrono::seconds wait_limit{600};
inline constexpr std::chrono::milliseconds accept_pause{150};
inline constexpr std::chrono::seconds read_limit{5};
inline constexpr std::size_t request_limit = 8192;
// Connections read side by side; beyond them the one that has sent nothing
// for longest gives way.
inline constexpr std::size_t most_connections = 32;
// The most of the browser's "error" the window shows.
inline constexpr std::size_t most_error_characters = 64;

// What the browser asked for: the path of the request target and its query.
struct BrowserRequest {
    std::string path;
    std::map<std::string, std::string> query;  // a name given twice keeps its last value
};

// Reads the request's bytes (possibly cut short) as the browser's request.
BrowserRequest parse_request(std::string_view bytes);

// Splits a query at "&" into names (unchanged) and decoded values.
std::map<std::string, std::string> parse_query(std::string_view query);

// Decodes one query value: "+" is a space, "%" with a hexadecimal byte is that
// byte, any other "%" stays; the outcome is UTF-8 with invalid sequences replaced.
std::string decode_query_value(std::string_view value);

// The page shown in the browser once the callback arrived, in the settings'
// language ("ko", "es", anything else English).
std::string answer_page(std::string_view lang, bool success);
// The page answered to a callback of another sign-in, in the same language:
// it says only that, since this sign-in goes on.
std::string not_this_sign_in_page(std::string_view lang);

// The whole answer to the browser: status line, headers and body.
// `status` is "200 OK" or "404 Not Found".
std::string http_answer(std::string_view status, std::string_view body);

// A TCP listener on 127.0.0.1 with a port the system chose; closed when it goes.
class LoopbackListener {
public:
    static Result<LoopbackListener> open();

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    std::uint16_t port() const { return port_; }
    Result<void> set_nonblocking();

    // Waits until a request for "/callback" carrying `state` or the deadline;
    // connections are read side by side, so none holds back another. Other
    // paths are answered 404, a callback with another state (or none) with
    // the page saying it is not this sign-in's, and the wait goes on. The callback of this sign-in is
    // answered with the page in `lang`; the result is its "code", or, without
    // one, an error carrying its "error" (short and plain).
    Result<std::string> wait_for_callback(std::string_view state, std::string_view lang, Clock& clock,
                                          Clock::Monotonic::time_point deadline);

    // Stops listening at once (also done by the destructor).
    void close();

private:
    LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace sign_in
}  // namespace dravik
