// Moving one large file to and from the local stand-in of the service on
// 127.0.0.1 (`upload_file`, `download_file`), beside curl moving the same bytes
// to and from the same stand-in in the same rounds: one POST of the whole file
// as a single piece between the same start and finish requests, and one GET of
// it. A download is durable when `download_file` returns (the part file is
// flushed); curl's is not. Beside them, what this disk takes for good: the
// same bytes copied into a file of the same folder and flushed, in the same
// rounds. An upload is also measured as a pass makes it: the file hashed first
// (the start request names the content), beside hashing it and sending it with
// curl.
//
// Sizes (DRAVIK_BENCH_SIZE): full 1 GiB; quick 256 MiB; tiny 8 MiB.
#include "bench_support.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/transfers.hpp"
#include "dravik_test/stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravik::bench;
using dravik::test::StandIn;

// The stand-in, a signed-in client and the file, made once for the run.
class Setup {
public:
    Setup() : folder_("transfer"), size_(pick(8u << 20, 256u << 20, 1u << 30)) {
        StandIn::Options options;
        options.data_dir = folder_.path() / "service";
        stand_in_ = std::make_unique<StandIn>(options);
        stand_in_->start();
        const auto issued = stand_in_->issue_tokens();
        access_ = issued.access;
        dravik::Config config;
        config.server = stand_in_->service_url();
        config.account = stand_in_->account_url();
        config.state_dir = folder_.path() / "state";
        fs::create_directories(config.state_dir);
        if (!dravik::save_tokens({issued.client_id, issued.access, issued.refresh}, config.state_dir)) std::exit(1);
        client_ = dravik::make_api_client(config).value();

        file_ = folder_.path() / "big.bin";
        write_pattern_file(file_, size_, 7);
        sha_ = dravik::file_sha256(file_).value();
        id_ = stand_in_->put_file_from("download/big.bin", file_, 1700000000.0);
    }

    StandIn& stand_in() { return *stand_in_; }
    const dravik::ApiClient& client() const { return client_; }
    const std::string& access() const { return access_; }
    const fs::path& file() const { return file_; }
    const fs::path& scratch() const { return folder_.path(); }
    std::uint64_t size() const { return size_; }
    const std::string& sha() const { return sha_; }
    const std::string& id() const { return id_; }  // the file held for downloads

private:
    TempFolder folder_;
    std::uint64_t size_;
    std::unique_ptr<StandIn> stand_in_;
    std::string access_;
    dravik::ApiClient client_;
    fs::path file_;
    std::string sha_;
    std::string id_;
};

Setup& setup() {
    static Setup s;
    return s;
}

int uploads = 0;

// A new path for every upload, so none is answered "same content"; each
// leaves the account again after its run, outside the time.
std::string next_upload_path() { return "upload/big-" + std::to_string(++uploads) + ".bin"; }

// The whole file through the service's upload between the same start and
// finish requests dravik makes: one POST by curl.
std::optional<std::string> curl_upload(const std::string& path, const std::string& sha) {
    auto& s = setup();
    const nlohmann::json start = {
        {"base", nullptr}, {"mtime", 1700000000.0}, {"name", path.substr(path.rfind('/') + 1)}, {"path", path},
        {"sha", sha},      {"size", s.size()}};
    auto started = dravik::post_json(s.client(), "/sync/upload/start", start);
    if (!started || started->status != 200 || !started->body.contains("id")) return "upload start failed";
    const std::string id = started->body["id"].get<std::string>();
    const std::string url = s.stand_in().service_url() + "/sync/upload/" + id;
    if (run_program({"curl", "-sS", "-f", "-X", "POST", "-T", s.file().string(), "-H", "Expect:", "-H",
                     "Content-Type: application/octet-stream", "-H", "Authorization: Bearer " + s.access(),
                     url + "?at=0"}) != 0) {
        return "curl upload failed";
    }
    auto finished = dravik::post_json(s.client(), "/sync/upload/" + id + "/finish", nlohmann::json::object());
    if (!finished || finished->status != 200) return "upload finish failed";
    return std::nullopt;
}

std::optional<std::string> dravik_upload(const std::string& path, const std::string& sha) {
    auto& s = setup();
    auto outcome = dravik::upload_file(s.client(), path, s.file(), 1700000000.0, s.size(), sha, std::nullopt);
    if (!outcome || !std::holds_alternative<dravik::Uploaded>(*outcome)) return "upload failed";
    return std::nullopt;
}

// One upload as a contender: with `hash`, the file is hashed first, as a pass
// does before it may ask to send it.
Contender upload(std::string key, bool hash,
                 std::optional<std::string> (*send)(const std::string& path, const std::string& sha)) {
    return Contender(std::move(key), [hash, send] -> Outcome {
        auto& s = setup();
        const std::string path = next_upload_path();
        const Stopwatch clock;
        std::string sha = s.sha();
        if (hash) {
            auto hashed = dravik::file_sha256(s.file());
            if (!hashed || *hashed != s.sha()) return std::unexpected("hashing failed");
            sha = std::move(*hashed);
        }
        const auto error = send(path, sha);
        const double seconds = clock.seconds();
        s.stand_in().remove_file(path);
        if (error) return std::unexpected(*error);
        return Sample{seconds};
    });
}

void BM_Upload(benchmark::State& state) {
    setup();  // made before the clock runs
    run_rounds(state, rounds(3, 5),
               {upload("upload.hash_curl", true, curl_upload), upload("upload.hash_upload_file", true, dravik_upload),
                upload("upload.curl", false, curl_upload), upload("upload.upload_file", false, dravik_upload)});
}

// A download as a contender; the part file goes after the run, outside the time.
Contender download(const std::string& key, std::optional<std::string> (*fetch)(const fs::path& part)) {
    return Contender(key, [fetch, key] -> Outcome {
        const fs::path part = setup().scratch() / (key + ".part");
        const Stopwatch clock;
        const auto error = fetch(part);
        const double seconds = clock.seconds();
        std::error_code ec;
        fs::remove(part, ec);
        if (error) return std::unexpected(*error);
        return Sample{seconds};
    });
}

// The disk's own durable write of the same bytes: the held file copied into
// the part's place through a buffer, each MiB's writeback started as soon as
// it is written, then flushed; nothing of the network or the service. (A copy
// flushed only at the end, as `dd conv=fdatasync` makes it, leaves the disk
// idle while the bytes are copied, and is no floor for a download that
// writes back as it goes.)
std::optional<std::string> durable_copy(const fs::path& part) {
    auto& s = setup();
    const dravik::UniqueFd from(::open(s.file().c_str(), O_RDONLY | O_CLOEXEC));
    const dravik::UniqueFd to(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!from || !to) return "the durable copy could not open its files";
    const auto buffer = std::make_unique_for_overwrite<char[]>(1u << 20);
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t n = ::read(from.get(), buffer.get(), 1u << 20);
        if (n < 0) return "the durable copy could not read";
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to.get(), buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return "the durable copy could not write";
            done += w;
        }
        (void)::sync_file_range(to.get(), static_cast<off_t>(copied), n, SYNC_FILE_RANGE_WRITE);
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied != s.size() || ::fdatasync(to.get()) != 0) return "the durable copy failed";
    return std::nullopt;
}

void BM_Download(benchmark::State& state) {
    setup();
    run_rounds(state, rounds(3, 5),
               {download("download.curl",
                         [](const fs::path& part) -> std::optional<std::string> {
                             auto& s = setup();
                             if (run_program({"curl", "-sS", "-f", "-o", part.string(), "-H",
                                              "Authorization: Bearer " + s.access(),
                                              s.stand_in().service_url() + "/sync/f/" + s.id()}) != 0 ||
                                 fs::file_size(part) != s.size()) {
                                 return "curl download failed";
                             }
                             return std::nullopt;
                         }),
                download("download.durable_copy", durable_copy),
                download("download.download_file", [](const fs::path& part) -> std::optional<std::string> {
                    auto& s = setup();
                    auto done = dravik::download_file(s.client(), s.id(), part, s.sha(), s.size());
                    if (!done || *done != dravik::Downloaded::Done) return "download failed";
                    return std::nullopt;
                })});
}

BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return run_with_table(argc, argv, [] {
        const double bytes = static_cast<double>(pick(8u << 20, 256u << 20, 1u << 30));
        const std::string size = human_bytes(bytes);

        // The floor is curl's download, whose bytes are only in memory when
        // it ends. The same bytes copied into the same folder and flushed show
        // what this disk takes for good in the same rounds, beside it.
        const Cell curl = time_cell("download.curl", bytes, "bytes");
        const Cell disk = time_cell("download.durable_copy", bytes, "bytes");
        Row download;
        download.order = 600;
        download.figure = "one " + size + " download, durable at the end";
        download.dravik = time_cell("download.download_file", bytes, "bytes");
        download.floor = curl;
        download.floor_label = "curl, same stand-in";
        download.goal = "at least 0.9x curl's speed (at most 1.11x)";
        download.met = ratio_at_most(1 / 0.9);
        const auto to = [&](const Cell& cell) {
            return download.dravik.value && cell.value ? detail::ratio_text(*download.dravik.value / *cell.value)
                                                       : std::string("-");
        };
        download.details = {
            "the same bytes copied into the same folder, written back as they go and flushed: " + disk.text +
                "; dravik/copy " + to(disk),
        };

        Row upload;
        upload.order = 700;
        upload.figure = "one " + size + " upload, hashed first";
        upload.dravik = time_cell("upload.hash_upload_file", bytes, "bytes");
        upload.floor = time_cell("upload.hash_curl", bytes, "bytes");
        upload.floor_label = "file_sha256 + curl";
        upload.goal = "at most 1.05x";
        upload.met = ratio_at_most(1.05);

        Row send;
        send.order = 710;
        send.figure = "  its sending alone (upload_file)";
        send.dravik = time_cell("upload.upload_file", bytes, "bytes");
        send.floor = time_cell("upload.curl", bytes, "bytes");
        send.floor_label = "curl, same stand-in";
        return std::vector<Row>{download, upload, send};
    });
}
