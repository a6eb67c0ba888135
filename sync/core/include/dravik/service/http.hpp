// The HTTP/1.1 client of the sync core, over libcurl. An agent carries the
// time-outs and the User-Agent and keeps a small pool of connections; a request
// goes out with `send`, which returns as soon as the answer's status and
// headers are in, leaving the body to be read (or streamed) by the caller.
// Redirects are never followed, so a bearer token cannot travel to another host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik {

inline constexpr const char* kUserAgent = "dravik-sync/0.2.0";

struct AgentOptions {
    std::chrono::milliseconds connect_timeout{20000};
    // libcurl has one idle limit for both directions: no byte moving either way
    // for the shorter of these two ends the request.
    std::chrono::milliseconds read_timeout{120000};
    std::chrono::milliseconds write_timeout{120000};
    std::chrono::milliseconds overall_timeout{0};  // 0 = none
    std::string user_agent = kUserAgent;
};

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Reads up to `space` bytes into `buffer`; 0 means the end, kBodyBroken that
// the body cannot go on (the request then ends at once and fails).
using ByteReader = std::function<std::size_t(char* buffer, std::size_t space)>;
inline constexpr std::size_t kBodyBroken = static_cast<std::size_t>(-1);

struct HttpBody {
    enum class Kind { Empty, Bytes, Stream };
    Kind kind = Kind::Empty;
    std::string bytes;         // Bytes
    std::string content_type;  // Bytes and Stream; empty sends none
    ByteReader reader;         // Stream: called while the request goes out
    std::uint64_t length = 0;  // Stream: announced as Content-Length

    static HttpBody empty() { return {}; }
    static HttpBody of_bytes(std::string bytes, std::string content_type);
    static HttpBody json(std::string text);          // "application/json"
    static HttpBody form(const NameValues& fields);  // "application/x-www-form-urlencoded"
    static HttpBody stream(ByteReader reader, std::uint64_t length, std::string content_type);
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    NameValues headers;
    NameValues query;  // appended to the URL, percent-encoded, in this order
    HttpBody body;
    // The most the whole request may take, its answer's body included; 0: the
    // agent's overall time-out.
    std::chrono::milliseconds time_limit{0};
};

class HttpTransfer;

// Ends requests from outside their thread. Once `cancel` is called, a request
// of an agent that carries this handle ends at once with a `Network` error,
// whether it waits for its answer's head or its body is being read, and later
// requests of that agent fail at once. Copies share one state.
class HttpCancel {
public:
    HttpCancel();
    void cancel() const;
    bool cancelled() const;

private:
    friend class HttpTransfer;
    friend class HttpAgent;
    struct State;
    std::shared_ptr<State> state_;
};

// An answer whose status and headers have arrived; the body is read on demand.
// Dropping it before the end closes that connection.
class HttpResponse {
public:
    explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const;
    // The last value of a header, the name compared ignoring case.
    std::optional<std::string> header(std::string_view name) const;
    // Up to `space` bytes of the body; 0 at its end. A broken or short body is
    // a `Network` error carrying the transport's description.
    Result<std::size_t> read(char* buffer, std::size_t space);
    // The rest of the body; none when it is longer than `limit` bytes (then no
    // more of it is read, whatever the peer sends or announces).
    Result<std::optional<std::string>> read_all(std::size_t limit);

private:
    std::unique_ptr<HttpTransfer> transfer_;
};

class HttpAgent {
public:
    explicit HttpAgent(AgentOptions options = {});

    const AgentOptions& options() const;
    // Sends the request and waits for the answer's head. No answer at all
    // (name lookup, connection, time-out, TLS) is a `Network` error.
    Result<HttpResponse> send(HttpRequest request) const;
    // This agent (its settings and its connections) with requests that
    // `cancel` ends.
    HttpAgent with_cancel(HttpCancel cancel) const;

private:
    friend class HttpTransfer;
    struct Pool;
    std::shared_ptr<Pool> pool_;
    std::optional<HttpCancel> cancel_;
};

// Whether a request may go to this address: https anywhere, plain http only
// to this computer's own addresses (127.0.0.0/8, ::1, "localhost"), so that a
// bearer token never travels unencrypted; an address without its scheme written
// out is refused. Every request is checked by `send`.
bool address_allowed(std::string_view url);
// The error for an address that is not allowed.
SyncError plain_http_refused();

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
std::string percent_encode(std::string_view text);

// One URL path segment made from an identifier the service gave: encoded so
// that no "/", "?", "#", "%" or dot segment in it can change the request's target.
std::string path_segment(std::string_view id);

}  // namespace dravik
