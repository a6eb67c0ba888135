/*
 * Sends HTTP requests through libcurl on the calling thread, one request at a time per pooled
 * handle pair. HttpAgent::send takes a handle from the shared Pool, and HttpTransfer::start sets
 * it up. The transfer then drives curl with curl_multi_perform and curl_multi_poll until the final
 * response head is known. HttpResponse pulls the body through HttpTransfer::read, which pauses
 * curl whenever the unread buffer is full. An HttpCancel shares a flag and a list of multi handles
 * with every transfer started under it, so cancel() can wake them. When the transfer is destroyed,
 * its handle goes back to the pool.
 */
#include "dravik/service/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "dravik/local/names.hpp"

namespace dravik {
namespace {

// The body is handed to the caller through this buffer; beyond it the transfer
// pauses, so a fast connection never piles a download up in memory.
constexpr std::size_t kBufferedBodyLimit = 1 << 20;
// give_back keeps at most this many handles idle; a handle returned beyond this count is
// destroyed.
constexpr std::size_t kIdleHandles = 8;
// The one error text for a cancelled request, whether the cancel came before start registered it
// or during the transfer.
constexpr const char* kStopped = "the request was stopped";
// What may stand around a header's name and value on its line.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// Runs before any handle exists, because HttpAgent's constructor calls it; call_once makes agents
// built on several threads initialise curl only once.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The unreserved set: percent_encode copies these bytes as they are and escapes every other byte.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The size check comes first, so std::equal never reads past the end of b; only ASCII letters
// fold.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Used to refuse header names and values that hold CR or LF.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// One pooled connection holder: a multi handle keeps the connection cache and
// the easy handle runs one request at a time.
struct Handle {
    // Each request has its own multi handle, so curl_multi_wakeup from cancel() reaches that
    // request only.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

// Takes the pair by value; either pointer may be null when take() failed half way.
void destroy(Handle handle) {
    if (handle.easy) curl_easy_cleanup(handle.easy);
    if (handle.multi) curl_multi_cleanup(handle.multi);
}

}  // namespace

// One State is shared by every copy of an HttpCancel and by each transfer started under it.
struct HttpCancel::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;             // guards running
    std::vector<CURLM*> running;  // the multi handles of the requests under way
};

// Copies of an HttpCancel share this State, so cancelling through any copy stops every request
// registered by any of them.
HttpCancel::HttpCancel() : state_(std::make_shared<State>()) {}

// The mutex is held across the store and the wakeups; start() checks the flag and registers under
// the same mutex, so a starting transfer either sees the flag or is already in running when this
// wakes it.
void HttpCancel::cancel() const {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
    // A transfer waiting in curl_multi_poll returns at once; one about to wait
    // returns from its next wait.
    for (CURLM* multi : state_->running) curl_multi_wakeup(multi);
}

// The acquire load pairs with the release store in cancel().
bool HttpCancel::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

// The pool is held by shared_ptr from the agent, from copies made by with_cancel and from each
// transfer, so it outlives an agent while a response is still alive.
struct HttpAgent::Pool {
    AgentOptions options;
    std::mutex mutex;  // guards idle
    std::vector<Handle> idle;

    ~Pool() {
        for (auto& handle : idle) destroy(handle);
    }

    // Reuses the most recently returned idle pair; otherwise it makes a new pair outside the lock.
    // If either init fails, both are destroyed and nullopt comes back.
    std::optional<Handle> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handle handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        Handle handle{curl_multi_init(), curl_easy_init()};
        if (!handle.multi || !handle.easy) {
            destroy(handle);
            return std::nullopt;
        }
        return handle;
    }

    // The reset clears every option the finished request set, including callback data pointing at
    // the transfer that is going away.
    void give_back(Handle handle) {
        curl_easy_reset(handle.easy);
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleHandles) {
            idle.push_back(handle);
            return;
        }
        destroy(handle);
    }
};

// One request in flight, from sending to the end of its body.
class HttpTransfer {
public:
    // Owns the handle from here on; the destructor always gives it back to the pool.
    HttpTransfer(std::shared_ptr<HttpAgent::Pool> pool, Handle handle, HttpRequest request,
                 std::shared_ptr<HttpCancel::State> cancel)
        : pool_(std::move(pool)), handle_(handle), request_(std::move(request)), cancel_(std::move(cancel)) {}

    // The teardown order is to leave the cancel list, detach the easy handle from the multi, free
    // the header list, and then hand the pair back.
    ~HttpTransfer() {
        if (cancel_) {
            // Before the handle goes back to the pool, where another request may use it.
            std::lock_guard lock(cancel_->mutex);
            std::erase(cancel_->running, handle_.multi);
        }
        // added_ is set only after curl_multi_add_handle succeeded, so a transfer that failed in
        // start() skips the removal.
        if (added_) curl_multi_remove_handle(handle_.multi, handle_.easy);
        if (headers_) curl_slist_free_all(headers_);
        pool_->give_back(handle_);
    }

    Result<void> start();
    // Waits for the head; a transport failure before it is the request's failure.
    Result<void> wait_for_head();
    Result<std::size_t> read(char* buffer, std::size_t space);

    std::uint16_t status() const { return status_; }
    // The name compares without case; when a header repeats, the last value wins, and an absent
    // header gives nullopt.
    std::optional<std::string> header(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [key, value] : response_headers_)
            if (equal_ignoring_case(key, name)) found = value;
        return found;
    }

private:
    // Each callback receives this transfer as self through the matching *DATA option that start()
    // sets.
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_upload(char* data, size_t size, size_t count, void* self);

    void pump();
    void wait_for_socket();
    // True when the request was cancelled; it then counts as finished with an error.
    bool cancelled();
    // Prefers the text curl wrote into error_buffer_ and falls back to curl_easy_strerror of
    // result_; trailing line breaks are trimmed.
    SyncError failure() const {
        std::string text = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(result_);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return SyncError::network(text);
    }

    std::shared_ptr<HttpAgent::Pool> pool_;
    Handle handle_;
    HttpRequest request_;
    std::shared_ptr<HttpCancel::State> cancel_;  // null: nothing ends this request from outside
    std::string url_;
    // Handed to CURLOPT_HTTPHEADER, which does not copy the list; it is freed only after the easy
    // handle has left the multi.
    curl_slist* headers_ = nullptr;
    bool added_ = false;
    // Zero-filled, so failure() can tell whether curl or cancelled() wrote a message.
    char error_buffer_[CURL_ERROR_SIZE] = {};

    // head_done_ marks the final head as seen. finished_ is set when curl reports done, a multi
    // call fails or a cancel is seen. paused_ is set when on_body refused a block.
    bool head_done_ = false;
    bool finished_ = false;
    bool paused_ = false;
    CURLcode result_ = CURLE_OK;
    std::uint16_t status_ = 0;
    NameValues response_headers_;
    // Bytes received but not yet read start at body_at_ in body_.
    std::string body_;
    std::size_t body_at_ = 0;
};

// Curl calls this once per head line, including the status line and the blank line that ends a
// head. Returning the full length tells curl the line was taken.
size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 1xx answer): forget the earlier one.
        t->response_headers_.clear();
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->handle_.easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim head such as 100 Continue ends here without setting head_done_; its
        // successor's status line then clears the headers.
        if (code >= 200) {
            t->status_ = static_cast<std::uint16_t>(code);
            t->head_done_ = true;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Spaces, tabs and the line's end only: other bytes belong to the header.
        t->response_headers_.emplace_back(trim_ascii(line.substr(0, colon), kHeaderSpace),
                                          trim_ascii(line.substr(colon + 1), kHeaderSpace));
    }
    return size * count;
}

// With 1 MiB already unread, the block is refused and curl holds it until CURLPAUSE_CONT. Because
// the check runs before the append, the unread part can pass the limit by at most one block.
size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (t->body_.size() - t->body_at_ >= kBufferedBodyLimit) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Once the reader has taken everything, the string restarts from empty so it does not grow for
    // the whole download.
    if (t->body_at_ == t->body_.size()) {
        t->body_.clear();
        t->body_at_ = 0;
    }
    t->body_.append(data, size * count);
    return size * count;
}

// Pulls the next upload bytes from the stream body's reader; kBodyBroken from the reader aborts
// the transfer.
size_t HttpTransfer::on_upload(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t n = t->request_.body.reader(data, size * count);
    return n == kBodyBroken ? CURL_READFUNC_ABORT : n;
}

// Builds the URL, checks its address, and sets the options, headers and method. It then registers
// with the cancel state and adds the easy handle to the multi. An early return leaves added_
// false.
Result<void> HttpTransfer::start() {
    CURL* easy = handle_.easy;
    const AgentOptions& options = pool_->options;

    url_ = request_.url;
    if (!request_.query.empty()) {
        url_ += url_.find('?') == std::string::npos ? '?' : '&';
        bool first = true;
        for (const auto& [name, value] : request_.query) {
            if (!first) url_ += '&';
            first = false;
            url_ += percent_encode(name) + "=" + percent_encode(value);
        }
    }

    // The check runs on the final URL, after the query was added.
    if (!address_allowed(url_)) return fail(plain_http_refused());
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "https");
    // Redirects are not followed, so a 3xx answer reaches the caller as its status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // A positive per-request time_limit overrides overall_timeout; when both are zero there is no
    // total limit.
    const auto overall = request_.time_limit.count() > 0 ? request_.time_limit : options.overall_timeout;
    if (overall.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
    // libcurl has no separate read and write time-outs: a transfer that moves
    // no byte, in either direction, for the shorter of the two is ended.
    const auto idle = std::min(options.read_timeout, options.write_timeout);
    // The count is taken as milliseconds and rounded up to whole seconds, with at least one. Read
    // 30000 ms and write 2500 ms give 2500, then (2500+999)/1000 = 3 seconds; 0 ms gives 1 second.
    const long idle_seconds = std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
    // A speed below one byte per second for idle_seconds ends the transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle_seconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    // Headers: a line break in a name or value would smuggle further headers in.
    for (const auto& [name, value] : request_.headers) {
        // An empty name is refused too, with the same message.
        if (has_line_break(name) || has_line_break(value) || name.empty())
            return fail(SyncError::message("a request header holds a line break"));
        // curl_slist_append copies the string, so the temporary may go.
        headers_ = curl_slist_append(headers_, (name + ": ").append(value).c_str());
    }
    if (has_line_break(request_.body.content_type))
        return fail(SyncError::message("a request header holds a line break"));
    if (!request_.body.content_type.empty())
        headers_ = curl_slist_append(headers_, ("Content-Type: " + request_.body.content_type).c_str());
    // Without this curl waits for a "100 Continue" before larger bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);

    const std::string& method = request_.method;
    HttpBody& body = request_.body;
    // A GET with a body does not take this branch; it falls into the POST branch and is renamed to
    // GET by CUSTOMREQUEST.
    if (method == "GET" && body.kind == HttpBody::Kind::Empty) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // HEAD reads no response body, whatever body kind the request holds.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Every other method is set up as a POST carrying the body and is then renamed, so for
        // example a PUT with a Stream body sends its reader's bytes.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        switch (body.kind) {
            case HttpBody::Kind::Empty:
                // Zero-length fields give a POST with an empty body instead of one read through a
                // read function.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
                break;
            case HttpBody::Kind::Bytes:
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
                // POSTFIELDS does not copy; the bytes live in request_, which stays until the
                // transfer is destroyed.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.bytes.data());
                break;
            case HttpBody::Kind::Stream:
                // The length goes out up front, and the bytes are pulled through on_upload as curl
                // sends.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length));
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpTransfer::on_upload);
                curl_easy_setopt(easy, CURLOPT_READDATA, this);
                break;
        }
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The flag check and the registration share the mutex with cancel(); a request cancelled
    // before it starts fails here with kStopped.
    if (cancel_) {
        std::lock_guard lock(cancel_->mutex);
        if (cancel_->cancelled.load(std::memory_order_acquire)) return fail(SyncError::network(kStopped));
        cancel_->running.push_back(handle_.multi);
    }
    // Nothing is sent yet; the first pump() drives the request.
    if (curl_multi_add_handle(handle_.multi, easy) != CURLM_OK)
        return fail(SyncError::network("the request could not be started"));
    added_ = true;
    return {};
}

// The first call that sees the flag marks the transfer finished with an aborted result and
// kStopped; later calls only return true, so that outcome is not overwritten.
bool HttpTransfer::cancelled() {
    if (!cancel_ || !cancel_->cancelled.load(std::memory_order_acquire)) return false;
    if (!finished_) {
        finished_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
        std::snprintf(error_buffer_, sizeof error_buffer_, "%s", kStopped);
    }
    return true;
}

// One step of curl_multi_perform, inside which the header, body and upload callbacks run. A
// multi-level error ends the transfer as a send error carrying the multi error text.
void HttpTransfer::pump() {
    if (cancelled()) return;
    int running = 0;
    CURLMcode code = curl_multi_perform(handle_.multi, &running);
    if (code != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_SEND_ERROR;
        std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(code));
        return;
    }
    int queued = 0;
    // Drains curl's message queue; a DONE message carries the transfer's final CURLcode.
    while (CURLMsg* message = curl_multi_info_read(handle_.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = message->data.result;
        }
    }
}

void HttpTransfer::wait_for_socket() {
    // curl_multi_poll also wakes for curl's own timers, so the time-outs hold,
    // and for a cancel.
    if (!finished_) curl_multi_poll(handle_.multi, nullptr, 0, 1000, nullptr);
    cancelled();
}

// Loops pump and wait until a final head or the end. A cancel is checked after the loop, so a
// request cancelled after its head arrived still fails here.
Result<void> HttpTransfer::wait_for_head() {
    while (!head_done_ && !finished_) {
        pump();
        if (!head_done_) wait_for_socket();
    }
    if (cancelled()) return fail(failure());
    if (head_done_) return {};
    if (result_ != CURLE_OK) return fail(failure());
    // Finished without a head we saw (e.g. a head-less answer): take what curl knows.
    long code = 0;
    curl_easy_getinfo(handle_.easy, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<std::uint16_t>(code);
    head_done_ = true;
    return {};
}

// Returns the count copied, 0 at a clean end, or an error. With space 0 it returns 0 without
// touching the transfer.
Result<std::size_t> HttpTransfer::read(char* buffer, std::size_t space) {
    if (space == 0) return 0;
    if (cancelled()) return fail(failure());
    while (body_at_ == body_.size() && !finished_) {
        // curl_easy_pause may call on_body at once with the held block, so the buffer is checked
        // again before pumping.
        if (paused_) {
            // May hand the held-back block to on_body at once.
            paused_ = false;
            curl_easy_pause(handle_.easy, CURLPAUSE_CONT);
            if (body_at_ != body_.size()) break;
        }
        pump();
        // If on_body paused again, the loop unpauses on its next turn without waiting.
        if (body_at_ == body_.size() && !paused_) wait_for_socket();
    }
    // Buffered bytes are handed out before any error; a failure shows only once the buffer is
    // drained.
    if (body_at_ < body_.size()) {
        const std::size_t n = std::min(space, body_.size() - body_at_);
        std::memcpy(buffer, body_.data() + body_at_, n);
        body_at_ += n;
        return n;
    }
    if (result_ != CURLE_OK) return fail(failure());
    return 0;
}

HttpBody HttpBody::of_bytes(std::string bytes, std::string content_type) {
    HttpBody body;
    body.kind = Kind::Bytes;
    body.bytes = std::move(bytes);
    body.content_type = std::move(content_type);
    return body;
}

HttpBody HttpBody::json(std::string text) { return of_bytes(std::move(text), "application/json"); }

// Uses the same encoding as the query string, for example {a: "b c", d: "e"} gives "a=b%20c&d=e".
HttpBody HttpBody::form(const NameValues& fields) {
    std::string text;
    for (const auto& [name, value] : fields) {
        if (!text.empty()) text += '&';
        text += percent_encode(name) + "=" + percent_encode(value);
    }
    return of_bytes(std::move(text), "application/x-www-form-urlencoded");
}

HttpBody HttpBody::stream(ByteReader reader, std::uint64_t length, std::string content_type) {
    HttpBody body;
    body.kind = Kind::Stream;
    body.reader = std::move(reader);
    body.length = length;
    body.content_type = std::move(content_type);
    return body;
}

// The move and destructor defaults are placed here, where HttpTransfer is a complete type.
HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status(); }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return transfer_->header(name); }
Result<std::size_t> HttpResponse::read(char* buffer, std::size_t space) { return transfer_->read(buffer, space); }

// Gives nullopt when the body exceeds limit, the text otherwise, and read's error on failure. A
// body exactly at the limit is accepted.
Result<std::optional<std::string>> HttpResponse::read_all(std::size_t limit) {
    // A length announced beyond the limit is refused before anything is read.
    if (auto announced = header("Content-Length")) {
        std::uint64_t length = 0;
        const auto* end = announced->data() + announced->size();
        // The header counts only when it is all digits; "abc" is ignored and the limit is then
        // enforced while reading. With limit 1000, "5000" gives nullopt at once.
        if (std::from_chars(announced->data(), end, length).ptr == end && length > limit)
            return std::optional<std::string>();
    }
    std::string all;
    char block[65536];
    while (true) {
        auto n = read(block, sizeof block);
        if (!n) return fail(n.error());
        if (*n == 0) return std::optional<std::string>(std::move(all));
        // The check runs before the append. With limit 100, 60 bytes held and 50 more read gives
        // 110, which yields nullopt.
        if (all.size() + *n > limit) return std::optional<std::string>();
        all.append(block, *n);
    }
}

HttpAgent::HttpAgent(AgentOptions options) : pool_(std::make_shared<Pool>()) {
    global_init_once();
    pool_->options = std::move(options);
}

const AgentOptions& HttpAgent::options() const { return pool_->options; }

// Returns once the final head is known and leaves the body to the response. On failure, the
// transfer's destructor gives the handle back to the pool.
Result<HttpResponse> HttpAgent::send(HttpRequest request) const {
    auto handle = pool_->take();
    if (!handle) return fail(SyncError::network("the HTTP client could not be set up"));
    auto transfer =
        std::make_unique<HttpTransfer>(pool_, *handle, std::move(request), cancel_ ? cancel_->state_ : nullptr);
    if (auto started = transfer->start(); !started) return fail(started.error());
    if (auto head = transfer->wait_for_head(); !head) return fail(head.error());
    return HttpResponse(std::move(transfer));
}

// The copy shares the pool and options with this agent; only the copy carries the cancel.
HttpAgent HttpAgent::with_cancel(HttpCancel cancel) const {
    HttpAgent agent = *this;
    agent.cancel_ = std::move(cancel);
    return agent;
}

bool address_allowed(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // Only an address with its scheme written out: the HTTP client would
    // guess plain http for "host/path".
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    const auto part = [&](CURLUPart which) {
        char* text = nullptr;
        std::string value;
        if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) value = text;
        curl_free(text);
        return value;
    };
    std::string scheme = part(CURLUPART_SCHEME);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http") return true;  // https, or a scheme the client refuses anyway
    std::string host = part(CURLUPART_HOST);
    // An IPv6 host comes with brackets, which inet_pton does not accept, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (equal_ignoring_case(host, "localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // Any other host name, or an address that is not loopback, is refused over plain http.
    return false;
}

SyncError plain_http_refused() {
    return SyncError::message(
        "Plain http is allowed only for this computer's own addresses; this address needs https://.");
}

// Each byte outside the unreserved set becomes %XX in uppercase hex, one escape per byte: a space
// gives "%20", and UTF-8 "é" gives "%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string path_segment(std::string_view id) {
    std::string out = percent_encode(id);
    // "." and ".." would be folded away by URL normalisation; encoded they stay a name.
    if (!id.empty() && id.find_first_not_of('.') == std::string_view::npos) {
        out.clear();
        for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    }
    return out;
}

}  // namespace dravik
