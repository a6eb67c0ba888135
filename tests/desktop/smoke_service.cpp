// dravik_smoke_service: the local stand-in of the dravik service for the smoke
// test, with a state folder prepared as after a finished set-up: settings
// pointing at the stand-in, a token file it accepts, and "started" set.
// With "signed-in" last, "started" is left unset: the first look is next.
//
//   dravik_smoke_service <state folder> <dravik folder> <file list> [signed-in]
//
// The account holds "hello.txt". Prints "ready" once everything is in place,
// keeps writing the account's file paths, one a line, to <file list>, and
// ends on SIGTERM or SIGINT.
#include "dravik/engine/state_db.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/service/tokens.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/stop_signals.hpp"

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void write_file_list(const dravik::test::StandIn& stand_in, const std::filesystem::path& list) {
    const auto temporary = list.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& file : stand_in.files(false)) out << file.path << "\n";
    }
    std::filesystem::rename(temporary, list);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "signed-in")) {
        std::cerr << "usage: dravik_smoke_service <state folder> <dravik folder> <file list> [signed-in]\n";
        return 2;
    }
    const std::filesystem::path state = argv[1], root = argv[2], list = argv[3];
    const bool started = argc == 4;

    const sigset_t signals = dravik::test::block_stop_signals();

    try {
        dravik::test::StandIn stand_in;
        stand_in.put_file("hello.txt", "hello from the stand-in\n");
        stand_in.start();

        dravik::Config config;
        config.root = root;
        config.server = stand_in.service_url();
        config.account = stand_in.account_url();
        config.device = "Smoke Test";
        config.lang = "en";
        config.when = dravik::default_when();
        config.state_dir = state;
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(root);
        if (!dravik::save_config(config)) throw std::runtime_error("settings not saved");
        const auto tokens = stand_in.issue_tokens();
        if (!dravik::save_tokens(dravik::Tokens{tokens.client_id, tokens.access, tokens.refresh}, state)) {
            throw std::runtime_error("tokens not saved");
        }
        auto db = dravik::open_state_db(state);
        if (!db || (started && !dravik::meta_set(*db, "started", "1"))) throw std::runtime_error("started not set");

        write_file_list(stand_in, list);
        std::cout << "ready " << stand_in.service_url() << std::endl;
        const timespec every{0, 200'000'000};
        for (;;) {
            siginfo_t info;
            if (sigtimedwait(&signals, &info, &every) > 0) break;
            write_file_list(stand_in, list);
        }
        stand_in.stop();
    } catch (const std::exception& e) {
        std::cerr << "dravik_smoke_service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
