// After a pass ended hard (killed, or cut off by a power cut): fresh passes
// run until there is nothing left to do, then both sides and the last agreed
// state must agree and no content may be lost.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/engine/apply.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik::test {

// One pass of the open engine, its folders aged first (a killed pass or the
// test touched them a moment ago).
inline Result<SyncReport> aged_pass(EngineFixture& folder, SystemTrash& trash) {
    folder.age_folders();
    return sync_pass(folder.engine(), [](std::string_view) {}, trash);
}

// Runs passes until one has nothing left to do, at most 8.
inline void settle_passes(EngineFixture& folder, SystemTrash& trash) {
    for (int i = 0; i < 8; ++i) {
        auto report = aged_pass(folder, trash);
        ASSERT_TRUE(report) << error_text(report.error());
        const bool busy = report->again || report->sent + report->fetched + report->moved + report->kept_both +
                                                   report->removed_here + report->removed_there + report->cleared >
                                               0;
        if (!busy) return;
        // A file the ended pass or the test touched a moment ago is still
        // settling; the runner waits before its next pass, and so do we.
        if (report->again) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ADD_FAILURE() << "no convergence within 8 passes";
}

// Both sides and `base` agree; the temporary area holds no part file.
inline void expect_agreed(EngineFixture& folder, StandIn& service) {
    std::map<std::string, std::string> here;
    for (auto& [rel, v] : folder.local_tree()) here[rel] = v.first;
    std::map<std::string, std::string> there;
    for (auto& f : service.files(true)) there[f.path] = f.content;
    EXPECT_EQ(here, there);
    auto rows = base_all(folder.engine().db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), here.size());
    for (auto& row : *rows) EXPECT_EQ(row.sha, sha256_hex(here[row.path])) << row.path;
    std::vector<std::string> parts;
    for (auto& entry : std::filesystem::directory_iterator(folder.root() / ".dravik-tmp"))
        parts.push_back(entry.path().filename().string());
    EXPECT_TRUE(parts.empty()) << "left in the temporary area: " << testing::PrintToString(parts);
}

// How many conflict copies the folder holds.
inline std::size_t conflict_copies(EngineFixture& folder) {
    std::size_t n = 0;
    for (auto& [rel, v] : folder.local_tree()) n += rel.find(" (from ") != std::string::npos;
    return n;
}

// Whether the content is anywhere: in the folder, in the service or its trash,
// in the local trash or in one of `trashes` (system Trash stand-ins).
inline bool kept_anywhere(EngineFixture& folder, StandIn& service, const std::string& content,
                          const std::vector<std::filesystem::path>& trashes) {
    for (auto& [rel, v] : folder.local_tree())
        if (v.first == content) return true;
    for (auto& f : service.files(true))
        if (f.content == content) return true;
    for (auto& f : service.trash(true))
        if (f.content == content) return true;
    std::vector<std::filesystem::path> folders{folder.config().state_dir / "trash"};
    folders.insert(folders.end(), trashes.begin(), trashes.end());
    for (auto& dir : folders) {
        std::error_code ec;
        if (!std::filesystem::exists(dir)) continue;
        for (auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
            if (entry.is_regular_file() && read_bytes(entry.path()) == content) return true;
    }
    return false;
}

}  // namespace dravik::test
