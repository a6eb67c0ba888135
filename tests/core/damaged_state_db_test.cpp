// A folder whose state database was damaged (cut short, overwritten, pages of
// it garbled) while the engine was closed: the damaged file is set aside
// beside it, a fresh database takes its place, the person is told once, and
// the next pass matches both sides by content, so nothing is removed, sent
// or fetched again. Other database failures (a locked database, a database
// that cannot be opened at all) are not damage and stay errors.
// End to end: a real folder and state folder, the stand-in of the service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dravik/base/notices.hpp"
#include "dravik/engine/apply.hpp"
#include "dravik/runner/schedule.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::read_bytes;

constexpr std::size_t kPage = 4096;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Damage {
    const char* name;
    void (*harm)(const fs::path& db);
};

const Damage kDamages[] = {
    {"cut to half its size", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
    {"overwritten with garbage", [](const fs::path& db) { write_bytes(db, noise(fs::file_size(db), 7)); }},
    {"every other page garbled",
     [](const fs::path& db) {
         std::string bytes = read_bytes(db);
         // The first page (the header and the list of tables) stays, so the
         // file still opens: the damage shows only when a table is read.
         for (std::size_t at = kPage; at < bytes.size(); at += 2 * kPage)
             bytes.replace(at, kPage, noise(kPage, static_cast<unsigned>(at)));
         write_bytes(db, bytes);
     }},
};

class DamagedStateDb : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new service and a new folder.
    void fresh() {
        folder.reset();
        service.emplace();
        service->start();
        folder.emplace(service->key_url());
        trash.given.clear();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(trash_folder, ec);
    }

    Result<Engine> open() { return open_engine(folder->config()); }
    Result<SyncReport> pass(Engine& engine) { return sync_pass(engine, {}, trash); }

    // A synced folder: files from both sides, agreed in state.db; the engine
    // is closed again, so everything it wrote is in the database file.
    void synced_folder() {
        for (int i = 0; i < 40; ++i) {
            service->put_file("there/file-" + std::to_string(i) + ".txt", "from the service " + std::to_string(i),
                              1700000000.0 + i);
            folder->write("here/note-" + std::to_string(i) + ".txt", "from this computer " + std::to_string(i));
        }
        auto opened = open();
        ASSERT_TRUE(opened) << error_text(opened.error());
        for (int i = 0; i < 5; ++i) {
            auto report = pass(*opened);
            ASSERT_TRUE(report) << error_text(report.error());
            if (!report->again) break;
        }
        ASSERT_TRUE(set_started(opened->db));
        ASSERT_EQ(service->files(false).size(), 80u);
        ASSERT_EQ(folder->local_tree().size(), 80u);
    }

    std::map<std::string, std::string> here() {
        std::map<std::string, std::string> files;
        for (const auto& [path, entry] : folder->local_tree()) files[path] = entry.first;
        return files;
    }
    std::map<std::string, std::string> there() {
        std::map<std::string, std::string> files;
        for (const auto& file : service->files(true)) files[file.path] = file.content;
        return files;
    }
    fs::path state_dir() { return folder->config().state_dir; }
    fs::path db_file() { return state_dir() / "state.db"; }
    // The files set aside beside the database.
    std::vector<fs::path> set_aside() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(state_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("state.db.damaged-") && !name.ends_with("-wal")) found.push_back(entry.path());
        }
        return found;
    }

    std::optional<test::StandIn> service;
    std::optional<test::EngineFixture> folder;
    fs::path trash_folder = fs::temp_directory_path() / ("dravik-damage-trash-" + std::to_string(::getpid()));
    test::FakeTrash trash{trash_folder};
};

TEST_F(DamagedStateDb, IsSetAsideAndRebuiltWithOneNoticeAndNothingMovedTwice) {
    const PathReason rebuilt{"", notice_text(Notice::HistoryRebuilt)};
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        fresh();
        synced_folder();
        const auto before_here = here();
        const auto before_there = there();

        damage.harm(db_file());
        const std::string damaged = read_bytes(db_file());
        service->reset_counts();

        // Every kind is tried, whichever fails.
        auto opened = open();
        if (!opened) {
            ADD_FAILURE() << error_text(opened.error());
            continue;
        }
        auto first = pass(*opened);
        if (!first) {
            ADD_FAILURE() << error_text(first.error());
            continue;
        }
        EXPECT_EQ(first->odd, PathReasons{rebuilt});
        EXPECT_TRUE(first->problems.empty()) << testing::PrintToString(first->problems);
        EXPECT_EQ(pass_state_and_note(*first).first, SyncState::Attention);
        // Told once: the next passes are clean.
        for (int i = 0; i < 3; ++i) {
            auto next = pass(*opened);
            ASSERT_TRUE(next) << error_text(next.error());
            EXPECT_TRUE(next->odd.empty()) << testing::PrintToString(next->odd);
            EXPECT_TRUE(next->problems.empty()) << testing::PrintToString(next->problems);
            if (!next->again) break;
        }

        // The damaged file is kept, as it was, beside the new database.
        const auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_bytes(aside[0]), damaged);
        // Nothing travelled and nothing was removed on either side.
        EXPECT_EQ(service->requests(Endpoint::UploadStart), 0u);
        EXPECT_EQ(service->requests(Endpoint::Download), 0u);
        EXPECT_EQ(service->requests(Endpoint::Delete), 0u);
        EXPECT_EQ(service->requests(Endpoint::Move), 0u);
        EXPECT_TRUE(service->trash(false).empty());
        EXPECT_TRUE(trash.given.empty());
        EXPECT_FALSE(fs::exists(state_dir() / "trash"));
        EXPECT_EQ(here(), before_here);
        EXPECT_EQ(there(), before_there);
        // Syncing stays started: the app's next start does not ask for a first run.
        auto started = get_started(opened->db);
        ASSERT_TRUE(started);
        EXPECT_TRUE(*started);
        // The last agreed state is whole again.
        auto rows = base_all(opened->db);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 80u);
    }
}

// A database that is only busy, or that cannot be opened at all, is not
// damage: nothing is set aside and the error stays the database's.
TEST_F(DamagedStateDb, OtherDatabaseFailuresAreNotDamage) {
    synced_folder();
    {
        // Another program holds the database's write lock beyond the wait.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db_file().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto opened = open();
        ASSERT_TRUE(opened) << error_text(opened.error());
        folder->write("here/new.txt", "a change to record");
        auto report = pass(*opened);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind, ErrorKind::Db);
        EXPECT_TRUE(set_aside().empty());
        auto again = pass(*opened);
        EXPECT_TRUE(again) << error_text(again.error());
    }
    {
        // Something else stands where the database should be.
        fs::remove(db_file());
        fs::remove(state_dir() / "state.db-wal");
        fs::remove(state_dir() / "state.db-shm");
        fs::create_directory(db_file());
        auto opened = open();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ErrorKind::Db);
        EXPECT_TRUE(set_aside().empty());
        EXPECT_TRUE(fs::is_directory(db_file()));
    }
}

}  // namespace
}  // namespace dravik
