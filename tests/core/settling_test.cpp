// Whole passes over cases that once never settled: a real folder, a real
// state.db and the stand-in of the service. Every case ends with both sides
// equal (or with what cannot be synced shown to the person), nothing lost, and
// passes that stop asking for a quick re-run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravik/apply.hpp"
#include "dravik/names.hpp"
#include "dravik/planner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/rename_faults.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

class SettlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
    }
    void TearDown() override { test::clear_rename_faults(); }

    Result<SyncReport> pass() {
        folder->age_folders();
        auto report = sync_pass(folder->engine(), [this](std::string_view line) { log.emplace_back(line); }, trash);
        if (report) {
            log.push_back("-- pass" + std::string(report->again ? " again" : "") + " odd " +
                          testing::PrintToString(report->odd) + " problems " +
                          testing::PrintToString(report->problems));
        }
        return report;
    }
    SyncReport good_pass() {
        auto report = pass();
        EXPECT_TRUE(report) << (report ? "" : error_text(report.error())) << testing::PrintToString(log);
        return report ? *report : SyncReport{};
    }
    // Runs `count` passes; gives the last report.
    SyncReport passes(int count) {
        SyncReport last;
        for (int i = 0; i < count; ++i) last = good_pass();
        return last;
    }

    fs::path at(const std::string& rel) { return folder->root() / rel; }
    // Local files by their NFC path.
    std::map<std::string, std::string> here() {
        std::map<std::string, std::string> out;
        for (auto& [rel, v] : folder->local_tree()) out[nfc(rel)] = v.first;
        return out;
    }
    // Service files by their NFC path.
    std::map<std::string, std::string> there() {
        std::map<std::string, std::string> out;
        for (auto& file : service.files(true)) out[nfc(file.path)] = file.content;
        return out;
    }
    std::string history() { return testing::PrintToString(log); }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::FakeTrash trash{fs::temp_directory_path() / ("dravik-settling-trash-" + std::to_string(::getpid()))};
    std::vector<std::string> log;
};

// A fetched file taken away the moment it was put in place: the problem line
// says so in words, not with the system's bare "No such file or directory".
TEST_F(SettlingTest, FetchedFileGoneAtOnceSaysSo) {
    service.put_file("new.txt", "from the service");
    const fs::path placed = at("new.txt");
    test::after_next_rename(RENAME_NOREPLACE, [placed] { fs::remove(placed); });
    const auto report = good_pass();
    EXPECT_EQ(report.problems, (PathReasons{{"new.txt", "the fetched file is not there"}}));
    EXPECT_EQ(report.fetched, 0u);
}

}  // namespace
}  // namespace dravik
