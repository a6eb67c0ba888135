// The local stand-in of the dravik service: see dravik_test/stand_in.hpp.

#include "dravik_test/stand_in.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik_test/sha256.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

namespace dravik::test {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Endpoint::Version is taken as the last enumerator; every per-endpoint array has this many slots.
constexpr std::size_t endpoint_count = static_cast<std::size_t>(Endpoint::Version) + 1;
// How many recorded requests per endpoint, and piece prefixes, are kept; older ones are dropped
// first.
constexpr std::size_t kept_requests = 100;
constexpr std::size_t recorded_body_max = 64 * 1024;
// Contents up to 1 MiB stay in memory; larger ones go to a file under blobs.
constexpr std::uint64_t memory_blob_max = 1024 * 1024;
// The most bytes one call of a download's content provider sends.
constexpr std::size_t io_block = 64 * 1024;
// Upper bound, in seconds, on how long a changes request may wait for a new event.
constexpr int longest_wait_seconds = 90;

// ---- small helpers -----------------------------------------------------------

std::string to_hex(const unsigned char* bytes, std::size_t count) {
    // Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Gives 2 * bytes hex characters; if OpenSSL's RAND_bytes fails, std::random_device fills the
// buffer instead.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
        std::random_device device;
        for (auto& b : buffer) b = static_cast<unsigned char>(device());
    }
    return to_hex(buffer.data(), buffer.size());
}

std::string base64url_nopad(const unsigned char* bytes, std::size_t count) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL, hence the
    // size. A 32-byte SHA-256 digest gives 44 characters ending in one '='; after stripping and
    // swapping '+' and '/', 43 base64url characters remain.
    std::string out((count + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // RFC 3986 unreserved characters pass through; every other byte becomes %XX in uppercase,
        // so a space becomes "%20".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The replace handler substitutes invalid UTF-8 instead of throwing, so a bad string in a path
// cannot stop an answer.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_sha_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A path the service accepts: names between single "/", none of them "." or "..".
bool valid_path(const std::string& path) {
    // Besides the component rules, the whole path is at most 4096 bytes, each name at most 255,
    // and no NUL byte may appear.
    if (path.empty() || path.size() > 4096 || path.front() == '/' || path.back() == '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    // Because the path neither starts nor ends with '/', the last name ends at size() and start
    // then becomes size() + 1, ending the loop. An empty name between two slashes, as in "a//b",
    // is refused.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        auto name = std::string_view(path).substr(start, end - start);
        if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
        start = end + 1;
    }
    return true;
}

// Every proper prefix that ends before a slash: "a/b/c" gives {"a", "a/b"}; a path without a slash
// gives none.
std::vector<std::string> ancestors_of(const std::string& path) {
    std::vector<std::string> out;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        out.push_back(path.substr(0, slash));
    }
    return out;
}

// Strictly below the folder: within("a/b", "a") is true, while within("ab", "a") and within("a",
// "a") are false.
bool within(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
    // Digits only, with no sign or spaces. At most 19 digits keeps the value below 10^19, which
    // fits in 64 bits, so the accumulation cannot wrap.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::int64_t> parse_signed(const std::string& text) {
    // A leading '-' negates the unsigned value of the rest, so "-0" gives 0; an empty string or a
    // lone "-" gives nullopt.
    if (!text.empty() && text.front() == '-') {
        auto magnitude = parse_unsigned(text.substr(1));
        if (!magnitude) return std::nullopt;
        return -static_cast<std::int64_t>(*magnitude);
    }
    auto value = parse_unsigned(text);
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Repeats pwrite through short writes and EINTR, advancing the data pointer and the offset
// together; any other error returns false.
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        auto n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Content the account holds: small contents in memory, the rest in a file of
// the data folder. Immutable once made, shared by the account, the trash and
// running downloads, so a replaced or removed file never pulls the bytes out
// from under a download.
struct Blob {
    std::string memory;
    fs::path file;  // empty: in memory
    // Byte count of the content, whether it lives in memory or in file.
    std::uint64_t size = 0;
    // Lowercase hex SHA-256 of the content, as sent in rows and events.
    std::string sha;

    Blob() = default;
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    // Runs when the last shared owner drops the blob, so a file-backed content disappears from
    // disk only once no entry, trash item or download still holds it.
    ~Blob() {
        if (!file.empty()) {
            std::error_code ec;
            fs::remove(file, ec);
        }
    }

    // For a file-backed blob, reads up to size bytes and trims the result to what the stream
    // actually delivered.
    std::string read_all() const {
        if (file.empty()) return memory;
        std::string out;
        out.resize(size);
        std::ifstream in(file, std::ios::binary);
        in.read(out.data(), static_cast<std::streamsize>(size));
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    }
};

using BlobPtr = std::shared_ptr<const Blob>;

// A live or trashed file. Copying an Entry shares its blob instead of copying the bytes.
struct Entry {
    std::string id;
    std::string path;
    double mtime = 0;
    BlobPtr blob;
};

struct Upload {
    std::string id;
    std::string path;
    // The hash the caller expects the path to hold now; nullopt means it expects no file there.
    std::optional<std::string> base;
    double mtime = 0;
    std::string sha;
    std::uint64_t size = 0;
    // Bytes received so far, always a contiguous prefix starting at offset 0; the next piece must
    // begin exactly here.
    std::uint64_t have = 0;
    // Partial content under uploads, named by the upload id.
    fs::path file;
    // Set while a piece is being written or a finish is hashing, so a second piece or finish is
    // answered with 423.
    bool busy = false;
};

struct Client {
    std::string name;
    std::vector<std::string> redirect_uris;
};

// One sign-in and every token handed out for it, refresh after refresh. A
// refresh token serves once; a used one that comes back means two holders of
// the same token, so the whole grant is revoked, as servers that rotate
// refresh tokens do.
struct Grant {
    std::string client_id;
    // Once set, every access and refresh token of the grant is refused, even ones not yet used.
    bool revoked = false;
};

struct AccessToken {
    std::uint64_t grant = 0;
    // Set only by expire_access or expire_all_access; an expired token fails the authorized check.
    bool expired = false;
};

struct RefreshToken {
    std::uint64_t grant = 0;
    bool used = false;
};

struct Code {
    std::string client_id;
    std::string redirect_uri;
    // The PKCE S256 challenge that the token exchange's verifier must hash to.
    std::string challenge;
    std::chrono::steady_clock::time_point expires;
    bool used = false;
};

// Fail, Html and Raw answer in place of the service; Hang delays and then lets the request
// continue; the others change how a download or upload piece body is transferred.
enum class FaultKind { Fail, Html, Raw, Hang, CutDownload, Corrupt, IgnoreRange, CutUpload };

struct Fault {
    FaultKind kind = FaultKind::Fail;
    int status = 0;
    std::string body;
    std::chrono::milliseconds duration{0};
    // For CutDownload and CutUpload: how many body bytes go through before the transfer stops.
    std::uint64_t bytes = 0;
    // For CutDownload: announce only the cut length, so the body ends cleanly and short, instead
    // of breaking the connection mid-body.
    bool clean_end = false;
    // How many more requests this fault applies to before it leaves the queue.
    int left = 1;
};

// The error text used when a queued Fail gives none, and by the error handler for bodiless error
// answers.
const char* default_error(int status) {
    switch (status) {
        case 401:
            return "unauthorized";
        case 404:
            return "not found";
        case 409:
            return "conflict";
        case 423:
            return "busy";
        case 500:
            return "internal error";
        case 503:
            return "unavailable";
        case 507:
            return "storage full";
        default:
            return "refused";
    }
}

// A loopback redirect address: "http://", 127.0.0.1 or [::1], an optional
// port, then a path without query or fragment.
struct Loopback {
    std::string host;
    std::string path;
};

std::optional<Loopback> parse_loopback(const std::string& uri) {
    static const std::string scheme = "http://";
    if (uri.rfind(scheme, 0) != 0) return std::nullopt;
    auto rest = uri.substr(scheme.size());
    Loopback out;
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        if (rest.rfind(host, 0) == 0) out.host = host;
    }
    if (out.host.empty()) return std::nullopt;
    rest = rest.substr(out.host.size());
    if (!rest.empty() && rest.front() == ':') {
        auto slash = rest.find('/');
        auto digits = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        // A port of 1 to 5 digits is accepted and then dropped; the port is not part of the
        // result.
        if (digits.empty() || digits.size() > 5 || !parse_unsigned(digits)) return std::nullopt;
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    if (rest.empty() || rest.front() != '/' || rest.find_first_of("?#") != std::string::npos) return std::nullopt;
    out.path = rest;
    return out;
}

// Loopback redirect URIs match whatever port the application listens on.
bool redirect_matches(const std::string& registered, const std::string& asked) {
    if (registered == asked) return true;
    auto r = parse_loopback(registered);
    auto a = parse_loopback(asked);
    return r && a && r->host == a->host && r->path == a->path;
}

bool acceptable_redirect(const std::string& uri) {
    static const std::string secure = "https://";
    // An https URI needs something other than '/' right after the scheme and no fragment; anything
    // else must pass as a loopback address.
    bool https = uri.rfind(secure, 0) == 0 && uri.size() > secure.size() && uri[secure.size()] != '/' &&
                 uri.find('#') == std::string::npos;
    return https || parse_loopback(uri).has_value();
}

// A single range "bytes=a-" or "bytes=a-b"; anything else is no range at all.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

std::optional<ByteRange> parse_range(const std::string& header) {
    static const std::string unit = "bytes=";
    // Traces: "bytes=100-" gives first 100 with no last. "bytes=-500" is refused because the first
    // bound is empty. "bytes=0-1,5-6" is refused because its tail "1,5-6" is not a number.
    if (header.rfind(unit, 0) != 0) return std::nullopt;
    auto bounds = header.substr(unit.size());
    auto dash = bounds.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto first = parse_unsigned(bounds.substr(0, dash));
    if (!first) return std::nullopt;
    ByteRange range{*first, std::nullopt};
    auto tail = bounds.substr(dash + 1);
    if (!tail.empty()) {
        range.last = parse_unsigned(tail);
        if (!range.last) return std::nullopt;
    }
    return range;
}

// The body of an Html fault: a 200 HTML page where the client expects JSON.
const char* html_page =
    "<!doctype html><html><head><title>Sign in to the network</title></head>"
    "<body><h1>Welcome</h1><p>Accept the terms to use this network.</p></body></html>";

}  // namespace

std::string endpoint_name(Endpoint endpoint) {
    // The order must match the Endpoint enumerators, because the enumerator's value is the index.
    static constexpr const char* names[] = {
        "info",         "computer",     "list",          "folders",  "mkdir",    "delete",    "move",  "changes",
        "upload_start", "upload_piece", "upload_finish", "download", "register", "authorize", "token", "version",
    };
    auto index = static_cast<std::size_t>(endpoint);
    // Any value outside the table gives "unknown" instead of reading past the array.
    return index < endpoint_count ? names[index] : "unknown";
}

// ---- the implementation -------------------------------------------------------

struct StandIn::Impl {
    Options options;
    fs::path data_dir;
    bool own_data_dir = false;
    // The account key for key-mode paths /k/<key>/..., 16 random hex characters that last for the
    // life of the object.
    std::string key = random_hex(8);

    // The server and its thread; replaced on every start.
    std::unique_ptr<httplib::Server> server;
    std::thread server_thread;
    // Survives stop, so a restart listens on the same port and saved URLs keep working.
    std::atomic<int> bound_port{0};
    // What running() reports; set only once start has waited for the accept loop.
    std::atomic<bool> serving{false};

    // Everything below is guarded by `mutex`; `wake` is signalled on every new
    // event, on release_hangs and when the server stops.
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set by stop so that hangs and changes long-polls stop waiting.
    bool stopping = false;
    // Bumped by release_hangs; each hang waits for a value different from the one it began with.
    std::uint64_t hang_generation = 0;

    std::map<std::string, Entry> files;  // by id; ids grow, so this is creation order
    // Path to id, kept in step with files by store, discard and relocate.
    std::map<std::string, std::string> id_by_path;
    // Explicit folders and the implied ancestors of every stored path.
    std::set<std::string> folders;
    // Discarded entries in deletion order; they keep their blobs alive and do not count toward
    // used_bytes.
    std::vector<Entry> trash_entries;
    std::vector<std::string> computer_names;
    // Events in increasing n; forget_changes empties it.
    std::deque<StandInEvent> feed;
    // Number of the newest event, 0 before any. Numbers rise by exactly one per event.
    std::int64_t last_n = 0;
    // Cursors below this number get a reset answer from changes.
    std::int64_t forgotten_upto = 0;
    // Sum of live file sizes, compared against quota when uploads are announced or finished.
    std::uint64_t used_bytes = 0;
    std::optional<std::uint64_t> quota;
    std::uint64_t next_file = 1;
    std::map<std::string, Upload> uploads;

    std::map<std::string, Client> clients;
    std::map<std::string, Code> codes;
    std::map<std::uint64_t, Grant> grants;
    std::uint64_t next_grant = 1;
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, RefreshToken> refresh_tokens;
    std::size_t revoked_grants = 0;
    // When non-empty, authorize sends the browser back with this error instead of a code.
    std::string authorize_error;
    std::size_t tokens_given = 0;

    std::uint64_t piece_size = 16 * 1024 * 1024;
    // Raw JSON text that, when set, replaces piece_size in upload-start answers.
    std::string piece_value;
    std::vector<std::thread> browsers;
    std::vector<StandIn::BrowserPage> pages;
    mutable std::condition_variable browsed;
    // Test caps on page sizes; a value of 0 acts as 1.
    std::size_t list_page = 5000;
    std::size_t changes_page = 1000;
    std::string version_built = "2000-01-01T00:00:00Z";
    std::string version_commit;

    std::array<std::deque<Fault>, endpoint_count> faults;
    std::array<std::size_t, endpoint_count> counts{};
    // The latest requests per endpoint, oldest first, at most kept_requests of them.
    std::array<std::deque<StandInRequest>, endpoint_count> records;
    std::deque<std::string> pieces;  // the first bytes of each piece received

    explicit Impl(Options opts) : options(std::move(opts)) {
        if (options.data_dir.empty()) {
            // mkdtemp fills in the X's and creates the folder. own_data_dir makes the destructor
            // remove only a folder this object created.
            auto pattern = (fs::temp_directory_path() / "dravik-stand-in-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("the stand-in cannot make its data folder");
            data_dir = pattern;
            own_data_dir = true;
        } else {
            data_dir = options.data_dir;
        }
        fs::create_directories(data_dir / "blobs");
        fs::create_directories(data_dir / "uploads");
    }

    ~Impl() {
        // Stopping first means no handler thread still touches the maps that are cleared below.
        stop();
        join_browsers();
        // Blobs remove their own files; drop them before the folder goes.
        files.clear();
        trash_entries.clear();
        // Partial uploads belong to no blob, so their files are removed one by one.
        for (auto& [id, upload] : uploads) {
            std::error_code ec;
            fs::remove(upload.file, ec);
        }
        uploads.clear();
        if (own_data_dir) {
            std::error_code ec;
            fs::remove_all(data_dir, ec);
        }
    }

    // ---- life ----------------------------------------------------------------

    void start() {
        // Calling start while a server exists does nothing.
        if (server) return;
        {
            std::lock_guard lock(mutex);
            stopping = false;
        }
        server = std::make_unique<httplib::Server>();
        // At least four workers, whatever options.threads says; a changes long-poll alone can hold
        // one worker for up to 90 seconds.
        auto threads = static_cast<std::size_t>(std::max(4, options.threads));
        server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        server->set_read_timeout(30, 0);
        server->set_write_timeout(30, 0);
        server->set_keep_alive_timeout(5);
        // A real service's front end answers small requests without waiting for
        // the client's delayed acknowledgement, and keeps connections for long.
        server->set_tcp_nodelay(true);
        server->set_keep_alive_max_count(1000);
        install_routes(*server);
        if (options.log_requests) {
            server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
                std::string line = req.method + " " + req.target + " -> " + std::to_string(res.status) + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            });
        }
        // A restart reuses the port bound earlier; otherwise options.port is used, where 0 asks
        // the system for any free port.
        int port = bound_port.load() != 0 ? bound_port.load() : options.port;
        bool bound = false;
        if (port == 0) {
            port = server->bind_to_any_port("127.0.0.1");
            bound = port > 0;
        } else {
            bound = server->bind_to_port("127.0.0.1", port);
        }
        if (!bound) {
            server.reset();
            throw std::runtime_error("the stand-in cannot listen on 127.0.0.1");
        }
        bound_port = port;
        // The socket is already bound above, so a bind failure is reported as an exception here
        // and never surfaces on the thread.
        server_thread = std::thread([s = server.get()] { s->listen_after_bind(); });
        // A stop that comes before the accept loop runs would not reach it.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server->is_running() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        serving = true;
    }

    void stop() {
        if (!server) return;
        serving = false;
        {
            std::lock_guard lock(mutex);
            // Set and broadcast before server->stop, so handlers blocked in hang or a changes wait
            // return and the pool can finish.
            stopping = true;
        }
        wake.notify_all();
        server->stop();
        if (server_thread.joinable()) server_thread.join();
        server.reset();
        // Browsers may still be talking to the server that was just stopped; their threads are
        // joined here too.
        join_browsers();
    }

    void join_browsers() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock but joined outside it, because browse locks mutex to
            // store its page and joining while holding the lock would deadlock.
            running.swap(browsers);
        }
        for (auto& thread : running) thread.join();
    }

    // What a browser does with an address: GET it, follow redirects that stay
    // on this computer, end on the last page.
    void browse(std::string url) {
        StandIn::BrowserPage page;
        for (int hop = 0; hop < 10; ++hop) {
            page.url = url;
            page.status = 0;
            page.body.clear();
            static const std::string scheme = "http://127.0.0.1";
            if (url.rfind(scheme, 0) != 0) break;
            auto rest = url.substr(scheme.size());
            int port = 80;
            if (!rest.empty() && rest.front() == ':') {
                auto slash = rest.find('/');
                port = std::atoi(rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1).c_str());
                rest = slash == std::string::npos ? "/" : rest.substr(slash);
            }
            if (rest.empty()) rest = "/";
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(10, 0);
            client.set_read_timeout(30, 0);
            auto result = client.Get(rest);
            if (!result) break;
            page.status = result->status;
            page.body = result->body;
            // Only 3xx answers that carry a Location header are followed; anything else is the
            // final page.
            if (result->status < 300 || result->status >= 400 || !result->has_header("Location")) break;
            url = result->get_header_value("Location");
        }
        {
            std::lock_guard lock(mutex);
            pages.push_back(std::move(page));
        }
        // Wakes wait_for_browser; the page is added before the broadcast, so a waiter sees it.
        browsed.notify_all();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(bound_port.load()); }

    // ---- the account (callers hold `mutex`) ------------------------------------

    std::string new_file_id() {
        // Eight hex digits from the counter plus 8 random hex characters. The zero padding makes
        // string order match creation order, which is what on_list's after cursor relies on.
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08llx", static_cast<unsigned long long>(next_file++));
        return std::string(buffer) + random_hex(4);
    }

    // The pointer points into files and stays valid only until files changes.
    const Entry* entry_at(const std::string& path) const {
        auto it = id_by_path.find(path);
        return it == id_by_path.end() ? nullptr : &files.at(it->second);
    }

    // A file at `path` needs every ancestor to be a folder (or free) and the
    // path itself not to be a folder.
    bool file_fits(const std::string& path) const {
        // A file already at the path is not an obstacle here; store replaces it.
        if (folders.count(path)) return false;
        for (auto& folder : ancestors_of(path)) {
            if (id_by_path.count(folder)) return false;
        }
        return true;
    }

    // A file may not sit at the path or above it; an existing folder at the path is accepted.
    bool folder_fits(const std::string& path) const {
        if (id_by_path.count(path)) return false;
        for (auto& folder : ancestors_of(path)) {
            if (id_by_path.count(folder)) return false;
        }
        return true;
    }

    void add_folders_of(const std::string& path) {
        // Folders are implied by their contents: storing "a/b/c.txt" adds "a" and "a/b".
        for (auto& folder : ancestors_of(path)) folders.insert(folder);
    }

    void add_event(const std::string& kind, const Entry& entry, const std::string& was = "") {
        StandInEvent event;
        // Pre-increment makes the first event number 1 and keeps the feed sorted, which
        // on_changes' partition_point requires.
        event.n = ++last_n;
        event.kind = kind;
        event.id = entry.id;
        event.path = entry.path;
        event.was = was;
        // Delete events carry no size, mtime or sha, matching event_json.
        if (kind != "delete") {
            event.size = entry.blob->size;
            event.mtime = entry.mtime;
            event.sha = entry.blob->sha;
        }
        feed.push_back(std::move(event));
        // Wakes changes long-polls waiting for last_n to grow.
        wake.notify_all();
    }

    // Writes content at path: a new file, or new content for the file there.
    const Entry& store(const std::string& path, BlobPtr blob, double mtime) {
        add_folders_of(path);
        auto it = id_by_path.find(path);
        Entry* entry = nullptr;
        // Replacing keeps the id and subtracts the old size before adding the new one; the old
        // blob is released, and if nothing else holds it, its file goes away.
        if (it != id_by_path.end()) {
            entry = &files.at(it->second);
            used_bytes -= entry->blob->size;
        } else {
            // A new path gets a fresh id, so content written after a delete never reuses the old
            // id.
            auto id = new_file_id();
            entry = &files[id];
            entry->id = id;
            entry->path = path;
            id_by_path[path] = id;
        }
        entry->blob = std::move(blob);
        entry->mtime = mtime;
        used_bytes += entry->blob->size;
        add_event("put", *entry);
        return *entry;
    }

    void discard(const std::string& path) {
        auto it = id_by_path.find(path);
        // Nothing at the path means no event and no change.
        if (it == id_by_path.end()) return;
        // Extracting the node lets the entry, still holding its blob, move into the trash after
        // the delete event is made from it.
        auto node = files.extract(it->second);
        id_by_path.erase(it);
        used_bytes -= node.mapped().blob->size;
        add_event("delete", node.mapped());
        trash_entries.push_back(std::move(node.mapped()));
    }

    void relocate(const std::string& from, const std::string& to) {
        // The caller must make sure from has a file; at() throws otherwise. The id stays the same,
        // and the event's was holds the old path.
        auto id = id_by_path.at(from);
        id_by_path.erase(from);
        id_by_path[to] = id;
        auto& entry = files.at(id);
        entry.path = to;
        add_folders_of(to);
        add_event("move", entry, from);
    }

    std::uint64_t would_use(const std::string& path, std::uint64_t size) const {
        auto existing = entry_at(path);
        // Example: used 100, an existing 30-byte file at the path, new size 50, giving 100 - 30 +
        // 50 = 120.
        return used_bytes - (existing ? existing->blob->size : 0) + size;
    }

    // ---- blobs -------------------------------------------------------------

    BlobPtr blob_from_memory(const std::string& content) {
        auto blob = std::make_shared<Blob>();
        blob->size = content.size();
        blob->sha = sha256_hex(content);
        // Throws if a large content cannot be written; nothing has been stored at that point.
        if (content.size() <= memory_blob_max) {
            blob->memory = content;
        } else {
            blob->file = data_dir / "blobs" / random_hex(12);
            std::ofstream out(blob->file, std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out) throw std::runtime_error("the stand-in cannot write its data folder");
        }
        return blob;
    }

    // Hashes a file into a blob description; the file itself is taken over by
    // adopt_file once the caller decides to keep it.
    BlobPtr blob_from_file(const fs::path& file, std::uint64_t* size_out, std::string* sha_out) {
        // Returns nullptr on an open or read error. The blob it returns has no file set yet, so
        // dropping it removes nothing.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return nullptr;
        Sha256 sha;
        std::vector<char> buffer(1024 * 1024);
        std::uint64_t size = 0;
        for (;;) {
            auto n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return nullptr;
            if (n == 0) break;
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
        }
        auto blob = std::make_shared<Blob>();
        blob->size = size;
        blob->sha = sha.hex();
        if (size_out) *size_out = size;
        if (sha_out) *sha_out = blob->sha;
        return blob;
    }

    BlobPtr adopt_file(const fs::path& file, std::shared_ptr<Blob> blob) {
        // The file is renamed into blobs under a random name. On failure, nullptr is returned and
        // the source file stays where it was.
        auto target = data_dir / "blobs" / random_hex(12);
        std::error_code ec;
        fs::rename(file, target, ec);
        if (ec) return nullptr;
        blob->file = target;
        return blob;
    }

    // ---- requests ------------------------------------------------------------

    void record(Endpoint endpoint, const httplib::Request& req) {
        auto index = static_cast<std::size_t>(endpoint);
        StandInRequest r;
        r.method = req.method;
        r.target = req.target;
        r.authorization = req.get_header_value("Authorization");
        r.range = req.get_header_value("Range");
        r.content_type = req.get_header_value("Content-Type");
        r.user_agent = req.get_header_value("User-Agent");
        r.body_size = req.body.size();
        r.body = req.body.substr(0, recorded_body_max);
        // A piece body is streamed later and is not in req.body yet, so its size comes from
        // Content-Length; a missing header parses as 0.
        if (endpoint == Endpoint::UploadPiece) {
            r.body.clear();
            r.body_size = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        }
        std::lock_guard lock(mutex);
        ++counts[index];
        records[index].push_back(std::move(r));
        while (records[index].size() > kept_requests) records[index].pop_front();
    }

    std::optional<Fault> take_fault(Endpoint endpoint) {
        std::lock_guard lock(mutex);
        auto& queue = faults[static_cast<std::size_t>(endpoint)];
        if (queue.empty()) return std::nullopt;
        // A copy goes back to the caller, while the queued one counts down: a fault queued with
        // left 3 serves the next three requests and is then dropped.
        Fault fault = queue.front();
        if (--queue.front().left <= 0) queue.pop_front();
        return fault;
    }

    void add_fault(Endpoint endpoint, Fault fault) {
        // A count of zero or less queues nothing. Faults run first in, first out, so a later one
        // starts only after earlier ones for that endpoint are used up.
        if (fault.left <= 0) return;
        std::lock_guard lock(mutex);
        faults[static_cast<std::size_t>(endpoint)].push_back(std::move(fault));
    }

    // Holds a request until the time passes, the hangs are released or the
    // server stops.
    void hang(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // Captured so that only a release_hangs made after this hang began can end it early.
        auto generation = hang_generation;
        wake.wait_for(lock, duration, [&] { return stopping || hang_generation != generation; });
    }

    static void answer(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(dump(body), "application/json");
    }

    static void answer_error(httplib::Response& res, int status, const std::string& error) {
        answer(res, status, json{{"error", error}});
    }

    // Applies a fault that answers in place of the service; true when it did.
    // Faults that shape a transfer are handed back through `transfer`.
    bool apply_fault(Endpoint endpoint, httplib::Response& res, std::optional<Fault>& transfer) {
        auto fault = take_fault(endpoint);
        if (!fault) return false;
        switch (fault->kind) {
            case FaultKind::Fail:
                answer_error(res, fault->status, fault->body.empty() ? default_error(fault->status) : fault->body);
                // Busy and unavailable answers tell the client to retry after two seconds.
                if (fault->status == 423 || fault->status == 503) res.set_header("Retry-After", "2");
                return true;
            case FaultKind::Html:
                res.status = 200;
                res.set_content(html_page, "text/html; charset=utf-8");
                return true;
            case FaultKind::Raw:
                res.status = fault->status;
                res.set_content(fault->body, "application/json");
                return true;
            case FaultKind::Hang:
                hang(fault->duration);
                // After the delay the request goes on as normal; the Hang has been used up all the
                // same.
                return false;
            default:
                // CutDownload, Corrupt, IgnoreRange and CutUpload are handed back for the download
                // and piece handlers to apply.
                transfer = fault;
                return false;
        }
    }

    // Token mode needs a valid bearer token; key mode the account's key.
    bool authorized(const httplib::Request& req, const std::string& key_in_path) const {
        // A key captured from the route, or any path under /k/, means key mode, which compares
        // only the key and never looks at a bearer token; a wrong key is refused.
        if (!key_in_path.empty() || req.path.rfind("/k/", 0) == 0) return key_in_path == key;
        auto header = req.get_header_value("Authorization");
        static const std::string scheme = "Bearer ";
        if (header.rfind(scheme, 0) != 0) return false;
        std::lock_guard lock(mutex);
        auto it = access_tokens.find(header.substr(scheme.size()));
        // The token must exist, must not be marked expired, and its grant must not be revoked.
        return it != access_tokens.end() && !it->second.expired && !grants.at(it->second.grant).revoked;
    }

    static void refuse(httplib::Response& res) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        answer_error(res, 401, "unauthorized");
    }

    static std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
        // Parses without exceptions; a body that is not valid JSON or not an object gets 400.
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            answer_error(res, 400, "the body is not a JSON object");
            return std::nullopt;
        }
        return body;
    }

    // The file shape shared by list pages, move answers, conflict answers and finished uploads.
    static json row(const Entry& entry) {
        return json{{"id", entry.id},
                    {"path", entry.path},
                    {"size", entry.blob->size},
                    {"mtime", entry.mtime},
                    {"sha", entry.blob->sha}};
    }

    static json event_json(const StandInEvent& event) {
        json out{{"n", event.n}, {"kind", event.kind}, {"id", event.id}, {"path", event.path}};
        if (event.kind == "move") out["was"] = event.was;
        if (event.kind != "delete") {
            out["size"] = event.size;
            out["mtime"] = event.mtime;
            out["sha"] = event.sha;
        }
        return out;
    }

    // Runs the steps every service request shares: count, faults, sign-in.
    // Returns false when the request has been answered.
    bool admit(Endpoint endpoint, const httplib::Request& req, httplib::Response& res, std::optional<Fault>& transfer,
               bool needs_sign_in = true) {
        record(endpoint, req);
        if (apply_fault(endpoint, res, transfer)) return false;
        if (needs_sign_in) {
            // Group 1 of each service route is the key from a /k/<key>/ prefix; it is empty for
            // the other form.
            std::string key_in_path = req.matches.size() > 1 ? req.matches[1].str() : "";
            if (!authorized(req, key_in_path)) {
                refuse(res);
                return false;
            }
        }
        return true;
    }

    // ---- service endpoints ---------------------------------------------------

    void on_info(httplib::Response& res) {
        std::lock_guard lock(mutex);
        json body{
            {"cursor", last_n}, {"computers", computer_names}, {"email", "person@dravik.test"}, {"used", used_bytes}};
        // null means no quota has been set.
        body["quota"] = quota ? json(*quota) : json(nullptr);
        answer(res, 200, body);
    }

    void on_computer(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        auto name = string_member(*body, "name").value_or("");
        // A computer name is one path component: valid, with no slash.
        if (!valid_path(name) || name.find('/') != std::string::npos) {
            answer_error(res, 400, "a computer needs a name");
            return;
        }
        std::lock_guard lock(mutex);
        if (!folder_fits(name)) {
            answer_error(res, 409, "a file has that name");
            return;
        }
        // Registering the same name twice keeps a single entry and still answers 200.
        if (std::find(computer_names.begin(), computer_names.end(), name) == computer_names.end()) {
            computer_names.push_back(name);
        }
        folders.insert(name);
        answer(res, 200, json{{"name", name}});
    }

    void on_list(const httplib::Request& req, httplib::Response& res) {
        std::size_t limit = 5000;
        if (req.has_param("limit")) {
            auto asked = parse_unsigned(req.get_param_value("limit"));
            if (!asked || *asked == 0) {
                answer_error(res, 400, "limit must be a positive number");
                return;
            }
            // Asked values above 5000 are cut to 5000; zero or a non-number is refused.
            limit = static_cast<std::size_t>(std::min<std::uint64_t>(*asked, 5000));
        }
        std::lock_guard lock(mutex);
        limit = std::min(limit, std::max<std::size_t>(1, list_page));
        auto after = req.get_param_value("after");
        // after is the last id of the previous page; upper_bound resumes at the next id in
        // creation order.
        auto it = after.empty() ? files.begin() : files.upper_bound(after);
        json page = json::array();
        for (; it != files.end() && page.size() < limit; ++it) page.push_back(row(it->second));
        json body{{"cursor", last_n}, {"files", std::move(page)}};
        // next appears only when more files remain. With list_page 2 and ids A, B, C: the first
        // page is A, B with next B; after=B gives C and no next.
        if (it != files.end()) body["next"] = std::prev(it)->first;
        answer(res, 200, body);
    }

    void on_folders(httplib::Response& res) {
        std::lock_guard lock(mutex);
        answer(res, 200, json{{"folders", std::vector<std::string>(folders.begin(), folders.end())}});
    }

    static std::optional<std::string> string_member(const json& body, const char* key) {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    // "base": a hash text, or null / absent for none; anything else is refused.
    static bool read_base(const json& body, std::optional<std::string>& base) {
        auto it = body.find("base");
        if (it == body.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        base = it->get<std::string>();
        return true;
    }

    void on_mkdir(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        auto path = string_member(*body, "path");
        if (!path || !valid_path(*path)) {
            answer_error(res, 400, "the path is not valid");
            return;
        }
        std::lock_guard lock(mutex);
        if (!folder_fits(*path)) {
            answer_error(res, 409, "a file has that name");
            return;
        }
        // Creates the implied parents too; asking for an existing folder succeeds again.
        add_folders_of(*path);
        folders.insert(*path);
        answer(res, 200, json{{"path", *path}});
    }

    void on_delete(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        auto path = string_member(*body, "path");
        std::optional<std::string> base;
        if (!path || !valid_path(*path) || !read_base(*body, base)) {
            answer_error(res, 400, "the path or base is not valid");
            return;
        }
        // "empty": true asks for a folder to be removed; anything else, or no such member, means a
        // file.
        bool folder = body->value("empty", json(false)) == json(true);
        std::lock_guard lock(mutex);
        if (folder) {
            if (!folders.count(*path)) {
                answer_error(res, 404, "no such folder");
                return;
            }
            auto inside = [&](const std::string& p) { return within(p, *path); };
            // A folder is removed only when no folder or file lies below it. Removing a folder
            // makes no event and puts nothing in the trash.
            if (std::any_of(folders.begin(), folders.end(), inside) ||
                std::any_of(id_by_path.begin(), id_by_path.end(), [&](auto& item) { return inside(item.first); })) {
                answer_error(res, 409, "the folder is not empty");
                return;
            }
            folders.erase(*path);
            answer(res, 200, json{{"path", *path}});
            return;
        }
        auto entry = entry_at(*path);
        if (!entry) {
            if (folders.count(*path)) {
                answer_error(res, 409, "a folder has that name");
            } else {
                answer_error(res, 404, "no such file");
            }
            return;
        }
        // With a base, the file must still have that content; a mismatch answers 409 changed with
        // the current row. Without a base, the file is deleted whatever it holds.
        if (base && *base != entry->blob->sha) {
            answer(res, 409, json{{"error", "changed"}, {"current", row(*entry)}});
            return;
        }
        auto id = entry->id;
        discard(*path);
        answer(res, 200, json{{"id", id}, {"path", *path}});
    }

    void on_move(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        auto from = string_member(*body, "from");
        auto to = string_member(*body, "to");
        std::optional<std::string> base;
        if (!from || !to || !valid_path(*from) || !valid_path(*to) || !read_base(*body, base)) {
            answer_error(res, 400, "the paths or base are not valid");
            return;
        }
        std::lock_guard lock(mutex);
        auto entry = entry_at(*from);
        if (!entry) {
            answer_error(res, 404, "no such file");
            return;
        }
        if (base && *base != entry->blob->sha) {
            answer(res, 409, json{{"error", "changed"}, {"current", row(*entry)}});
            return;
        }
        // Moving a file onto its own path changes nothing and answers its row.
        if (*from == *to) {
            answer(res, 200, row(*entry));
            return;
        }
        // The target must be free of files, must not be or sit under a file, and must not lie
        // below the source.
        if (id_by_path.count(*to) || !file_fits(*to) || within(*to, *from)) {
            answer(res, 409, json{{"error", "exists"}, {"current", row(*entry)}});
            return;
        }
        relocate(*from, *to);
        answer(res, 200, row(files.at(id_by_path.at(*to))));
    }

    void on_changes(const httplib::Request& req, httplib::Response& res) {
        // A missing cursor parses as empty and is refused; a negative one parses but is always
        // below forgotten_upto, so it gets a reset.
        auto cursor = parse_signed(req.get_param_value("cursor"));
        if (!cursor) {
            answer_error(res, 400, "cursor must be a number");
            return;
        }
        std::uint64_t wait = 0;
        if (req.has_param("wait")) {
            auto asked = parse_unsigned(req.get_param_value("wait"));
            if (!asked) {
                answer_error(res, 400, "wait must be a number of seconds");
                return;
            }
            wait = std::min<std::uint64_t>(*asked, longest_wait_seconds);
        }
        std::unique_lock lock(mutex);
        // A cursor is usable from forgotten_upto up to last_n inclusive.
        auto known = [&] { return *cursor >= forgotten_upto && *cursor <= last_n; };
        // Only a caller that is fully up to date waits. The wait ends early on a new event, on
        // stop, or on forget_changes changing forgotten_upto.
        if (known() && *cursor == last_n && wait > 0) {
            auto generation = forgotten_upto;
            wake.wait_for(lock, std::chrono::seconds(wait),
                          [&] { return stopping || last_n > *cursor || forgotten_upto != generation; });
        }
        if (!known()) {
            // A reset hands back the current last_n as the cursor, from which the caller can start
            // over.
            answer(res, 200, json{{"events", json::array()}, {"cursor", last_n}, {"more", false}, {"reset", true}});
            return;
        }
        // The feed is in the order of its numbers: the page starts at the
        // first event after the cursor, found without walking what came before.
        json events = json::array();
        std::int64_t next = *cursor;
        auto first = std::partition_point(feed.begin(), feed.end(),
                                          [&](const StandInEvent& event) { return event.n <= *cursor; });
        for (auto it = first; it != feed.end(); ++it) {
            // Example: events 1 to 5, cursor 2, changes_page 2 gives events 3 and 4, cursor 4 and
            // more true. An empty page keeps the caller's cursor.
            if (events.size() >= std::max<std::size_t>(1, changes_page)) break;
            events.push_back(event_json(*it));
            next = it->n;
        }
        answer(res, 200,
               json{{"events", std::move(events)}, {"cursor", next}, {"more", next < last_n}, {"reset", false}});
    }

    // ---- uploads -------------------------------------------------------------

    // The service's view of an announced upload against what the path holds now.
    // Returns true when the answer was given (same content, a conflict, full).
    bool upload_blocked(const std::string& path, const std::optional<std::string>& base, const std::string& sha,
                        std::uint64_t size, httplib::Response& res, bool finishing) {
        // Order of checks: folder in the way, same content already there, base out of date,
        // expected file gone, quota.
        if (folders.count(path) || !file_fits(path)) {
            answer_error(res, 409, "a folder is in the way");
            return true;
        }
        auto existing = entry_at(path);
        // The content is already there: a start answers "same" and nothing is uploaded, and a
        // finish answers the existing row.
        if (existing && existing->blob->sha == sha) {
            if (finishing) {
                answer(res, 200, row(*existing));
            } else {
                answer(res, 200, json{{"same", true}, {"id", existing->id}});
            }
            return true;
        }
        // Replacing an existing file needs a base equal to its current hash; a missing or stale
        // base gets 409 changed.
        if (existing && (!base || *base != existing->blob->sha)) {
            answer(res, 409, json{{"error", "changed"}, {"current", row(*existing)}});
            return true;
        }
        if (!existing && base) {
            // The file the caller knew is gone: sending it again is the caller's decision.
            answer_error(res, 409, "changed");
            return true;
        }
        if (quota && would_use(path, size) > *quota) {
            answer_error(res, 507, "storage full");
            return true;
        }
        return false;
    }

    json piece_member() const {
        // Without piece_value the number piece_size is sent. Otherwise the text is sent as parsed
        // JSON, or as a JSON string if it does not parse, so tests can send odd piece values.
        if (piece_value.empty()) return json(piece_size);
        auto value = json::parse(piece_value, nullptr, false);
        return value.is_discarded() ? json(piece_value) : value;
    }

    void on_upload_start(const std::string& text, httplib::Response& res) {
        auto body = json::parse(text, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            answer_error(res, 400, "the body is not a JSON object");
            return;
        }
        auto path = string_member(body, "path");
        auto name = string_member(body, "name");
        auto sha = string_member(body, "sha");
        std::optional<std::string> base;
        auto size = body.find("size");
        auto mtime = body.find("mtime");
        // Requires a valid path, a name, a 64-character lowercase hex sha, a base that is a
        // string, null or absent, an unsigned integer size, and a numeric mtime.
        if (!path || !valid_path(*path) || !name || !sha || !is_sha_hex(*sha) || !read_base(body, base) ||
            size == body.end() || !size->is_number_unsigned() || mtime == body.end() || !mtime->is_number()) {
            answer_error(res, 400, "the upload is not described fully");
            return;
        }
        auto slash = path->rfind('/');
        // The name must equal the last path component: path "pc/docs/a.txt" needs name "a.txt".
        if (*name != (slash == std::string::npos ? *path : path->substr(slash + 1))) {
            answer_error(res, 400, "the name does not end the path");
            return;
        }
        std::uint64_t bytes = size->get<std::uint64_t>();
        std::lock_guard lock(mutex);
        if (upload_blocked(*path, base, *sha, bytes, res, false)) return;
        // An announcement matching a pending upload on path, sha, size and base resumes it: the
        // mtime is updated and the bytes already held are reported.
        for (auto& [id, upload] : uploads) {
            if (upload.path == *path && upload.sha == *sha && upload.size == bytes && upload.base == base) {
                upload.mtime = mtime->get<double>();
                answer(res, 200, json{{"same", false}, {"id", id}, {"piece", piece_member()}, {"have", upload.have}});
                return;
            }
        }
        Upload upload;
        upload.id = "u" + random_hex(12);
        upload.path = *path;
        upload.base = base;
        upload.mtime = mtime->get<double>();
        upload.sha = *sha;
        upload.size = bytes;
        upload.file = data_dir / "uploads" / upload.id;
        { std::ofstream create(upload.file, std::ios::binary); }
        auto id = upload.id;
        uploads.emplace(id, std::move(upload));
        answer(res, 200, json{{"same", false}, {"id", id}, {"piece", piece_member()}, {"have", 0}});
    }

    static void drain(const httplib::ContentReader& reader) {
        // Reads the rest of the request body and throws it away.
        reader([](const char*, std::size_t) { return true; });
    }

    // Makes the client see a broken connection: the answer's head goes out,
    // its body never does.
    static void break_connection(httplib::Response& res) {
        res.status = 200;
        // Announces 1024 bytes, but the provider returns false before sending any.
        res.set_content_provider(1024, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }

    void on_upload_piece(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                         const std::string& id, const std::optional<Fault>& fault) {
        // The piece's offset in the file; it must equal what the upload already holds.
        auto at = parse_unsigned(req.get_param_value("at"));
        if (!at) {
            drain(reader);
            answer_error(res, 400, "at must be a number");
            return;
        }
        fs::path file;
        std::uint64_t size = 0;
        {
            std::lock_guard lock(mutex);
            auto it = uploads.find(id);
            if (it == uploads.end()) {
                drain(reader);
                answer_error(res, 404, "no such upload");
                return;
            }
            auto& upload = it->second;
            if (upload.busy) {
                drain(reader);
                answer_error(res, 423, "another piece of this upload is arriving");
                return;
            }
            if (*at != upload.have) {
                drain(reader);
                answer(res, 409, json{{"error", "the upload holds other bytes"}, {"have", upload.have}});
                return;
            }
            // Marked busy under the lock, the file is written after the lock is released; the flag
            // keeps another piece or a finish away in the meantime.
            upload.busy = true;
            file = upload.file;
            size = upload.size;
        }
        std::uint64_t written = 0;
        std::string seen;
        bool too_long = false;
        bool failed = false;
        std::optional<std::uint64_t> keep;
        if (fault && fault->kind == FaultKind::CutUpload) keep = fault->bytes;
        {
            UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
            failed = fd.get() < 0;
            reader([&](const char* data, std::size_t length) {
                // The first 64 KiB of every piece is recorded, whether or not it gets written.
                if (seen.size() < recorded_body_max)
                    seen.append(data, std::min(length, recorded_body_max - seen.size()));
                // After a write error, the rest of the body is still read and discarded.
                if (failed) return true;
                // CutUpload writes exactly keep bytes of this piece, then stops reading. With keep
                // 10 and chunks of 8 and 8: the first chunk writes 8, the second writes 2, and
                // reading stops there.
                if (keep && written + length >= *keep) {
                    auto part = static_cast<std::size_t>(*keep - written);
                    if (*at + written + part <= size) {
                        failed = !write_all_at(fd.get(), data, part, *at + written);
                        if (!failed) written += part;
                    }
                    return false;  // the connection breaks here
                }
                // Bytes past the announced size are not written; too_long is set and the body is
                // read to its end.
                if (*at + written + length > size) {
                    too_long = true;
                    return true;
                }
                failed = !write_all_at(fd.get(), data, length, *at + written);
                if (!failed) written += length;
                return true;
            });
        }
        std::uint64_t have = 0;
        {
            std::lock_guard lock(mutex);
            pieces.push_back(std::move(seen));
            while (pieces.size() > kept_requests) pieces.pop_front();
            // Looked up again because the lock was released while writing.
            auto it = uploads.find(id);
            if (it != uploads.end()) {
                it->second.busy = false;
                // have advances only for a piece stored whole and within the size; on an error it
                // stays where it was, so the client can send the piece again.
                if (!too_long && !failed) it->second.have = *at + written;
                have = it->second.have;
            }
        }
        // A cut upload breaks the connection even though the bytes before the cut were kept and
        // counted.
        if (keep) {
            break_connection(res);
        } else if (failed) {
            answer_error(res, 500, "the piece could not be stored");
        } else if (too_long) {
            answer(res, 400, json{{"error", "more bytes than announced"}, {"have", have}});
        } else {
            answer(res, 200, json{{"have", have}});
        }
    }

    void on_upload_finish(httplib::Response& res, const std::string& id) {
        Upload snapshot;
        {
            std::lock_guard lock(mutex);
            auto it = uploads.find(id);
            if (it == uploads.end()) {
                answer_error(res, 404, "no such upload");
                return;
            }
            if (it->second.busy) {
                answer_error(res, 423, "a piece of this upload is arriving");
                return;
            }
            // Finishing needs every announced byte; the answer reports how many are held.
            if (it->second.have < it->second.size) {
                answer(res, 409, json{{"error", "the upload is not complete"}, {"have", it->second.have}});
                return;
            }
            // Busy during hashing, which runs outside the lock, so no piece or second finish
            // touches the file meanwhile.
            it->second.busy = true;
            snapshot = it->second;
        }
        std::uint64_t size = 0;
        std::string sha;
        auto hashed = blob_from_file(snapshot.file, &size, &sha);
        std::lock_guard lock(mutex);
        auto forget = [&] {
            std::error_code ec;
            fs::remove(snapshot.file, ec);
            uploads.erase(id);
        };
        // A hash or size mismatch drops the upload and its file; the client must start again.
        if (!hashed || size != snapshot.size || sha != snapshot.sha) {
            forget();
            answer_error(res, 422, "the content does not match its size and SHA-256");
            return;
        }
        // Checked again because the path may have changed while the pieces arrived. A blocked
        // finish also drops the upload, including when the same content is already there.
        if (upload_blocked(snapshot.path, snapshot.base, snapshot.sha, snapshot.size, res, true)) {
            forget();
            return;
        }
        auto blob = adopt_file(snapshot.file, std::const_pointer_cast<Blob>(hashed));
        if (!blob) {
            // If the file cannot be moved into blobs, the upload stays, unbusied, so the finish
            // can be tried again.
            uploads.at(id).busy = false;
            answer_error(res, 500, "the content could not be kept");
            return;
        }
        uploads.erase(id);
        const Entry& entry = store(snapshot.path, std::move(blob), snapshot.mtime);
        answer(res, 200, row(entry));
    }

    // ---- downloads -------------------------------------------------------------

    struct Source {
        // Holds the blob for the whole transfer, so replacing or deleting the file mid-download
        // does not affect the bytes being sent.
        BlobPtr blob;
        std::unique_ptr<UniqueFd> fd;
    };

    void on_download(const httplib::Request& req, httplib::Response& res, const std::string& id,
                     const std::optional<Fault>& fault) {
        BlobPtr blob;
        {
            std::lock_guard lock(mutex);
            auto it = files.find(id);
            if (it == files.end()) {
                answer_error(res, 404, "no such file");
                return;
            }
            // Taken under the lock; everything after works on this blob only.
            blob = it->second.blob;
        }
        std::uint64_t first = 0;
        std::uint64_t last = blob->size == 0 ? 0 : blob->size - 1;
        bool ranged = false;
        auto range = parse_range(req.get_header_value("Range"));
        // IgnoreRange answers 200 with the whole file, as a server without range support would.
        bool ignore_range = fault && fault->kind == FaultKind::IgnoreRange;
        if (!ignore_range && range) {
            first = range->first;
            if (first >= blob->size || (range->last && *range->last < first)) {
                res.set_header("Content-Range", "bytes */" + std::to_string(blob->size));
                answer_error(res, 416, "the range lies beyond the file");
                return;
            }
            // An end past the file is clamped: on a 1000-byte file, "bytes=900-1999" serves 900 to
            // 999, 100 bytes, with status 206.
            if (range->last) last = std::min(*range->last, last);
            ranged = true;
        }
        std::uint64_t length = blob->size == 0 ? 0 : last - first + 1;
        res.status = ranged ? 206 : 200;
        if (ranged) {
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(blob->size));
        }
        res.set_header("Accept-Ranges", "bytes");
        std::optional<std::uint64_t> cut;
        // Example: length 1000, cut 300. Without clean_end, 1000 bytes are announced and the
        // connection breaks after 300; with clean_end, 300 are announced and the body ends
        // normally.
        if (fault && fault->kind == FaultKind::CutDownload) cut = std::min(fault->bytes, length);
        bool corrupt = fault && fault->kind == FaultKind::Corrupt;
        std::uint64_t announced = (cut && fault->clean_end) ? *cut : length;
        // Nothing to send: a cut at 0 without clean_end still breaks the connection, and otherwise
        // an empty body is answered.
        if (announced == 0) {
            if (cut && !fault->clean_end) {
                break_connection(res);
                return;
            }
            res.set_content("", "application/octet-stream");
            return;
        }
        auto source = std::make_shared<Source>();
        source->blob = blob;
        if (!blob->file.empty()) {
            source->fd = std::make_unique<UniqueFd>(::open(blob->file.c_str(), O_RDONLY | O_CLOEXEC));
            // The blob's file cannot be opened: 500 before any body is sent.
            if (source->fd->get() < 0) {
                answer_error(res, 500, "the content is missing");
                return;
            }
        }
        auto sent_limit = cut ? *cut : length;
        res.set_content_provider(
            static_cast<std::size_t>(announced), "application/octet-stream",
            [source, first, sent_limit, corrupt, buffer = std::make_shared<std::vector<char>>()](
                std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // offset counts from the start of the body, and first adds the range start when
                // reading the content.
                if (offset >= sent_limit) return false;  // a cut: the connection breaks
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(io_block, sent_limit - offset));
                const char* data = nullptr;
                if (source->fd) {
                    buffer->resize(io_block);
                    std::size_t got = 0;
                    // Reads n bytes exactly; an early end of file or a read error stops the
                    // transfer.
                    while (got < n) {
                        auto r = ::pread(source->fd->get(), buffer->data() + got, n - got,
                                         static_cast<off_t>(first + offset + got));
                        if (r < 0 && errno == EINTR) continue;
                        if (r <= 0) return false;
                        got += static_cast<std::size_t>(r);
                    }
                    data = buffer->data();
                } else {
                    data = source->blob->memory.data() + first + offset;
                }
                // Corrupt inverts every bit of the first byte of the body and leaves all other
                // bytes intact.
                if (corrupt && offset == 0) {
                    buffer->assign(data, data + n);
                    (*buffer)[0] = static_cast<char>(~(*buffer)[0]);
                    data = buffer->data();
                }
                return sink.write(data, n);
            });
    }

    // ---- the account site --------------------------------------------------------

    // A new grant for the client. Runs under the lock.
    std::uint64_t new_grant(const std::string& client_id) {
        // Runs under the lock. Grant numbers start at 1 and are never reused.
        const std::uint64_t grant = next_grant++;
        grants[grant] = Grant{client_id, false};
        return grant;
    }

    // A new token pair of the grant. Runs under the lock.
    std::pair<std::string, std::string> new_pair(std::uint64_t grant) {
        // "a-" and "r-" followed by 48 hex characters each; both tokens belong to the given grant.
        auto access = "a-" + random_hex(24);
        auto refresh = "r-" + random_hex(24);
        access_tokens[access] = AccessToken{grant, false};
        refresh_tokens[refresh] = RefreshToken{grant, false};
        return {access, refresh};
    }

    void issue(std::uint64_t grant, httplib::Response& res) {
        auto [access, refresh] = new_pair(grant);
        // Counts tokens given through the token endpoint; issue_tokens does not pass through here.
        // expires_in is fixed, but tokens only expire when a test marks them.
        ++tokens_given;
        answer(res, 200,
               json{{"access_token", access},
                    {"refresh_token", refresh},
                    {"token_type", "Bearer"},
                    {"expires_in", 3600},
                    {"scope", "sync"}});
    }

    static void oauth_error(httplib::Response& res, int status, const std::string& error, const std::string& why) {
        answer(res, status, json{{"error", error}, {"error_description", why}});
    }

    void on_register(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req, res);
        if (!body) return;
        // Only public clients: a missing token_endpoint_auth_method counts as client_secret_basic
        // and is refused.
        if (body->value("token_endpoint_auth_method", json("client_secret_basic")) != json("none")) {
            oauth_error(res, 400, "invalid_client_metadata", "only public clients may register");
            return;
        }
        auto uris = body->value("redirect_uris", json());
        if (!uris.is_array() || uris.empty()) {
            oauth_error(res, 400, "invalid_redirect_uri", "a client needs a redirect URI");
            return;
        }
        Client client;
        // Every URI must be https or loopback; a single bad one refuses the whole registration.
        for (auto& uri : uris) {
            if (!uri.is_string() || !acceptable_redirect(uri.get<std::string>())) {
                oauth_error(res, 400, "invalid_redirect_uri", "redirect URIs must be loopback or https");
                return;
            }
            client.redirect_uris.push_back(uri.get<std::string>());
        }
        client.name = string_member(*body, "client_name").value_or("");
        auto id = "c-" + random_hex(12);
        std::lock_guard lock(mutex);
        // Ids are "c-" plus 24 random hex characters; the client is stored only once every check
        // has passed.
        clients[id] = client;
        json out{{"client_id", id},
                 {"client_name", client.name},
                 {"redirect_uris", client.redirect_uris},
                 {"grant_types", {"authorization_code", "refresh_token"}},
                 {"response_types", {"code"}},
                 {"token_endpoint_auth_method", "none"}};
        answer(res, 201, out);
    }

    static void page(httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        res.set_content("<!doctype html><title>dravik</title><p>" + text + "</p>", "text/html; charset=utf-8");
    }

    void on_authorize(const httplib::Request& req, httplib::Response& res) {
        auto client_id = req.get_param_value("client_id");
        auto redirect_uri = req.get_param_value("redirect_uri");
        auto state = req.get_param_value("state");
        std::lock_guard lock(mutex);
        auto client = clients.find(client_id);
        // An unknown client or an unregistered return address gets a 400 page and no redirect.
        if (client == clients.end()) {
            page(res, 400, "This app is not known to dravik.");
            return;
        }
        auto& registered = client->second.redirect_uris;
        if (std::none_of(registered.begin(), registered.end(),
                         [&](const std::string& r) { return redirect_matches(r, redirect_uri); })) {
            // Never send a person on to an address the app did not register.
            page(res, 400, "This app asked to return to an address it did not register.");
            return;
        }
        // Appends to the return address with '?' or '&' depending on whether it already has a
        // query, and always ends with the percent-encoded state.
        auto back = [&](const std::string& query) {
            auto separator = redirect_uri.find('?') == std::string::npos ? "?" : "&";
            res.set_redirect(redirect_uri + separator + query + "&state=" + percent_encode(state), 302);
        };
        if (req.get_param_value("response_type") != "code") {
            back("error=unsupported_response_type");
            return;
        }
        auto challenge = req.get_param_value("code_challenge");
        // PKCE is required: method S256 and a challenge of 43 to 128 characters.
        if (req.get_param_value("code_challenge_method") != "S256" || challenge.size() < 43 || challenge.size() > 128) {
            back("error=invalid_request");
            return;
        }
        if (!authorize_error.empty()) {
            back("error=" + percent_encode(authorize_error));
            return;
        }
        auto code = random_hex(16);
        // A 32-hex-character code, valid for 10 minutes, bound to the client and to the exact
        // return address asked for, port included.
        codes[code] =
            Code{client_id, redirect_uri, challenge, std::chrono::steady_clock::now() + std::chrono::minutes(10)};
        back("code=" + code);
    }

    void on_token(const httplib::Request& req, httplib::Response& res) {
        httplib::Params form;
        // The token endpoint reads a form-encoded body; a missing field reads as an empty string.
        httplib::detail::parse_query_text(req.body, form);
        auto field = [&](const std::string& name) {
            auto it = form.find(name);
            return it == form.end() ? std::string() : it->second;
        };
        auto grant = field("grant_type");
        std::lock_guard lock(mutex);
        if (grant == "refresh_token") {
            auto it = refresh_tokens.find(field("refresh_token"));
            if (it == refresh_tokens.end()) {
                oauth_error(res, 400, "invalid_grant", "the refresh token is not valid");
                return;
            }
            Grant& owner = grants.at(it->second.grant);
            // A refresh token presented by another client, or from a revoked grant, is answered
            // like an unknown one.
            if (owner.client_id != field("client_id") || owner.revoked) {
                oauth_error(res, 400, "invalid_grant", "the refresh token is not valid");
                return;
            }
            if (it->second.used) {
                // Two holders of one refresh token: neither can be trusted.
                owner.revoked = true;
                ++revoked_grants;
                oauth_error(res, 400, "invalid_grant", "the refresh token was used before");
                return;
            }
            // Used refresh tokens stay in the map, so a second use is recognised and revokes the
            // grant.
            it->second.used = true;
            // The new pair belongs to the same grant, so a later revocation reaches every token
            // issued since sign-in.
            issue(it->second.grant, res);
            return;
        }
        if (grant != "authorization_code") {
            oauth_error(res, 400, "unsupported_grant_type", "only authorization codes and refresh tokens");
            return;
        }
        auto it = codes.find(field("code"));
        if (it == codes.end() || it->second.used || std::chrono::steady_clock::now() > it->second.expires) {
            oauth_error(res, 400, "invalid_grant", "the code is not valid");
            return;
        }
        it->second.used = true;  // a code serves one exchange, right or wrong
        // The client id and return address must equal the ones the code was issued for, character
        // by character.
        if (it->second.client_id != field("client_id") || it->second.redirect_uri != field("redirect_uri")) {
            oauth_error(res, 400, "invalid_grant", "the code belongs to another client or address");
            return;
        }
        auto verifier = field("code_verifier");
        Sha256 sha;
        sha.update(verifier.data(), verifier.size());
        auto digest = sha.digest();
        // The verifier must be 43 to 128 characters and its SHA-256 digest, as unpadded base64url,
        // must equal the stored challenge; a 32-byte digest always gives 43 characters.
        if (verifier.size() < 43 || verifier.size() > 128 ||
            base64url_nopad(digest.data(), digest.size()) != it->second.challenge) {
            oauth_error(res, 400, "invalid_grant", "the code verifier does not match");
            return;
        }
        // Each successful code exchange starts a new grant.
        issue(new_grant(it->second.client_id), res);
    }

    // ---- routes ----------------------------------------------------------------

    void install_routes(httplib::Server& s) {
        // Ranges are this server's business: the library would cut every body by
        // the request's Range header on its own.
        s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            // The handler is given a const request; the const_cast is what lets the ranges be
            // cleared.
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            // Fills in a JSON error for error answers that carry no body, such as a 404 for an
            // unmatched route.
            if (res.body.empty() && !res.content_provider_ && res.status >= 400) {
                answer_error(res, res.status, default_error(res.status));
            }
        });

        // Each name maps to its endpoint and the one method it accepts. Both GET and POST are
        // routed, so a wrong method is counted and checked for faults and sign-in before it gets
        // 405.
        static const std::map<std::string, std::pair<Endpoint, const char*>> json_endpoints = {
            {"info", {Endpoint::Info, "GET"}},    {"computer", {Endpoint::Computer, "POST"}},
            {"list", {Endpoint::List, "GET"}},    {"folders", {Endpoint::Folders, "GET"}},
            {"mkdir", {Endpoint::Mkdir, "POST"}}, {"delete", {Endpoint::Delete, "POST"}},
            {"move", {Endpoint::Move, "POST"}},   {"changes", {Endpoint::Changes, "GET"}},
        };
        auto json_route = [this](const httplib::Request& req, httplib::Response& res) {
            auto [endpoint, method] = json_endpoints.at(req.matches[2].str());
            std::optional<Fault> transfer;
            if (!admit(endpoint, req, res, transfer)) return;
            if (req.method != method) {
                answer_error(res, 405, "method not allowed");
                return;
            }
            switch (endpoint) {
                case Endpoint::Info:
                    on_info(res);
                    break;
                case Endpoint::Computer:
                    on_computer(req, res);
                    break;
                case Endpoint::List:
                    on_list(req, res);
                    break;
                case Endpoint::Folders:
                    on_folders(res);
                    break;
                case Endpoint::Mkdir:
                    on_mkdir(req, res);
                    break;
                case Endpoint::Delete:
                    on_delete(req, res);
                    break;
                case Endpoint::Move:
                    on_move(req, res);
                    break;
                default:
                    on_changes(req, res);
                    break;
            }
        };
        // Group 1 is the optional key of a /k/<key>/ prefix, group 2 the endpoint name:
        // "/sync/info" and "/k/<key>/sync/info" both reach info.
        const std::string json_pattern =
            R"(/(?:k/([^/]+)/)?sync/(info|computer|list|folders|mkdir|delete|move|changes))";
        s.Get(json_pattern, json_route);
        s.Post(json_pattern, json_route);

        // Group 2 is "start" or an upload id, and group 3 marks "/finish". The reader form streams
        // piece bodies to disk instead of buffering them.
        s.Post(R"(/(?:sync|k/([^/]+))/upload/([^/]+)(/finish)?)",
               [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   auto id = req.matches[2].str();
                   bool finish = req.matches[3].length() > 0;
                   auto endpoint = finish          ? Endpoint::UploadFinish
                                   : id == "start" ? Endpoint::UploadStart
                                                   : Endpoint::UploadPiece;
                   std::string body;
                   if (endpoint != Endpoint::UploadPiece) {
                       reader([&](const char* data, std::size_t length) {
                           body.append(data, length);
                           return true;
                       });
                       // Start and finish bodies are read in full first and stored in req.body, so
                       // record and the handlers see them.
                       const_cast<httplib::Request&>(req).body = body;
                   }
                   std::optional<Fault> transfer;
                   if (!admit(endpoint, req, res, transfer)) {
                       // A piece answered by a fault or a refused sign-in still has its body read
                       // and thrown away.
                       if (endpoint == Endpoint::UploadPiece) drain(reader);
                       return;
                   }
                   switch (endpoint) {
                       case Endpoint::UploadStart:
                           on_upload_start(body, res);
                           break;
                       case Endpoint::UploadFinish:
                           on_upload_finish(res, id);
                           break;
                       default:
                           on_upload_piece(req, res, reader, id, transfer);
                           break;
                   }
               });

        // Downloads address the file by id (group 2), not by path.
        s.Get(R"(/(?:sync|k/([^/]+))/f/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> transfer;
            if (!admit(Endpoint::Download, req, res, transfer)) return;
            on_download(req, res, req.matches[2].str(), transfer);
        });

        // The account site's routes need no sign-in but are still counted, recorded and subject to
        // queued faults.
        s.Post("/account/oauth/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> transfer;
            if (admit(Endpoint::Register, req, res, transfer, false)) on_register(req, res);
        });
        s.Get("/account/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> transfer;
            if (admit(Endpoint::Authorize, req, res, transfer, false)) on_authorize(req, res);
        });
        s.Post("/account/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> transfer;
            if (admit(Endpoint::Token, req, res, transfer, false)) on_token(req, res);
        });
        s.Get("/account/download/version.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> transfer;
            if (!admit(Endpoint::Version, req, res, transfer, false)) return;
            std::lock_guard lock(mutex);
            answer(res, 200, json{{"built", version_built}, {"commit", version_commit}});
        });
    }
};

// ---- the public face ------------------------------------------------------------

StandIn::StandIn() : StandIn(Options{}) {}
StandIn::StandIn(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
StandIn::~StandIn() = default;

void StandIn::start() { impl_->start(); }
void StandIn::stop() { impl_->stop(); }
// False until start has waited for the accept loop, and again after stop.
bool StandIn::running() const { return impl_->serving.load(); }
int StandIn::port() const { return impl_->bound_port.load(); }
std::string StandIn::service_url() const { return impl_->base(); }
const std::filesystem::path& StandIn::data_folder() const { return impl_->data_dir; }
std::string StandIn::account_url() const { return impl_->base() + "/account"; }
std::string StandIn::key_url() const { return impl_->base() + "/k/" + impl_->key; }
std::string StandIn::key() const { return impl_->key; }

// Registers a client with a loopback return address and hands out a fresh grant's pair without the
// browser exchange; tokens_issued does not count it.
StandInTokens StandIn::issue_tokens() {
    std::lock_guard lock(impl_->mutex);
    auto client_id = "c-" + random_hex(12);
    impl_->clients[client_id] = Client{"test computer", {"http://127.0.0.1/callback"}};
    auto [access, refresh] = impl_->new_pair(impl_->new_grant(client_id));
    return StandInTokens{client_id, access, refresh};
}

void StandIn::expire_access(const std::string& access) {
    std::lock_guard lock(impl_->mutex);
    // An unknown token is ignored.
    auto it = impl_->access_tokens.find(access);
    if (it != impl_->access_tokens.end()) it->second.expired = true;
}

void StandIn::expire_all_access() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [token, state] : impl_->access_tokens) state.expired = true;
}

void StandIn::revoke_refresh(const std::string& refresh) {
    std::lock_guard lock(impl_->mutex);
    // The token becomes unknown, so presenting it gets invalid_grant without revoking its grant.
    impl_->refresh_tokens.erase(refresh);
}

void StandIn::open_in_browser(const std::string& url) {
    std::lock_guard lock(impl_->mutex);
    // Each address is fetched on its own thread, joined by stop or by the destructor;
    // wait_for_browser waits for the resulting pages.
    impl_->browsers.emplace_back([impl = impl_.get(), url] { impl->browse(url); });
}

std::vector<StandIn::BrowserPage> StandIn::browser_pages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pages;
}

bool StandIn::wait_for_browser(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // True once at least count pages have been recorded, false if the timeout passes first.
    return impl_->browsed.wait_for(lock, timeout, [&] { return impl_->pages.size() >= count; });
}

void StandIn::set_authorize_error(const std::string& error) {
    std::lock_guard lock(impl_->mutex);
    impl_->authorize_error = error;
}

std::size_t StandIn::tokens_issued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tokens_given;
}

std::size_t StandIn::grants_revoked() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->revoked_grants;
}

std::string StandIn::put_file(const std::string& path, const std::string& content, std::optional<double> mtime) {
    // The content is hashed, and written to disk if large, before the lock is taken. The quota is
    // not checked, and mtime defaults to the current wall-clock seconds.
    if (!valid_path(path)) throw std::invalid_argument("not a valid service path: " + path);
    auto blob = impl_->blob_from_memory(content);
    std::lock_guard lock(impl_->mutex);
    if (!impl_->file_fits(path)) throw std::invalid_argument("a folder or file is in the way of " + path);
    return impl_->store(path, std::move(blob), mtime.value_or(wall_seconds())).id;
}

std::string StandIn::put_file_from(const std::string& path, const fs::path& local, std::optional<double> mtime) {
    if (!valid_path(path)) throw std::invalid_argument("not a valid service path: " + path);
    auto copy = impl_->data_dir / "uploads" / ("copy-" + random_hex(8));
    // The local file is copied into the data folder, so later changes to it do not reach the
    // stored content.
    fs::copy_file(local, copy);
    auto hashed = impl_->blob_from_file(copy, nullptr, nullptr);
    auto blob = hashed ? impl_->adopt_file(copy, std::const_pointer_cast<Blob>(hashed)) : nullptr;
    if (!blob) {
        std::error_code ec;
        fs::remove(copy, ec);
        throw std::runtime_error("the stand-in cannot keep " + local.string());
    }
    std::lock_guard lock(impl_->mutex);
    // If the path is blocked, the adopted blob is dropped as the exception leaves, and its
    // destructor removes the copy.
    if (!impl_->file_fits(path)) throw std::invalid_argument("a folder or file is in the way of " + path);
    return impl_->store(path, std::move(blob), mtime.value_or(wall_seconds())).id;
}

bool StandIn::remove_file(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->id_by_path.count(path)) return false;
    // The file goes to the trash with a delete event.
    impl_->discard(path);
    return true;
}

bool StandIn::move_file(const std::string& from, const std::string& to) {
    std::lock_guard lock(impl_->mutex);
    // from must hold a file, and to must be valid, free and not under a file. Moving a file onto
    // its own path returns false, because the target is taken.
    if (!valid_path(to) || !impl_->id_by_path.count(from) || impl_->id_by_path.count(to) || !impl_->file_fits(to)) {
        return false;
    }
    impl_->relocate(from, to);
    return true;
}

bool StandIn::make_folder(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    if (!valid_path(path) || !impl_->folder_fits(path)) return false;
    impl_->add_folders_of(path);
    impl_->folders.insert(path);
    return true;
}

bool StandIn::remove_folder(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->folders.count(path)) return false;
    std::vector<std::string> inside;
    // Unlike the service's delete, everything below goes: each file to the trash with a delete
    // event, and every folder under the path. Paths are gathered first because discard erases from
    // id_by_path.
    for (auto& [p, id] : impl_->id_by_path) {
        if (within(p, path)) inside.push_back(p);
    }
    for (auto& p : inside) impl_->discard(p);
    std::erase_if(impl_->folders, [&](const std::string& f) { return f == path || within(f, path); });
    return true;
}

void StandIn::add_computer(const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    // Unlike the service endpoint, the name is not checked here.
    if (std::find(impl_->computer_names.begin(), impl_->computer_names.end(), name) == impl_->computer_names.end()) {
        impl_->computer_names.push_back(name);
    }
    impl_->folders.insert(name);
}

namespace {
StandInFile public_file(const Entry& entry, bool with_content) {
    StandInFile file{entry.id, entry.path, entry.blob->size, entry.mtime, entry.blob->sha, {}};
    // Reading a file-backed content happens after the caller has released the lock.
    if (with_content) file.content = entry.blob->read_all();
    return file;
}
}  // namespace

std::optional<StandInFile> StandIn::file(const std::string& path, bool with_content) const {
    Entry copy;
    {
        std::lock_guard lock(impl_->mutex);
        auto entry = impl_->entry_at(path);
        if (!entry) return std::nullopt;
        // The copy shares the blob, so the content stays readable after the lock is released even
        // if the file is replaced.
        copy = *entry;
    }
    return public_file(copy, with_content);
}

std::vector<StandInFile> StandIn::files(bool with_content) const {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(impl_->mutex);
        // In path order, because id_by_path is ordered by path.
        for (auto& [path, id] : impl_->id_by_path) entries.push_back(impl_->files.at(id));
    }
    std::vector<StandInFile> out;
    out.reserve(entries.size());
    for (auto& entry : entries) out.push_back(public_file(entry, with_content));
    return out;
}

std::vector<std::string> StandIn::folders() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->folders.begin(), impl_->folders.end()};
}

std::vector<StandInFile> StandIn::trash(bool with_content) const {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(impl_->mutex);
        // In the order the files were deleted.
        entries = impl_->trash_entries;
    }
    std::vector<StandInFile> out;
    out.reserve(entries.size());
    for (auto& entry : entries) out.push_back(public_file(entry, with_content));
    return out;
}

std::vector<std::string> StandIn::computers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->computer_names;
}

std::vector<StandInEvent> StandIn::events() const {
    std::lock_guard lock(impl_->mutex);
    // Only the events since the last forget_changes.
    return {impl_->feed.begin(), impl_->feed.end()};
}

std::vector<StandInUpload> StandIn::uploads() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StandInUpload> out;
    for (auto& [id, upload] : impl_->uploads) out.push_back({id, upload.path, upload.size, upload.have});
    return out;
}

std::int64_t StandIn::cursor() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_n;
}

void StandIn::forget_changes() {
    {
        std::lock_guard lock(impl_->mutex);
        // Afterwards a cursor equal to the current number stays valid, and any older one gets a
        // reset: with last_n 7, cursor 7 keeps working while cursor 5 is reset.
        impl_->forgotten_upto = impl_->last_n;
        impl_->feed.clear();
    }
    // Wakes waiting long-polls, whose predicate watches forgotten_upto.
    impl_->wake.notify_all();
}

std::uint64_t StandIn::used() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->used_bytes;
}

void StandIn::set_quota(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(impl_->mutex);
    // nullopt removes the limit. Only upload starts and finishes check it; put_file does not.
    impl_->quota = bytes;
}

void StandIn::set_piece_size(std::uint64_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->piece_size = bytes;
}

void StandIn::set_piece_value(const std::string& json_text) {
    std::lock_guard lock(impl_->mutex);
    // Non-empty text replaces piece_size in upload-start answers.
    impl_->piece_value = json_text;
}

void StandIn::set_list_page(std::size_t files) {
    std::lock_guard lock(impl_->mutex);
    // A value of 0 acts as 1.
    impl_->list_page = files;
}

void StandIn::set_changes_page(std::size_t events) {
    std::lock_guard lock(impl_->mutex);
    impl_->changes_page = events;
}

void StandIn::set_version(const std::string& built, const std::string& commit) {
    std::lock_guard lock(impl_->mutex);
    impl_->version_built = built;
    impl_->version_commit = commit;
}

void StandIn::fail_next(Endpoint endpoint, int status, int count, const std::string& error) {
    Fault fault;
    fault.kind = FaultKind::Fail;
    fault.status = status;
    // An empty error makes the answer use default_error's text for the status.
    fault.body = error;
    fault.left = count;
    // A count of zero or less adds nothing.
    impl_->add_fault(endpoint, fault);
}

void StandIn::html_next(Endpoint endpoint, int count) {
    Fault fault;
    fault.kind = FaultKind::Html;
    fault.left = count;
    impl_->add_fault(endpoint, fault);
}

void StandIn::raw_next(Endpoint endpoint, const std::string& body, int status, int count) {
    Fault fault;
    fault.kind = FaultKind::Raw;
    fault.status = status;
    fault.body = body;
    fault.left = count;
    impl_->add_fault(endpoint, fault);
}

void StandIn::hang_next(Endpoint endpoint, std::chrono::milliseconds duration, int count) {
    Fault fault;
    fault.kind = FaultKind::Hang;
    // Each matched request waits this long, unless release_hangs or stop ends the wait earlier.
    fault.duration = duration;
    fault.left = count;
    impl_->add_fault(endpoint, fault);
}

void StandIn::release_hangs() {
    {
        std::lock_guard lock(impl_->mutex);
        // Ends every hang that is waiting now; hangs that start later wait their full time.
        ++impl_->hang_generation;
    }
    impl_->wake.notify_all();
}

void StandIn::cut_download_next(std::uint64_t bytes, bool clean_end, int count) {
    Fault fault;
    fault.kind = FaultKind::CutDownload;
    // The cut counts bytes of the body sent, after any range, and is capped at the body's length.
    fault.bytes = bytes;
    fault.clean_end = clean_end;
    fault.left = count;
    impl_->add_fault(Endpoint::Download, fault);
}

void StandIn::corrupt_download_next(int count) {
    Fault fault;
    fault.kind = FaultKind::Corrupt;
    fault.left = count;
    impl_->add_fault(Endpoint::Download, fault);
}

void StandIn::ignore_range_next(int count) {
    Fault fault;
    fault.kind = FaultKind::IgnoreRange;
    fault.left = count;
    impl_->add_fault(Endpoint::Download, fault);
}

void StandIn::cut_upload_next(std::uint64_t bytes, int count) {
    Fault fault;
    fault.kind = FaultKind::CutUpload;
    fault.bytes = bytes;
    // Counts the bytes of the next piece body that are written before the connection breaks.
    fault.left = count;
    impl_->add_fault(Endpoint::UploadPiece, fault);
}

void StandIn::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    // Requests already held by a hang keep waiting.
    for (auto& queue : impl_->faults) queue.clear();
}

std::size_t StandIn::requests(Endpoint endpoint) const {
    std::lock_guard lock(impl_->mutex);
    // Counts every request since the last reset_counts, including ones a fault answered or sign-in
    // refused.
    return impl_->counts[static_cast<std::size_t>(endpoint)];
}

std::vector<StandInRequest> StandIn::recorded(Endpoint endpoint) const {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->records[static_cast<std::size_t>(endpoint)];
    // Only the latest kept_requests per endpoint, oldest first.
    return {queue.begin(), queue.end()};
}

std::vector<std::string> StandIn::received_pieces() const {
    std::lock_guard lock(impl_->mutex);
    // The first 64 KiB of each piece that got past the offset and busy checks, oldest first.
    return {impl_->pieces.begin(), impl_->pieces.end()};
}

void StandIn::reset_counts() {
    std::lock_guard lock(impl_->mutex);
    // Queued faults are left as they are.
    impl_->counts.fill(0);
    for (auto& queue : impl_->records) queue.clear();
    impl_->pieces.clear();
}

}  // namespace dravik::test
