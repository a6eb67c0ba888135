// The ground of the tests that play a hostile service or a hostile folder: a
// synced folder in key mode against the stand-in, a fake system Trash, and a
// folder "outside" beside the synced one that nothing may ever touch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "dravik/engine/apply.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik::test {

class HostileFixture : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
        trash = std::make_unique<FakeTrash>(folder->scratch() / "trash");
        outside = folder->scratch() / "outside";
        std::filesystem::create_directories(outside);
    }
    // A test that left the stand-in holding requests lets them go.
    void TearDown() override { service.release_hangs(); }

    // One pass with the folders dated back, so removals count as settled.
    Result<SyncReport> pass() {
        folder->age_folders();
        return sync_pass(folder->engine(), [](std::string_view) {}, *trash);
    }

    StandIn service;
    std::optional<EngineFixture> folder;
    std::unique_ptr<FakeTrash> trash;
    std::filesystem::path outside;
};

}  // namespace dravik::test
