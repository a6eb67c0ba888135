#include "dravik/service/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/planted.hpp"
#include "base/thread_group.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/service.hpp"
#include "dravik/service/throttle.hpp"

namespace dravik {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultPiece = 16 * 1024 * 1024;
// A piece at most this long is read whole before it is sent (see `send_piece`).
constexpr std::uint64_t kHeldPiece = 1024 * 1024;

std::optional<std::uint64_t> non_negative(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

bool says_changed(const json& body) { return json_member(body, "error") == json("changed"); }

CloudChanged cloud_changed(const json& body, std::string_view path) {
    return CloudChanged{remote_row_from_json(json_member(body, "current"), std::string(path))};
}

// An id the caller could not act on would leave the file unrecorded and sent again and again.
Result<UploadOutcome> uploaded(const json& body, std::optional<double> mtime) {
    auto id = value_as_string(json_member(body, "id"));
    if (!id || id->empty()) return fail(SyncError::server(200, "no file id"));
    return Uploaded{std::move(*id), mtime};
}

// One piece's bytes as they are read from the file while the piece goes
// out: exactly the bytes asked for, or the reason why not.
struct FileRegion {
    int fd = -1;
    std::uint64_t at = 0;
    bool shrank = false;  // the file ended before the piece did
    int error = 0;        // a read failed with this errno

    bool read(char* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(at + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            if (n == 0) {
                shrank = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        at += size;
        return true;
    }
};

// One upload between its start and its end: the upload id, where the next
// piece begins and the retry budget shared by every piece and the finish.
class Upload {
public:
    Upload(const ApiClient& client, std::string_view path, std::string id, std::uint64_t size, std::uint64_t piece,
           std::uint64_t offset)
        : client_(client), path_(path), id_(std::move(id)), size_(size), piece_(piece), offset_(offset) {}

    Result<UploadOutcome> run(int file);

private:
    std::string url(std::string_view tail) const {
        return client_.server + client_.content_prefix + "/upload/" + path_segment(id_) + std::string(tail);
    }
    // One more 409 or 423 (or a piece that moved nothing) within the budget.
    bool may_retry() {
        if (retries_ >= kUploadRetries) return false;
        ++retries_;
        return true;
    }
    // Nothing when the piece was taken and the loop goes on; an outcome or error otherwise.
    std::optional<Result<UploadOutcome>> send_piece(int file, std::uint64_t length);
    // Nothing when the service wants more pieces from offset_.
    std::optional<Result<UploadOutcome>> finish();

    const ApiClient& client_;
    std::string_view path_;
    std::string id_;
    std::uint64_t size_;
    std::uint64_t piece_;
    std::uint64_t offset_;
    int retries_ = 0;
};

std::optional<Result<UploadOutcome>> Upload::send_piece(int file, std::uint64_t length) {
    const std::string target = url("");
    const std::uint64_t at = offset_;
    auto throttle = client_.up_throttle;
    if (throttle && throttle->rate() == 0) throttle = nullptr;
    // Without a speed limit a small piece is read first and goes out as an
    // ordinary body, with the request's head; a larger one (or any piece paid
    // for at the limiter) is read from the file while it goes out.
    std::optional<std::string> held;
    if (!throttle && length <= kHeldPiece) {
        held.emplace(static_cast<std::size_t>(length), '\0');
        FileRegion region{file, at};
        if (!region.read(held->data(), held->size())) {
            if (region.shrank) return UploadOutcome{LocalChanged{}};
            return fail(SyncError::from_errno(region.error));
        }
    }
    // The region read by the request last built: why its body broke off, if it did.
    std::shared_ptr<FileRegion> region;
    RequestBuilder builder = [&, target, at](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("POST", target, authorization);
        request.query = {{"at", std::to_string(at)}};
        if (held) {
            request.body = HttpBody::of_bytes(*held, "application/octet-stream");
            return client_.main_agent.send(std::move(request));
        }
        region = std::make_shared<FileRegion>(FileRegion{file, at});
        auto body = std::make_shared<ThrottledBody>(
            [region](char* buffer, std::size_t size) { return region->read(buffer, size); }, length, throttle);
        request.body = HttpBody::stream([body](char* out, std::size_t space) { return body->read(out, space); }, length,
                                        "application/octet-stream");
        return client_.main_agent.send(std::move(request));
    };

    while (true) {
        auto answer = send_and_read_json(client_, builder);
        // The file, not the service, ended the piece.
        if (region && region->shrank) return UploadOutcome{LocalChanged{}};
        if (region && region->error != 0) return fail(SyncError::from_errno(region->error));
        if (!answer) return fail(answer.error());
        const auto have = non_negative(json_member(answer->body, "have"));
        switch (answer->status) {
            case 200:
                if (!have) return fail(SyncError::server(200, error_text_of(answer->body)));
                // A service that keeps acknowledging without progress must not hold the upload for ever.
                if (*have <= offset_ && !may_retry()) return fail(SyncError::server(200, error_text_of(answer->body)));
                offset_ = *have;
                return std::nullopt;
            case 409:
                if (!have || !may_retry()) return fail(SyncError::server(409, error_text_of(answer->body)));
                offset_ = *have;
                return std::nullopt;
            case 423:
                if (!may_retry()) return fail(SyncError::server(423, error_text_of(answer->body)));
                client_.clock->sleep_for(std::chrono::seconds(2));
                continue;  // the same piece again
            default:
                return fail(SyncError::server(answer->status, error_text_of(answer->body)));
        }
    }
}

std::optional<Result<UploadOutcome>> Upload::finish() {
    const std::string target = url("/finish");
    RequestBuilder builder = [&, target](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("POST", target, authorization);
        request.time_limit = client_.answer_time_limit;
        return client_.main_agent.send(std::move(request));
    };
    auto answer = send_and_read_json(client_, builder);
    if (!answer) return fail(answer.error());
    const json& body = answer->body;
    switch (answer->status) {
        case 200: {
            const json& mtime = json_member(body, "mtime");
            return uploaded(body, mtime.is_number() ? std::optional<double>(mtime.get<double>()) : std::nullopt);
        }
        case 409: {
            if (says_changed(body)) return UploadOutcome{cloud_changed(body, path_)};
            const auto have = non_negative(json_member(body, "have"));
            if (!have || !may_retry()) return fail(SyncError::server(409, error_text_of(body)));
            offset_ = *have;
            return std::nullopt;
        }
        case 422:
            return UploadOutcome{LocalChanged{}};
        case 507:
            return fail(SyncError::full());
        default:
            return fail(SyncError::server(answer->status, error_text_of(body)));
    }
}

Result<UploadOutcome> Upload::run(int file) {
    while (true) {
        while (offset_ < size_) {
            if (auto end = send_piece(file, std::min(piece_, size_ - offset_))) return std::move(*end);
        }
        if (auto end = finish()) return std::move(*end);
    }
}

// The file to send, opened when the service first wants its bytes.
using FileOpener = std::function<Result<int>()>;

Result<UploadOutcome> send_upload(const ApiClient& client, std::string_view path, const FileOpener& open_file,
                                  double mtime, std::uint64_t size, std::string_view sha,
                                  const std::optional<std::string>& base) {
    json description = {{"base", base ? json(*base) : json(nullptr)},
                        {"mtime", mtime},
                        {"name", std::string(last_component(path))},
                        {"path", remote_path(client, path)},
                        {"sha", std::string(sha)},
                        {"size", size}};
    auto text = compact_json(description);
    if (!text) return fail(text.error());
    auto answer = send_and_read_json(
        client, build_post_json(client, client.server + client.content_prefix + "/upload/start", *text));
    if (!answer) return fail(answer.error());
    const json& body = answer->body;

    switch (answer->status) {
        case 200:
            break;
        case 409:
            if (says_changed(body)) return UploadOutcome{cloud_changed(body, path)};
            return fail(SyncError::server(409, error_text_of(body)));
        case 507:
            return fail(SyncError::full());
        default:
            return fail(SyncError::server(answer->status, error_text_of(body)));
    }

    if (json_member(body, "same") == json(true)) return uploaded(body, std::nullopt);
    auto id = value_as_string(json_member(body, "id"));
    if (!id) return fail(SyncError::server(200, "no upload id"));
    std::uint64_t piece = non_negative(json_member(body, "piece")).value_or(kDefaultPiece);
    if (piece == 0) piece = 1;
    const std::uint64_t offset = non_negative(json_member(body, "have")).value_or(0);

    auto file = open_file();
    if (!file) return fail(file.error());
    Upload upload(client, path, std::move(*id), size, piece, offset);
    return upload.run(*file);
}

}  // namespace

Result<UploadOutcome> upload_file(const ApiClient& client, std::string_view path, int file, double mtime,
                                  std::uint64_t size, std::string_view sha, const std::optional<std::string>& base) {
    return send_upload(client, path, [file]() -> Result<int> { return file; }, mtime, size, sha, base);
}

Result<UploadOutcome> upload_file(const ApiClient& client, std::string_view path, const std::filesystem::path& absolute,
                                  double mtime, std::uint64_t size, std::string_view sha,
                                  const std::optional<std::string>& base) {
    UniqueFd held;
    const FileOpener open_file = [&]() -> Result<int> {
        const int fd = ::open(absolute.c_str(), O_RDONLY | kContentOpenFlags);
        if (fd < 0) return fail(SyncError::from_errno(errno));
        struct stat st{};
        held = UniqueFd(fd);
        if (::fstat(fd, &st) != 0) return fail(SyncError::from_errno(errno));
        if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file());
        return fd;
    };
    return send_upload(client, path, open_file, mtime, size, sha, base);
}

// The bytes of a download on their way to the part file. The receiving thread
// only gathers them into batches of 1 MiB; two threads of their own take each
// full batch from there, one writing it to the part file and one hashing it,
// while the next batches arrive. So the connection is read while earlier bytes
// are copied to the file, written back to the disk and hashed, and waits only
// when every batch in flight is still taken (the disk or the hash is then the
// slower). A file smaller than a batch, or one for which no thread can be had,
// is written and hashed on the receiving thread.
//
// The written bytes go on to the disk while the rest arrives: each time a
// window of 8 MiB has been written, the system is asked to start writing it
// back, and the window before it is waited for, on the writing thread. That
// only hands the bytes to the device, which may still hold them in a cache of
// its own; so a third thread flushes the file for good (fsync) whenever
// the writing thread has written another 32 MiB since it last asked for that. The flush at the end
// then finds only the last of the file left instead of the whole of it.
class ArrivingBytes {
public:
    static constexpr std::size_t kBatch = 16 * kThrottleBlock;
    static constexpr std::size_t kBatches = 8;  // in flight between the receiving thread and the others
    static constexpr std::uint64_t kWriteBackWindow = 8u << 20;
    static constexpr std::uint64_t kFlushDistance = 32u << 20;

    // A file smaller than a batch is gathered in two blocks' room: no large
    // buffer and no thread is made for each of many small files. `start` is
    // the part file's size before the first byte arrives.
    ArrivingBytes(int fd, Sha256* hash, std::uint64_t expected, std::uint64_t start)
        : fd_(fd),
          hash_(hash),
          capacity_(expected >= kBatch ? kBatch : 2 * kThrottleBlock),
          offset_(start),
          window_(start),
          before_(start),
          flush_asked_(start) {
        if (capacity_ == kBatch) start_threads();
        if (!threads_) alone_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    ~ArrivingBytes() { (void)finish(); }
    ArrivingBytes(const ArrivingBytes&) = delete;
    ArrivingBytes& operator=(const ArrivingBytes&) = delete;

    // Room for at least one read of kThrottleBlock bytes.
    char* space() { return (threads_ ? filling_->bytes.get() : alone_.get()) + filled_; }

    Result<void> took(std::size_t n) {
        filled_ += n;
        if (capacity_ - filled_ >= kThrottleBlock) return {};
        return hand_on();
    }

    // Every byte taken so far is in the part file (and hashed) when this
    // returns, or the first error writing them is returned.
    Result<void> finish() {
        auto handed = filled_ > 0 ? hand_on() : Result<void>{};
        threads_.reset();
        filling_ = nullptr;
        if (!handed) return handed;
        if (auto failed = first_failure()) return fail(std::move(*failed));
        return {};
    }

private:
    struct Batch {
        std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBatch);
        std::size_t size = 0;
        std::atomic<int> users{0};  // the threads not yet done with it
    };

    // The batches and the threads that take them: each batch handed on goes
    // to the writing thread and to the hashing one, and is free again for
    // the receiving thread once both are done with it.
    struct Threads {
        std::vector<std::unique_ptr<Batch>> batches;
        BoundedQueue<Batch*> to_write{kBatches};
        BoundedQueue<Batch*> to_hash{kBatches};
        BoundedQueue<Batch*> free{kBatches};
        struct FlushAsked {};
        BoundedQueue<FlushAsked> to_flush{1};  // by the writing thread, for the flushing one
        ThreadGroup group;

        // What was handed on is written and hashed; the flushing thread
        // stops at once (the closing flush is the caller's).
        ~Threads() {
            to_write.close();
            to_hash.close();
            group.request_stop();
            group.join();
        }
    };

    void start_threads() {
        threads_ = std::make_unique<Threads>();
        for (std::size_t i = 0; i < kBatches; ++i) {
            threads_->batches.push_back(std::make_unique<Batch>());
            (void)threads_->free.push(threads_->batches.back().get());
        }
        filling_ = *threads_->free.pop();
        // The threads reach what they share by `threads`, never by `threads_`,
        // which is already empty while they are joined.
        Threads& threads = *threads_;
        const bool started =
            threads.group.start([this, &threads] { write_batches(threads); }) &&
            threads.group.start([this, &threads](const std::stop_token& stop) { flush_behind(threads, stop); }) &&
            (!hash_ || threads.group.start([this, &threads] { hash_batches(threads); }));
        if (!started) {
            // No thread to spare: everything on the receiving thread.
            threads_.reset();
            filling_ = nullptr;
        }
    }

    // The batch being filled goes on to be written and hashed.
    Result<void> hand_on() {
        const std::size_t size = std::exchange(filled_, 0);
        if (!threads_) {
            if (auto ok = write_all(fd_, std::string_view(alone_.get(), size)); !ok) return ok;
            advance(size);
            if (hash_) hash_->update(alone_.get(), size);
            return {};
        }
        Batch* batch = std::exchange(filling_, nullptr);
        batch->size = size;
        batch->users = hash_ ? 2 : 1;
        // Neither waits: there are only as many batches as either queue holds.
        (void)threads_->to_write.push(batch);
        if (hash_) (void)threads_->to_hash.push(batch);
        // The next batch is filled in one both threads are done with.
        filling_ = *threads_->free.pop();
        if (auto failed = first_failure()) return fail(std::move(*failed));
        return {};
    }

    static void done_with(Threads& threads, Batch& batch) {
        if (batch.users.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)threads.free.push(&batch);
    }

    // On the writing thread. After a failure the rest is not written, only
    // taken, so the receiving thread is never left waiting for a batch.
    void write_batches(Threads& threads) {
        while (auto batch = threads.to_write.pop()) {
            if (!first_failure()) {
                if (auto ok = write_all(fd_, std::string_view((*batch)->bytes.get(), (*batch)->size)); !ok) {
                    failed(ok.error());
                } else {
                    advance((*batch)->size);
                    if (offset_ - flush_asked_ >= kFlushDistance) {
                        flush_asked_ = offset_;
                        // One flush waiting covers any more asked for meanwhile.
                        (void)threads.to_flush.push_or_fold({}, [](Threads::FlushAsked) { return true; });
                    }
                }
            }
            done_with(threads, **batch);
        }
    }

    void hash_batches(Threads& threads) {
        while (auto batch = threads.to_hash.pop()) {
            hash_->update((*batch)->bytes.get(), (*batch)->size);
            done_with(threads, **batch);
        }
    }

    // On the flushing thread: the file flushed each time kFlushDistance more
    // bytes are in it, until the writing ends. A failed flush is an error
    // writing: the bytes may not be on the disk, and a later flush need not
    // say so again.
    void flush_behind(Threads& threads, const std::stop_token& stop) {
        while (threads.to_flush.pop(stop)) {
            if (first_failure()) return;
            if (auto flushed = flush_file(fd_); !flushed) {
                failed(flushed.error());
                return;
            }
        }
    }

    void failed(const SyncError& error) {
        const std::lock_guard lock(failed_lock_);
        if (!failed_) failed_ = error;
    }
    std::optional<SyncError> first_failure() {
        const std::lock_guard lock(failed_lock_);
        return failed_;
    }

    void advance(std::size_t written) {
        offset_ += written;
        if (offset_ - window_ >= kWriteBackWindow) write_back();
    }

    // Only a request to the system: where it cannot do this (another kind
    // of file system), the closing flush still writes everything.
    void write_back() {
        (void)::sync_file_range(fd_, static_cast<off_t>(window_), static_cast<off_t>(offset_ - window_),
                                SYNC_FILE_RANGE_WRITE);
        if (window_ > before_) {
            (void)::sync_file_range(fd_, static_cast<off_t>(before_), static_cast<off_t>(window_ - before_),
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        before_ = std::exchange(window_, offset_);
    }

    int fd_;
    Sha256* hash_;  // used by the hashing thread while it runs
    std::size_t capacity_;
    std::unique_ptr<char[]> alone_;  // the one batch without the threads
    Batch* filling_ = nullptr;       // the batch being filled, with the threads
    std::size_t filled_ = 0;         // of the batch being filled

    // The write-back bookkeeping belongs to whichever thread writes.
    std::uint64_t offset_;       // the part file's size so far
    std::uint64_t window_;       // where the bytes not yet sent to the disk begin
    std::uint64_t before_;       // where the window being written back begins
    std::uint64_t flush_asked_;  // the part file's size when a flush was last asked for

    std::mutex failed_lock_;
    std::optional<SyncError> failed_;   // the first error writing; guarded by failed_lock_
    std::unique_ptr<Threads> threads_;  // last: its threads end before the rest goes
};

namespace {

void remove_part(const PartFile& part) { ::unlinkat(part.folder, part.name.c_str(), 0); }

// What an earlier attempt left at the part's name, open for appending and
// reading back. Only a regular file of ours counts: a link, a pipe, a file
// that also has a name elsewhere (whose bytes an append would change there)
// or one larger than the whole file is removed, and the download starts over.
struct PartLeft {
    UniqueFd file;
    std::uint64_t have = 0;
};

PartLeft part_left(const PartFile& part, std::uint64_t size) {
    struct stat st{};
    if (::fstatat(part.folder, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {};  // not ours to remove; making the part file will fail
    auto opened = open_file_at(part.folder, part.name, O_RDWR | O_APPEND);
    if (opened && ::fstat(opened->get(), &st) == 0 && st.st_nlink == 1 &&
        static_cast<std::uint64_t>(st.st_size) <= size)
        return {std::move(*opened), static_cast<std::uint64_t>(st.st_size)};
    remove_part(part);
    return {};
}

std::uint64_t size_of(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A decimal number of bytes and nothing else.
std::optional<std::uint64_t> byte_count(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The length of the whole service file as the answer announces it: the
// length of a 200 answer's body, or the total after the "/" of a 206
// answer's Content-Range ("bytes 3-9/10"). None when the answer does not say.
std::optional<std::uint64_t> announced_total(const HttpResponse& answer) {
    if (answer.status() == 200) {
        const auto length = answer.header("Content-Length");
        return length ? byte_count(trim_ascii(*length)) : std::nullopt;
    }
    const auto range = answer.header("Content-Range");
    if (!range) return std::nullopt;
    const auto slash = range->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return byte_count(trim_ascii(std::string_view(*range).substr(slash + 1)));
}

// A body whose end the answer itself marks (chunks end with a chunk of their
// own), so that a clean end is the service saying "that is all".
bool chunked(const HttpResponse& answer) {
    const auto coding = answer.header("Transfer-Encoding");
    return coding && coding->find("chunked") != std::string::npos;
}

// The part file's bytes cannot become the content: it goes at once.
std::unexpected<SyncError> size_mismatch(UniqueFd& file, const PartFile& part) {
    file.reset();
    if (!DRAVIK_PLANTED("part of another size kept")) remove_part(part);
    return fail(io_error_with_notice(EBADMSG, Notice::SizeMismatch));
}

}  // namespace

SyncError part_write_failed(const PartFile& part, SyncError error) {
    if (!is_out_of_room(error)) return error;
    if (!DRAVIK_PLANTED("part kept on a full disk")) remove_part(part);
    return io_error_with_notice(error.io.value(), Notice::NoRoomHere);
}

namespace {

// The part file a download fills.
struct PartBeingFilled {
    UniqueFd file;
    std::uint64_t have = 0;  // its size before the answer's first byte
    // A whole download is hashed as it arrives; a resumed one is read back,
    // since the bytes fetched before are only on disk.
    std::unique_ptr<Sha256> arriving;
    // The answer's body ended where the service says the file ends.
    bool ended_as_announced = false;
};

// Asks for the service file `id` from byte `have` on.
Result<HttpResponse> request_content(const ApiClient& client, std::string_view id, std::uint64_t have) {
    const std::string url = client.server + client.content_prefix + "/f/" + path_segment(id);
    RequestBuilder builder = [&](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("GET", url, authorization);
        if (have > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
        return client.main_agent.send(std::move(request));
    };
    return send_authorized(client, builder);
}

// Opens the part file for this answer: what was left is gone on to where
// the service sends the rest (206), and a part file is made afresh where it
// sends the whole file (200). NotAsListed, with no part file left, when the
// service no longer has the file.
Result<std::variant<PartBeingFilled, Downloaded>> open_part_for(const HttpResponse& answer, const PartFile& part,
                                                                std::uint64_t size, PartBeingFilled left) {
    switch (answer.status()) {
        case 200:
        case 206:
            // A file of another length can never become this content.
            if (const auto total = announced_total(answer);
                total && *total != size && !DRAVIK_PLANTED("part of another size kept"))
                return size_mismatch(left.file, part);
            break;
        case 404:
        case 416:
            left.file.reset();
            remove_part(part);
            return Downloaded::NotAsListed;
        default:
            return fail(SyncError::server(answer.status(), "the file could not be fetched"));
    }
    if (answer.status() == 206) {
        if (!left.file) return fail(SyncError::from_errno(ENOENT));
        return left;
    }
    // The whole file follows: into a part file made afresh, never into
    // whatever someone may have put at its name meanwhile.
    const bool had_part = static_cast<bool>(left.file);
    left.file.reset();
    if (had_part) remove_part(part);
    auto made = create_file_linked_at(part.folder, part.name, O_RDWR);
    if (!made && made.error().io == std::errc::file_exists) {
        remove_part(part);
        made = create_file_linked_at(part.folder, part.name, O_RDWR);
    }
    if (!made) return fail(part_write_failed(part, made.error()));
    return PartBeingFilled{std::move(*made), 0, std::make_unique<Sha256>(), false};
}

// Receives the answer's body into the part file, at most a byte past `size`
// (more can only end in a mismatch; the disk is not filled with it), and
// flushes it, or, with `flush_later`, only starts its writing back. What
// arrived before the connection broke stays for the next attempt to go on
// from, unless the disk has no room for it.
Result<void> receive_into(const ApiClient& client, HttpResponse& answer, PartBeingFilled& into, const PartFile& part,
                          std::uint64_t size, bool flush_later) {
    std::uint64_t written = into.have;  // the part file's size as the copy goes on
    ArrivingBytes bytes(into.file.get(), into.arriving.get(), size, written);
    const auto written_off = [&](SyncError error) {
        (void)bytes.finish();
        into.file.reset();
        return fail(part_write_failed(part, std::move(error)));
    };
    while (true) {
        auto n = answer.read(bytes.space(), kThrottleBlock);
        if (!n) {
            if (auto kept = bytes.finish(); !kept && is_out_of_room(kept.error())) return written_off(kept.error());
            return fail(n.error());
        }
        if (*n == 0) {
            into.ended_as_announced = answer.status() == 200 && chunked(answer);
            break;
        }
        if (auto ok = bytes.took(*n); !ok) return written_off(ok.error());
        written += *n;
        if (client.down_throttle) throttle_consume(*client.down_throttle, *n);
        if (written > size) break;
    }
    if (auto ok = bytes.finish(); !ok) return written_off(ok.error());
    if (flush_later) {
        // The caller flushes it; its bytes start on their way to the disk now.
        (void)::sync_file_range(into.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (auto flushed = flush_file(into.file.get()); !flushed) {
        return written_off(flushed.error());
    }
    return {};
}

// Checks the part file against the listed size and hash. Done hands the open
// file to `*unflushed` when given (its flush is the caller's), or closes it.
Result<Downloaded> check_part(PartBeingFilled& filled, const PartFile& part, std::string_view sha, std::uint64_t size,
                              UniqueFd* unflushed) {
    UniqueFd& file = filled.file;
    const std::uint64_t now_have = size_of(file.get());
    if (now_have < size) {
        // The whole body came, and the file is shorter than its size says.
        if (filled.ended_as_announced) return size_mismatch(file, part);
        if (file.close() != 0) return fail(SyncError::from_errno(errno));
        return fail(SyncError::network("the connection dropped during a download"));
    }
    if (now_have > size) return size_mismatch(file, part);
    std::optional<std::string> hash = filled.arriving ? filled.arriving->finish() : std::nullopt;
    if (!hash) {
        auto read_back = file_sha256(file.get());
        if (!read_back) return fail(read_back.error());
        hash = std::move(*read_back);
    }
    if (*hash == sha) {
        if (unflushed) {
            *unflushed = std::move(file);
        } else if (file.close() != 0) {
            return fail(SyncError::from_errno(errno));
        }
        return Downloaded::Done;
    }
    if (file.close() != 0) return fail(SyncError::from_errno(errno));
    remove_part(part);
    return Downloaded::NotAsListed;
}

}  // namespace

Result<Downloaded> download_file(const ApiClient& client, std::string_view id, const PartFile& part,
                                 std::string_view sha, std::uint64_t size, UniqueFd* unflushed) {
    PartLeft left = part.fresh ? PartLeft{} : part_left(part, size);
    PartBeingFilled filled{std::move(left.file), left.have, nullptr, false};
    // A part file that already holds the whole file is only checked.
    if (!(filled.file && filled.have == size && size != 0)) {
        auto answer = request_content(client, id, filled.have);
        if (!answer) return fail(answer.error());
        auto opened = open_part_for(*answer, part, size, std::move(filled));
        if (!opened) return fail(opened.error());
        if (const auto* outcome = std::get_if<Downloaded>(&*opened)) return *outcome;
        filled = std::move(std::get<PartBeingFilled>(*opened));
        if (auto received = receive_into(client, *answer, filled, part, size, unflushed != nullptr); !received)
            return fail(received.error());
    }
    return check_part(filled, part, sha, size, unflushed);
}

Result<Downloaded> download_file(const ApiClient& client, std::string_view id, const std::filesystem::path& part,
                                 std::string_view sha, std::uint64_t size) {
    const auto folder = part.has_parent_path() ? part.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(SyncError::from_errno(errno));
    return download_file(client, id, PartFile{dir.get(), part.filename().string()}, sha, size);
}

}  // namespace dravik
