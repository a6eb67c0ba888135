// Every client of the program that reads one tokens folder shares one tokens
// lock: the dravik folder's engine, every folder pair's engine and the change
// watcher's copy. Against an account site that rotates refresh tokens and
// revokes the whole grant when a used one comes back, two refreshes with the
// same refresh token sign the computer out; so all of them refused at once must
// lead to one refresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/runner/watcher.hpp"
#include "dravik/service/service.hpp"
#include "dravik/service/tokens.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace dravik {
namespace {

using test::Endpoint;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}

// Writes `count` settled files under `folder`, named with `stem`.
void write_files(const fs::path& folder, const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path file = folder / (stem + "-" + std::to_string(i) + ".txt");
        test::write_bytes(file, stem + " number " + std::to_string(i));
        test::set_mtime(file, test::old_ns());
    }
}

// The dravik folder and one folder pair, signed in with tokens of the stand-in.
class TwoEngines {
public:
    TwoEngines() {
        service.start();
        const auto issued = service.issue_tokens();
        signed_in = Tokens{issued.client_id, issued.access, issued.refresh};

        main.root = scratch.path() / "Dravik";
        main.server = service.service_url();
        main.account = service.account_url();
        main.device = "Test Computer";
        main.lang = "en";
        main.when = default_when();
        main.state_dir = scratch.path() / "state";
        main.folders.push_back(Pair{"0123456789ab", scratch.path() / "Work", "Work", false});
        EXPECT_TRUE(save_config(main));
        EXPECT_TRUE(save_tokens(signed_in, main.state_dir));
        fs::create_directories(main.root);
        fs::create_directories(main.folders[0].local);
    }

    fs::path pair_root() const { return main.folders[0].local; }

    test::StandIn service;
    test::ScratchFolder scratch;
    Config main;
    Tokens signed_in;
};

TEST(TokenSharing, EnginesAndTheWatcherRefusedTogetherRefreshOnceAndStaySignedIn) {
    // One file each: one transfer worker per engine; eight each: four workers.
    for (const int files : {1, 8}) {
        SCOPED_TRACE("files in each folder: " + std::to_string(files));
        TwoEngines rig;
        auto main_engine = open_engine(rig.main);
        ASSERT_TRUE(main_engine) << error_text(main_engine.error());
        auto pair_engine = open_engine(config_for_pair(rig.main, rig.main.folders[0]));
        ASSERT_TRUE(pair_engine) << error_text(pair_engine.error());
        const ProgressFn quiet = [](std::string_view) {};
        ASSERT_TRUE(sync_pass(*main_engine, quiet));
        ASSERT_TRUE(sync_pass(*pair_engine, quiet));

        // The change watcher, on a copy of the dravik folder's client, waiting in the feed.
        auto channel = make_runner_channel();
        auto shared = std::make_shared<ChangeWatcherShared>();
        shared->cursor.store(get_cursor(main_engine->db).value().value_or(0));
        const std::size_t polls = rig.service.requests(Endpoint::Changes);
        auto watcher = std::make_unique<ChangeWatcherThread>(std::make_unique<ServiceChangeFeed>(main_engine->api),
                                                             channel.sender, shared);
        ASSERT_TRUE(eventually([&] { return rig.service.requests(Endpoint::Changes) > polls; }));

        write_files(rig.pair_root(), "pair", files);
        write_files(rig.main.root, "main", files);

        // The pair's first upload is held while the access token expires under it;
        // the refresh that follows is held too, so everyone else is refused meanwhile.
        rig.service.hang_next(Endpoint::UploadStart, 60s);
        auto pair_pass = std::async(std::launch::async, [&] { return sync_pass(*pair_engine, quiet); });
        ASSERT_TRUE(eventually([&] { return rig.service.requests(Endpoint::UploadStart) > 0; }));
        rig.service.expire_all_access();
        rig.service.hang_next(Endpoint::Token, 60s);
        rig.service.release_hangs();
        ASSERT_TRUE(eventually([&] { return rig.service.requests(Endpoint::Token) > 0; }));

        // The dravik folder's pass and the watcher's next request meet the
        // expired token too (or wait for the refresh under way).
        auto main_pass = std::async(std::launch::async, [&] { return sync_pass(*main_engine, quiet); });
        rig.service.put_file("Elsewhere/news.txt", "from another computer");
        // Time for a second refresh to show itself, should anyone send one.
        eventually([&] { return rig.service.requests(Endpoint::Token) > 1; }, 3s);
        rig.service.release_hangs();

        auto pair_report = pair_pass.get();
        auto main_report = main_pass.get();
        ASSERT_TRUE(pair_report) << error_text(pair_report.error());
        ASSERT_TRUE(main_report) << error_text(main_report.error());
        EXPECT_EQ(pair_report->sent, static_cast<std::uint64_t>(files));
        EXPECT_EQ(main_report->sent, static_cast<std::uint64_t>(files));
        EXPECT_EQ(rig.service.requests(Endpoint::Token), 1u);
        EXPECT_EQ(rig.service.grants_revoked(), 0u);

        // Still signed in: the stored tokens are the new ones and they work.
        const auto stored = load_tokens(rig.main.state_dir);
        ASSERT_TRUE(stored);
        EXPECT_NE(stored->refresh, rig.signed_in.refresh);
        EXPECT_TRUE(get_json(main_engine->api, "/sync/info", {}));
        EXPECT_TRUE(get_json(pair_engine->api, "/sync/info", {}));
        EXPECT_EQ(rig.service.requests(Endpoint::Token), 1u);
        watcher.reset();
    }
}

}  // namespace
}  // namespace dravik
