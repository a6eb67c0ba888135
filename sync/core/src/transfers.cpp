#include "dravik/transfers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <optional>
#include <vector>

#include "dravik/scanner.hpp"
#include "dravik/service.hpp"
#include "dravik/throttle.hpp"
#include "dravik/unique_fd.hpp"

namespace dravik {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultPiece = 16 * 1024 * 1024;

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

std::string last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// One upload between its start and its end: the upload id, where the next
// piece begins and the retry budget shared by every piece and the finish.
class Upload {
public:
    Upload(const ApiClient& client, std::string_view path, std::string id, std::uint64_t size, std::uint64_t piece,
           std::uint64_t offset)
        : client_(client), path_(path), id_(std::move(id)), size_(size), piece_(piece), offset_(offset) {}

    Result<UploadOutcome> run(const std::filesystem::path& absolute);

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
    std::optional<Result<UploadOutcome>> send_piece(std::string_view bytes);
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

std::optional<Result<UploadOutcome>> Upload::send_piece(std::string_view bytes) {
    const std::string target = url("");
    const std::uint64_t at = offset_;
    auto throttle = client_.up_throttle;
    RequestBuilder builder = [&, target, at](const std::optional<std::string>& authorization) {
        HttpRequest request = build_request("POST", target, authorization);
        request.query = {{"at", std::to_string(at)}};
        // Either way the piece streams from the one buffer with its Content-Length.
        if (throttle && throttle->rate() != 0) {
            auto body = std::make_shared<ThrottledBody>(bytes, throttle);
            request.body = HttpBody::stream([body](char* out, std::size_t space) { return body->read(out, space); },
                                            bytes.size(), "application/octet-stream");
        } else {
            auto rest = std::make_shared<std::string_view>(bytes);
            request.body = HttpBody::stream(
                [rest](char* out, std::size_t space) {
                    const std::size_t n = std::min(space, rest->size());
                    std::memcpy(out, rest->data(), n);
                    rest->remove_prefix(n);
                    return n;
                },
                bytes.size(), "application/octet-stream");
        }
        return client_.main_agent.send(std::move(request));
    };

    while (true) {
        auto answer = send_and_read_json(client_, builder);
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
        return client_.main_agent.send(build_request("POST", target, authorization));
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

Result<UploadOutcome> Upload::run(const std::filesystem::path& absolute) {
    UniqueFd file(::open(absolute.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(SyncError::from_errno(errno));
    std::vector<char> buffer;
    while (true) {
        while (offset_ < size_) {
            const std::size_t n = static_cast<std::size_t>(std::min(piece_, size_ - offset_));
            if (buffer.size() < n) buffer.resize(n);
            auto got = read_at(file.get(), buffer.data(), n, offset_);
            if (!got) return fail(got.error());
            if (*got < n) return UploadOutcome{LocalChanged{}};
            if (auto end = send_piece(std::string_view(buffer.data(), n))) return std::move(*end);
        }
        if (auto end = finish()) return std::move(*end);
    }
}

}  // namespace

Result<UploadOutcome> upload_file(const ApiClient& client, std::string_view path,
                                  const std::filesystem::path& absolute, double mtime, std::uint64_t size,
                                  std::string_view sha, const std::optional<std::string>& base) {
    json description = {{"base", base ? json(*base) : json(nullptr)},
                        {"mtime", mtime},
                        {"name", last_component(path)},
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

    Upload upload(client, path, std::move(*id), size, piece, offset);
    return upload.run(absolute);
}

// The bytes of a download on their way to the part file. They are gathered
// into batches of 1 MiB; each full batch is written, then hashed on a thread
// of its own while the next one arrives, so hashing does not slow the
// transfer. A last, partial batch (and so every small file) is hashed here.
class ArrivingBytes {
public:
    static constexpr std::size_t kBatch = 16 * kThrottleBlock;

    // A file smaller than a batch is gathered in two blocks' room: no large
    // buffer is made for each of many small files.
    ArrivingBytes(int fd, Sha256* hash, std::uint64_t expected)
        : fd_(fd),
          hash_(hash),
          capacity_(expected >= kBatch ? kBatch : 2 * kThrottleBlock),
          filling_(std::make_unique_for_overwrite<char[]>(capacity_)) {}
    ~ArrivingBytes() { wait(); }
    ArrivingBytes(const ArrivingBytes&) = delete;
    ArrivingBytes& operator=(const ArrivingBytes&) = delete;

    // Room for at least one read of kThrottleBlock bytes.
    char* space() { return filling_.get() + filled_; }

    Result<void> took(std::size_t n) {
        filled_ += n;
        if (capacity_ - filled_ >= kThrottleBlock) return {};
        return flush_batch();
    }

    Result<void> finish() {
        auto written = filled_ > 0 ? flush_batch() : Result<void>{};
        wait();
        return written;
    }

private:
    Result<void> flush_batch() {
        if (auto ok = write_all(fd_, filling_.get(), filled_); !ok) return ok;
        const std::size_t size = std::exchange(filled_, 0);
        if (!hash_) return {};
        wait();
        if (capacity_ < kBatch || size < kBatch - kThrottleBlock) {
            hash_->update(filling_.get(), size);
            return {};
        }
        if (!hashing_) hashing_ = std::make_unique_for_overwrite<char[]>(kBatch);
        std::swap(filling_, hashing_);
        try {
            pending_ = std::async(std::launch::async, [this, size] { hash_->update(hashing_.get(), size); });
        } catch (const std::system_error&) {
            hash_->update(hashing_.get(), size);  // no thread to spare: hash it here
        }
        return {};
    }
    void wait() {
        if (pending_.valid()) pending_.get();
    }

    int fd_;
    Sha256* hash_;
    std::size_t capacity_;
    std::unique_ptr<char[]> filling_;
    std::unique_ptr<char[]> hashing_;  // read by the hashing thread while it runs; made when first needed
    std::size_t filled_ = 0;
    std::future<void> pending_;
};

Result<bool> download_file(const ApiClient& client, std::string_view id, const std::filesystem::path& part,
                           std::string_view sha, std::uint64_t size) {
    auto part_size = [&]() -> std::uint64_t {
        std::error_code ec;
        auto n = std::filesystem::file_size(part, ec);
        return ec ? 0 : n;
    };
    auto remove_part = [&] {
        std::error_code ec;
        std::filesystem::remove(part, ec);
    };

    std::uint64_t have = part_size();
    if (have > size) {
        remove_part();
        have = 0;
    }
    // A whole download is hashed as it arrives; a resumed one is read back,
    // since the bytes fetched before are only on disk.
    std::optional<Sha256> arriving;
    if (!(have == size && size != 0)) {
        const std::string url = client.server + client.content_prefix + "/f/" + path_segment(id);
        RequestBuilder builder = [&](const std::optional<std::string>& authorization) {
            HttpRequest request = build_request("GET", url, authorization);
            if (have > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
            return client.main_agent.send(std::move(request));
        };
        auto answer = send_authorized(client, builder);
        if (!answer) return fail(answer.error());

        int flags = O_WRONLY | O_CLOEXEC;
        std::uint64_t written = 0;  // the part file's size as the copy goes on
        switch (answer->status()) {
            case 200:
                flags |= O_CREAT | O_TRUNC;
                arriving.emplace();
                break;
            case 206:
                flags |= O_APPEND;
                written = have;
                break;
            case 404:
            case 416:
                remove_part();
                return false;
            default:
                return fail(SyncError::server(answer->status(), "the file could not be fetched"));
        }
        UniqueFd file(::open(part.c_str(), flags, 0666));
        if (file.get() < 0) return fail(SyncError::from_errno(errno));

        ArrivingBytes bytes(file.get(), arriving ? &*arriving : nullptr, size);
        while (true) {
            auto n = answer->read(bytes.space(), kThrottleBlock);
            if (!n) {
                (void)bytes.finish();  // what arrived stays for the next attempt to go on from
                return fail(n.error());
            }
            if (*n == 0) break;
            if (auto ok = bytes.took(*n); !ok) return fail(ok.error());
            written += *n;
            if (client.down_throttle) throttle_consume(*client.down_throttle, *n);
            // More than the file's size can only end in a mismatch; stop filling the disk.
            if (written > size) break;
        }
        if (auto ok = bytes.finish(); !ok) return fail(ok.error());
        while (::fsync(file.get()) != 0) {
            if (errno != EINTR) return fail(SyncError::from_errno(errno));
        }
        if (::close(file.release()) != 0) return fail(SyncError::from_errno(errno));
    }

    const std::uint64_t now_have = part_size();
    if (now_have < size) return fail(SyncError::network("the connection dropped during a download"));
    if (now_have > size) {
        remove_part();
        return false;
    }
    std::optional<std::string> hash = arriving ? arriving->finish() : std::nullopt;
    if (!hash) {
        auto read_back = file_sha256(part);
        if (!read_back) return fail(read_back.error());
        hash = std::move(*read_back);
    }
    if (*hash == sha) return true;
    remove_part();
    return false;
}

}  // namespace dravik
