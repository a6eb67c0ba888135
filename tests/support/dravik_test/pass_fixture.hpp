// A synced folder ready for carrying out plans end to end: a real temporary
// folder with its state folder and state.db, a service client in key mode
// against the stand-in on 127.0.0.1, a fake system Trash and a clock fixed at
// a known local date.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/engine/trash.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/client.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/sha256.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"
#include "engine/placing.hpp"

namespace dravik::test {

// Sets a file's modification time to a whole number of seconds since the epoch.
inline void set_mtime_seconds(const std::filesystem::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A system Trash that records what it was given and moves the file into a
// folder of its own (or refuses, when told to).
class FakeTrash final : public SystemTrash {
public:
    explicit FakeTrash(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }
    bool move_to_trash(const ParentAt& entry, const std::filesystem::path& original) override {
        given.push_back(original);
        if (refuse) return false;
        const auto target = folder_ / (std::to_string(given.size()) + "-" + entry.name);
        return ::renameat(entry.dir.get(), entry.name.c_str(), AT_FDCWD, target.c_str()) == 0;
    }
    bool refuse = false;
    std::vector<std::filesystem::path> given;

private:
    std::filesystem::path folder_;
};

// 2025-03-05 12:00 UTC: March 5 in every time zone from -11 to +11.
inline Clock::Wall::time_point march_5_2025() { return Clock::Wall::time_point{} + std::chrono::seconds(1741176000); }

class PassFixture : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        root = scratch.path() / "folder";
        state = scratch.path() / "state";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(root / ".dravik-tmp");
        config.root = root;
        config.state_dir = state;
        config.server = service.key_url();
        config.device = "Desk";
        config.lang = "en";
        auto opened = open_state_db(state);
        ASSERT_TRUE(opened) << error_text(opened.error());
        db.emplace(std::move(*opened));
        auto made = make_api_client(config);
        ASSERT_TRUE(made) << error_text(made.error());
        api.emplace(std::move(*made));
        trash = std::make_unique<FakeTrash>(scratch.path() / "system-trash");
    }

    PassContext context() { return PassContext{config, *api, *db, case_insensitive, refresh_folders, *trash, clock}; }

    // Runs a plan and gives its report; a failed pass fails the test unless asked for.
    Result<SyncReport> apply(const SyncPlan& plan) {
        PassContext pass = context();
        return apply_plan(pass, plan, [this](std::string_view line) { lines.emplace_back(line); });
    }

    std::filesystem::path at(const std::string& rel) const { return root / rel; }

    // Writes a local file with a settled time (a day ago) and gives its snapshot.
    LocalEntry local(const std::string& rel, std::string_view content, std::int64_t mtime = 1741000000) {
        write_bytes(at(rel), content);
        set_mtime_seconds(at(rel), mtime);
        return snapshot(rel);
    }
    LocalEntry snapshot(const std::string& rel) {
        auto now = file_size_mtime(at(rel));
        EXPECT_TRUE(now) << rel;
        return LocalEntry{at(rel).string(), now ? now->size : 0, now ? now->mtime : 0};
    }

    // Makes the service file and its mirror row, and (with `agreed`) the base
    // row of a file in sync whose local copy is `local_snapshot`.
    RemoteRow remote(const std::string& rel, const std::string& content, double mtime = 1741000000) {
        service.put_file(rel, content, mtime);
        auto file = service.file(rel, false);
        EXPECT_TRUE(file);
        RemoteRow row{file->id, rel, static_cast<std::int64_t>(file->size), file->mtime, file->sha};
        EXPECT_TRUE(remote_upsert(*db, row));
        return row;
    }
    void agree(const std::string& rel, const RemoteRow& row, const LocalEntry& snap) {
        ASSERT_TRUE(base_upsert(*db, BaseRow{rel, row.id, *row.sha, static_cast<std::int64_t>(snap.size), snap.mtime}));
    }
    std::optional<BaseRow> base(const std::string& rel) {
        auto row = base_get(*db, rel);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::optional<RemoteRow> mirror(const std::string& rel) {
        auto row = remote_by_path(*db, rel);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }

    StandIn service;
    ScratchFolder scratch;
    std::filesystem::path root;
    std::filesystem::path state;
    Config config;
    std::optional<StateDb> db;
    std::optional<ApiClient> api;
    std::unique_ptr<FakeTrash> trash;
    FakeClock clock{march_5_2025()};
    bool case_insensitive = false;
    bool refresh_folders = false;
    std::vector<std::string> lines;
};

}  // namespace dravik::test
