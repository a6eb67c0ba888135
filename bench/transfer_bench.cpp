// Moving one large file to and from the local stand-in of the service on
// 127.0.0.1 (`upload_file`, `download_file`), beside curl moving the same bytes
// to and from the same stand-in in the same run: one POST of the whole file as a
// single piece between the same start and finish requests, and one GET of it.
//
// Sizes (DRAVIK_BENCH_SIZE): full 1 GiB; quick 256 MiB; tiny 8 MiB.
#include "bench_support.hpp"
#include "dravik/client.hpp"
#include "dravik/scanner.hpp"
#include "dravik/transfers.hpp"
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

// A new path for every upload, so none is answered "same content"; the old one
// leaves the account between iterations.
std::string next_upload_path() { return "upload/big-" + std::to_string(++uploads) + ".bin"; }

void forget(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    setup().stand_in().remove_file(path);
    state.ResumeTiming();
}

void BM_UploadFile(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        const std::string path = next_upload_path();
        auto outcome = dravik::upload_file(s.client(), path, s.file(), 1700000000.0, s.size(), s.sha(), std::nullopt);
        if (!outcome || !std::holds_alternative<dravik::Uploaded>(*outcome)) state.SkipWithError("upload failed");
        forget(state, path);
    }
    state.counters["bytes"] = static_cast<double>(s.size());
}

void BM_UploadCurl(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        const std::string path = next_upload_path();
        const nlohmann::json start = {{"base", nullptr}, {"mtime", 1700000000.0}, {"name", path.substr(path.rfind('/') + 1)},
                                      {"path", path},    {"sha", s.sha()},        {"size", s.size()}};
        auto started = dravik::post_json(s.client(), "/sync/upload/start", start);
        if (!started || started->status != 200 || !started->body.contains("id")) {
            state.SkipWithError("upload start failed");
            break;
        }
        const std::string id = started->body["id"].get<std::string>();
        const std::string url = s.stand_in().service_url() + "/sync/upload/" + id;
        if (run_program({"curl", "-sS", "-f", "-X", "POST", "-T", s.file().string(), "-H", "Expect:", "-H",
                         "Content-Type: application/octet-stream", "-H", "Authorization: Bearer " + s.access(),
                         url + "?at=0"}) != 0) {
            state.SkipWithError("curl upload failed");
            break;
        }
        auto finished = dravik::post_json(s.client(), "/sync/upload/" + id + "/finish", nlohmann::json::object());
        if (!finished || finished->status != 200) state.SkipWithError("upload finish failed");
        forget(state, path);
    }
    state.counters["bytes"] = static_cast<double>(s.size());
}

void remove_part(benchmark::State& state, const fs::path& part) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(part, ec);
    state.ResumeTiming();
}

void BM_DownloadFile(benchmark::State& state) {
    auto& s = setup();
    const fs::path part = s.scratch() / "download.part";
    for (auto _ : state) {
        auto done = dravik::download_file(s.client(), s.id(), part, s.sha(), s.size());
        if (!done || !*done) state.SkipWithError("download failed");
        remove_part(state, part);
    }
    state.counters["bytes"] = static_cast<double>(s.size());
}

void BM_DownloadCurl(benchmark::State& state) {
    auto& s = setup();
    const fs::path part = s.scratch() / "curl.part";
    for (auto _ : state) {
        if (run_program({"curl", "-sS", "-f", "-o", part.string(), "-H", "Authorization: Bearer " + s.access(),
                         s.stand_in().service_url() + "/sync/f/" + s.id()}) != 0 ||
            fs::file_size(part) != s.size()) {
            state.SkipWithError("curl download failed");
        }
        remove_part(state, part);
    }
    state.counters["bytes"] = static_cast<double>(s.size());
}

const benchmark::IterationCount kRepeats = repeats(3);

BENCHMARK(BM_UploadCurl)->Unit(benchmark::kMillisecond)->Iterations(kRepeats);
BENCHMARK(BM_UploadFile)->Unit(benchmark::kMillisecond)->Iterations(kRepeats);
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(kRepeats);
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->Iterations(kRepeats);

}  // namespace

int main(int argc, char** argv) {
    const std::string size = human_bytes(static_cast<double>(pick(8u << 20, 256u << 20, 1u << 30)));
    return run_with_table(argc, argv,
                          {{"upload one " + size + " file (upload_file)", "BM_UploadFile", "BM_UploadCurl", "curl",
                            "bytes"},
                           {"download one " + size + " file (download_file)", "BM_DownloadFile", "BM_DownloadCurl",
                            "curl", "bytes"}});
}
