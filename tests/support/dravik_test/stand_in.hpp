// The local stand-in of the dravik service and its account site.
//
// A real HTTP server on 127.0.0.1 (an ephemeral port, its own worker threads)
// that keeps one account in memory and answers the requests the desktop client
// makes, so the service client, the sign-in, the engine and the runner are
// tested end to end over real sockets. Tests also act on the account directly
// ("as another computer"), inspect it, and switch faults on.
//
// Addresses (all on one server):
//   service_url()  http://127.0.0.1:P            token mode: JSON endpoints under
//                                                "/sync/...", uploads under
//                                                "/sync/upload/...", downloads
//                                                under "/sync/f/<id>"
//   key_url()      http://127.0.0.1:P/k/<key>    key mode (no bearer token): JSON
//                                                endpoints under "<key_url>/sync/...",
//                                                uploads "<key_url>/upload/...",
//                                                downloads "<key_url>/f/<id>"
//   account_url()  http://127.0.0.1:P/account    "/oauth/register", "/oauth/authorize",
//                                                "/oauth/token", "/download/version.json"
//
// Service endpoints (every 200 to a JSON endpoint is a JSON object; every error
// is {"error": "..."}; a missing or unknown bearer token is 401):
//   GET  /sync/info                  {"cursor","computers","email","used","quota"}
//   POST /sync/computer {"name"}     registers a computer (and its top folder)
//   GET  /sync/list?after=&limit=    {"cursor","files":[{"id","path","size","mtime","sha"}],"next"?}
//                                    files in id order; "next" only when more follow
//   GET  /sync/folders               {"folders":[...]} every folder, ascending
//   POST /sync/mkdir {"path"}        200 (also when it exists); 409 when a file is in the way
//   POST /sync/delete {"base","path"}          a file to the trash; 404 gone;
//                                               409 {"error":"changed","current"} when base differs
//                                               (a null base removes whatever is there)
//   POST /sync/delete {"empty":true,"path"}    an empty folder; 404 gone; 409 not empty
//   POST /sync/move {"base","from","to"}       404 gone; 409 {"error":"changed","current"}
//                                               or {"error":"exists","current"} when "to" is taken
//   GET  /sync/changes?cursor=&wait=           {"events","cursor","more","reset"}; waits up to
//                                               `wait` seconds (at most 90) when nothing is new
//   POST /sync/upload/start {"base","mtime","name","path","sha","size"}
//        200 {"same":true,"id"} when the path already holds that content;
//        200 {"same":false,"id","piece","have"} (have > 0 resumes an unfinished upload);
//        409 {"error":"changed","current"} when the path holds other content than base;
//        507 when the quota would be exceeded
//   POST /sync/upload/<id>?at=N      a piece; 200 {"have"}; 409 {"error","have"} when N != have;
//                                    423 while another piece of the same upload is arriving
//   POST /sync/upload/<id>/finish    200 {"id","mtime","path","size","sha"}; 409 {"have"} when
//                                    incomplete; 409 changed; 422 size or SHA-256 differ; 507
//   GET  /sync/f/<id>                200 whole file, or 206 for "Range: bytes=a-" / "bytes=a-b";
//                                    416 past the end; 404 unknown id
// Account site:
//   POST /oauth/register   public clients only ("token_endpoint_auth_method":"none"); 201 {"client_id",...}
//   GET  /oauth/authorize  302 to redirect_uri with code and state (or with "error" when a test
//                          asks); the loopback redirect "http://127.0.0.1/callback" matches any port
//   POST /oauth/token      grant_type=authorization_code (PKCE S256, exact redirect_uri, single-use
//                          codes; each exchange starts a grant) or refresh_token (rotates the
//                          refresh token: each serves once; a used one presented again revokes
//                          the whole grant, its access tokens and its refresh token with it);
//                          400 invalid_grant
//   GET  /download/version.json   {"built","commit"} as set by set_version
//
// Thread-safety: every member function may be called from any thread while the
// server runs, except start and stop, which belong to the test's own thread.
// Stop is quick: long waits and hangs end when the server stops; the account
// survives a stop, and start serves it again on the same port.
//
// The program dravik-stand-in (tests/service) serves the same from the command
// line: `dravik-stand-in --port N [--data DIR]` (0 picks a free port) prints the
// addresses; its authorize page approves at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dravik::test {

// What the service answers to; counters and faults are kept per endpoint.
enum class Endpoint {
    Info,
    Computer,
    List,
    Folders,
    Mkdir,
    Delete,
    Move,
    Changes,
    UploadStart,
    UploadPiece,
    UploadFinish,
    Download,
    Register,
    Authorize,
    Token,
    Version,
};

// The name used in logs and test output: "info", "upload_piece", ...
std::string endpoint_name(Endpoint endpoint);

// A file of the account as the service holds it.
struct StandInFile {
    std::string id;
    std::string path;
    std::uint64_t size = 0;
    double mtime = 0;     // seconds since the epoch, with fractions
    std::string sha;      // lower-case hexadecimal SHA-256
    std::string content;  // filled only by the functions that say so
};

// One event of the change feed.
struct StandInEvent {
    std::int64_t n = 0;
    std::string kind;  // "put", "delete", "move"
    std::string id;
    std::string path;
    std::string was;  // the former path of a move; empty otherwise
    std::uint64_t size = 0;
    double mtime = 0;
    std::string sha;
};

// A request as it reached the service, for tests that assert what was sent.
struct StandInRequest {
    std::string method;
    std::string target;         // path and query as sent
    std::string authorization;  // the "Authorization" header, or empty
    std::string range;          // the "Range" header, or empty
    std::string content_type;
    std::string user_agent;
    std::string body;             // the whole body, cut to its first 64 KiB (pieces: empty)
    std::uint64_t body_size = 0;  // pieces: the announced Content-Length
};

// An upload the service has started and not finished.
struct StandInUpload {
    std::string id;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t have = 0;  // bytes received so far
};

// The outcome of a sign-in as the token file keeps it.
struct StandInTokens {
    std::string client_id;
    std::string access;
    std::string refresh;
};

class StandIn {
public:
    struct Options {
        // 0: an ephemeral port chosen by the system.
        int port = 0;
        // Where uploaded and large contents are kept; empty: a private
        // temporary folder, removed when the stand-in is destroyed.
        std::filesystem::path data_dir;
        // Worker threads of the server; each open connection holds one.
        int threads = 48;
        // One line per answered request on standard error (for the program).
        bool log_requests = false;
    };

    StandIn();
    explicit StandIn(Options options);
    ~StandIn();  // stops
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // ---- life ------------------------------------------------------------
    // Binds 127.0.0.1 and serves on threads of its own; throws std::runtime_error
    // when it cannot bind. The constructor does not start the server.
    void start();
    // Ends long waits and hangs, closes the listener and joins every thread.
    void stop();
    bool running() const;
    int port() const;
    std::string service_url() const;  // "http://127.0.0.1:P"
    std::string account_url() const;  // "http://127.0.0.1:P/account"
    std::string key_url() const;      // "http://127.0.0.1:P/k/<key>"
    std::string key() const;
    // Where the account's contents and unfinished uploads are kept: a folder of
    // the stand-in's own, removed with it, unless the options named one. A
    // process that ends without destructors (a death test's child) removes it.
    const std::filesystem::path& data_folder() const;

    // ---- sign-in and tokens ---------------------------------------------
    // Registers a client and issues tokens, as a finished browser sign-in would.
    StandInTokens issue_tokens();
    // The access token is refused from now on (401); its refresh token still works.
    void expire_access(const std::string& access);
    // Every access token issued so far is refused from now on.
    void expire_all_access();
    // The refresh token is refused from now on (400 invalid_grant).
    void revoke_refresh(const std::string& refresh);
    // Answers the next authorize requests with this "error" (e.g. "access_denied")
    // instead of a code; empty: approve again.
    void set_authorize_error(const std::string& error);
    // How many token answers (code exchanges and refreshes) were given.
    std::size_t tokens_issued() const;
    // How many grants were revoked because a used refresh token came back.
    std::size_t grants_revoked() const;
    // Acts as the person's browser for a sign-in: on a thread of the stand-in's
    // own (joined at stop), GETs the address and follows redirects to 127.0.0.1
    // (so the authorize page leads on to the app's loopback callback). Returns
    // at once, so it may be called from inside the app's opener.
    void open_in_browser(const std::string& url);
    // The pages the browser ended on, oldest first (status 0: no answer).
    struct BrowserPage {
        std::string url;
        int status = 0;
        std::string body;
    };
    std::vector<BrowserPage> browser_pages() const;
    // Waits until `count` browser visits have ended or the time passes; true when they have.
    bool wait_for_browser(std::size_t count, std::chrono::milliseconds timeout) const;

    // ---- the account, as another computer ------------------------------
    // Creates or replaces the file at path (creating its folders); returns its id.
    // A replaced file keeps its id. Adds a "put" event.
    std::string put_file(const std::string& path, const std::string& content,
                         std::optional<double> mtime = std::nullopt);
    // The same with the content of a local file (for big files: not held in memory).
    std::string put_file_from(const std::string& path, const std::filesystem::path& local,
                              std::optional<double> mtime = std::nullopt);
    // Moves the file to the trash; false when there was none. Adds a "delete" event.
    bool remove_file(const std::string& path);
    // Moves a file; false when from is not a file or to is taken. Adds a "move" event.
    bool move_file(const std::string& from, const std::string& to);
    // Creates a folder and its parents; false when a file is in the way.
    bool make_folder(const std::string& path);
    // Removes a folder with everything in it (files to the trash, "delete" events).
    bool remove_folder(const std::string& path);
    void add_computer(const std::string& name);

    std::optional<StandInFile> file(const std::string& path, bool with_content = true) const;
    // Every file in ascending path order.
    std::vector<StandInFile> files(bool with_content = true) const;
    std::vector<std::string> folders() const;                        // ascending
    std::vector<StandInFile> trash(bool with_content = true) const;  // in removal order
    std::vector<std::string> computers() const;
    std::vector<StandInEvent> events() const;
    std::vector<StandInUpload> uploads() const;  // unfinished, in id order
    std::int64_t cursor() const;                 // the number of the last event (0: none yet)
    // Forgets the change history: every earlier cursor then gets "reset".
    void forget_changes();
    std::uint64_t used() const;  // bytes of the files (the trash not counted)
    // Uploads that would go beyond this many bytes are refused with 507.
    void set_quota(std::optional<std::uint64_t> bytes);

    // ---- service settings ------------------------------------------------
    void set_piece_size(std::uint64_t bytes);  // default 16 MiB
    // The start answer's "piece" member as this JSON text ("-5", "2.5", "\"x\"");
    // empty: the piece size. The service itself takes pieces of any size.
    void set_piece_value(const std::string& json_text);
    void set_list_page(std::size_t files);      // at most this many per page; default 5000
    void set_changes_page(std::size_t events);  // default 1000
    void set_version(const std::string& built, const std::string& commit);

    // ---- faults: each applies to the next `count` requests of the endpoint,
    //      in the order they were switched on --------------------------------
    // Answers the status with {"error": error} (a default text when empty).
    void fail_next(Endpoint endpoint, int status, int count = 1, const std::string& error = "");
    // Answers 200 with an HTML page, as a network's sign-in page would.
    void html_next(Endpoint endpoint, int count = 1);
    // Answers the body exactly as given, with content type application/json.
    void raw_next(Endpoint endpoint, const std::string& body, int status = 200, int count = 1);
    // Holds the request for the duration (or until release_hangs or stop), then
    // answers it normally.
    void hang_next(Endpoint endpoint, std::chrono::milliseconds duration, int count = 1);
    void release_hangs();
    // Download: sends only `bytes` of the body, then breaks the connection; with
    // clean_end the answer announces that shorter length and ends normally.
    void cut_download_next(std::uint64_t bytes, bool clean_end = false, int count = 1);
    // Download: flips the bits of the first byte sent.
    void corrupt_download_next(int count = 1);
    // Download: answers 200 with the whole file whatever the Range header says.
    void ignore_range_next(int count = 1);
    // Upload piece: keeps only the first `bytes` of the piece, then breaks the connection.
    void cut_upload_next(std::uint64_t bytes, int count = 1);
    // Drops every fault not used yet.
    void clear_faults();

    // ---- what was sent ---------------------------------------------------
    std::size_t requests(Endpoint endpoint) const;
    std::vector<StandInRequest> recorded(Endpoint endpoint) const;  // the last 100, oldest first
    // The first 64 KiB of every upload piece that reached the service (the last 100, oldest first).
    std::vector<std::string> received_pieces() const;
    void reset_counts();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::test
