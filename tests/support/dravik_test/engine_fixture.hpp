// A synced folder for engine tests: a scratch state folder with a settings
// file, a root folder with real files, an open engine, and helpers to write the
// last agreed state and the mirror directly. With a stand-in the engine talks
// to it in key mode; without one it points at a closed port and must not ask.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dravik/engine/engine.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/local/settings.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/sha256.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik::test {

namespace fs = std::filesystem;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An hour ago, with a nanosecond part, so equal times are equal by accident never.
inline std::int64_t old_ns() { return (now_ns() / 1'000'000'000 - 3600) * 1'000'000'000 + 123'456'789; }

inline std::int64_t ns_since_epoch(Clock::Wall::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

inline void set_mtime(const fs::path& path, std::int64_t ns) {
    timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class EngineFixture {
public:
    // `server` empty: a closed loopback port in key mode (nothing may be asked).
    explicit EngineFixture(const std::string& server = "", std::optional<Pair> pair = std::nullopt, Rules rules = {},
                           std::vector<std::string> skip = {}) {
        main_.root = scratch_.path() / "Dravik";
        main_.server = server.empty() ? "http://127.0.0.1:9/k/closed" : server;
        main_.account = "http://127.0.0.1:9/account";
        main_.device = "Test Computer";
        main_.lang = "en";
        main_.when = default_when();
        main_.rules = std::move(rules);
        main_.skip = std::move(skip);
        main_.state_dir = scratch_.path() / "state";
        if (pair) {
            pair->local = scratch_.path() / "Pair";
            main_.folders.push_back(*pair);
        }
        EXPECT_TRUE(save_config(main_));
        config_ = pair ? config_for_pair(main_, *pair) : main_;
        fs::create_directories(config_.root);
    }

    // Opens the engine and runs the first identity check.
    Engine& open() {
        auto opened = open_engine(config_);
        EXPECT_TRUE(opened) << (opened ? "" : error_text(opened.error()));
        engine_.emplace(std::move(*opened));
        auto checked = check_folder_identity(*engine_);
        EXPECT_TRUE(checked) << (checked ? "" : error_text(checked.error()));
        return *engine_;
    }
    Engine& engine() { return *engine_; }
    void close() { engine_.reset(); }

    // Stops the open engine's clock now, so that "just written" stays just
    // written however long a loaded machine takes before the engine asks.
    // Gives that moment in nanoseconds.
    std::int64_t hold_clock() {
        held_clock_.emplace(Clock::Wall::now());
        engine_->clock = &*held_clock_;
        return ns_since_epoch(held_clock_->wall_now());
    }

    const fs::path& root() const { return config_.root; }
    Config& config() { return config_; }
    Config& main_config() { return main_; }
    const fs::path& scratch() const { return scratch_.path(); }

    // Writes a local file with the content and, unless told otherwise, an old time.
    fs::path write(const std::string& rel, const std::string& content, std::optional<std::int64_t> mtime = old_ns()) {
        const fs::path p = root() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        if (mtime) set_mtime(p, *mtime);
        return p;
    }
    SizeMtime stat(const std::string& rel) { return file_size_mtime(root() / rel).value_or(SizeMtime{}); }

    // A base row agreeing with `content`; the local time is the file's own time
    // when the file exists (unchanged) unless `lmtime` says otherwise.
    void agree(const std::string& rel, const std::string& id, const std::string& content,
               std::optional<std::int64_t> lmtime = std::nullopt) {
        BaseRow row{rel, id, sha256_hex(content), static_cast<std::int64_t>(content.size()), 0};
        row.lmtime = lmtime ? *lmtime : stat(rel).mtime;
        ASSERT_TRUE(base_upsert(engine_->db, row));
    }
    void mirror(const std::string& rel, const std::string& id, const std::optional<std::string>& content) {
        RemoteRow row{id, rel, content ? static_cast<std::int64_t>(content->size()) : 0, 1'600'000'000.5,
                      content ? std::optional(sha256_hex(*content)) : std::nullopt};
        ASSERT_TRUE(remote_upsert(engine_->db, row));
    }
    // Every folder of the synced tree (root included) dated an hour back, so
    // that removals count as settled.
    void age_folders() {
        set_mtime(root(), old_ns());
        for (auto& entry : fs::recursive_directory_iterator(root())) {
            if (entry.is_directory() && !entry.is_symlink()) set_mtime(entry.path(), old_ns());
        }
    }

    // path -> (content, mtime) of every file under the root, the marker and temporary area left out.
    std::map<std::string, std::pair<std::string, std::int64_t>> local_tree() {
        std::map<std::string, std::pair<std::string, std::int64_t>> tree;
        for (auto& entry : fs::recursive_directory_iterator(root())) {
            const auto rel = fs::relative(entry.path(), root()).string();
            if (rel.starts_with(".dravik") || !entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            tree[rel] = {content, file_size_mtime(entry.path())->mtime};
        }
        return tree;
    }

private:
    ScratchFolder scratch_;
    Config main_;
    Config config_;
    std::optional<FakeClock> held_clock_;
    std::optional<Engine> engine_;
};

}  // namespace dravik::test
