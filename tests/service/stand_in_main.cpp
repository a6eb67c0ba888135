// dravik-stand-in: the local stand-in of the dravik service as a program, for
// running the application by hand against 127.0.0.1.
//
//   dravik-stand-in --port N [--data DIR]
//
// --data DIR: the account starts with the files found under DIR (read only;
// nothing is written there). The account lives in memory and is gone when the
// program ends. Its sign-in page approves at once, so the whole browser flow
// runs without typing anything.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "dravik_test/stand_in.hpp"
#include "dravik_test/stop_signals.hpp"

namespace {

int usage() {
    std::cerr << "usage: dravik-stand-in --port N [--data DIR]\n";
    return 2;
}

// Every regular file under the folder becomes a file of the account.
std::size_t seed_from(dravik::test::StandIn& stand_in, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        auto relative = fs::relative(it->path(), folder, ec).generic_string();
        auto since_epoch = it->last_write_time(ec).time_since_epoch();
        auto mtime =
            std::chrono::duration<double>(
                std::chrono::file_clock::to_sys(std::chrono::file_clock::time_point(since_epoch)).time_since_epoch())
                .count();
        try {
            stand_in.put_file_from(relative, it->path(), mtime);
            ++count;
        } catch (const std::exception& e) {
            std::cerr << "skipped " << relative << ": " << e.what() << "\n";
        }
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    std::filesystem::path data;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 65535) return usage();
            port = static_cast<int>(value);
        } else if (arg == "--data" && i + 1 < argc) {
            data = argv[++i];
        } else {
            return usage();
        }
    }
    if (port < 0) return usage();

    // The server's threads inherit this mask, so only sigwait below sees the signals.
    const sigset_t signals = dravik::test::block_stop_signals();

    try {
        dravik::test::StandIn::Options options;
        options.port = port;
        options.log_requests = true;
        dravik::test::StandIn stand_in(options);
        if (!data.empty()) {
            auto count = seed_from(stand_in, data);
            std::cout << "account: " << count << " files from " << data.string() << "\n";
        }
        stand_in.start();
        std::cout << "service: " << stand_in.service_url() << "\n"
                  << "account: " << stand_in.account_url() << "\n"
                  << "key:     " << stand_in.key_url() << "\n"
                  << "run the app with DRAVIK_SERVER=" << stand_in.service_url()
                  << " DRAVIK_ACCOUNT=" << stand_in.account_url() << "\n"
                  << "Ctrl-C ends it.\n"
                  << std::flush;
        int received = 0;
        sigwait(&signals, &received);
        stand_in.stop();
    } catch (const std::exception& e) {
        std::cerr << "dravik-stand-in: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
