// Random sequences of changes on both sides with passes in between, checked
// against what a sync client promises (see dravik_test/sync_model.hpp).
//
// CTest runs a fixed set of seeds. A longer run:
//   DRAVIK_MODEL_SEEDS=2000 DRAVIK_MODEL_FIRST=1000 ./model_test --gtest_filter='*ManySeeds*'
// prints the figure (seeds run, failures) and the shrunk sequence of each
// failure, ready to be kept as a regular test below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "dravik_test/sync_model.hpp"

namespace dravik::test {
namespace {

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

constexpr int kLength = 50;

TEST(SyncModel, ManySeedsKeepEveryPromise) {
    const int first = env_int("DRAVIK_MODEL_FIRST", 1);
    const int count = env_int("DRAVIK_MODEL_SEEDS", 30);
    int failures = 0;
    ModelTally tally;
    for (int seed = first; seed < first + count; ++seed) {
        const auto ops = generate_ops(static_cast<std::uint32_t>(seed), kLength);
        auto broken = run_model(ops, &tally);
        if (!broken) continue;
        ++failures;
        const auto shrunk = shrink_ops(ops, [](const std::vector<ModelOp>& o) { return run_model(o).has_value(); });
        ADD_FAILURE() << "seed " << seed << ": " << *broken << "\nshrunk to:\n"
                      << ops_text(shrunk) << "which fails with: " << run_model(shrunk).value_or("(flaky)");
        if (failures >= 3) break;
    }
    std::cout << "model: seeds run " << count << ", failures " << failures << " (passes " << tally.passes
              << ", transfers " << tally.transfers << ", moves " << tally.moves << ", removals " << tally.removals
              << ", files at the end " << tally.files_at_end << ", conflict copies " << tally.conflict_copies << ")\n";
}

// Sequences that once broke a promise, kept as they shrank.
struct Kept {
    const char* name;
    std::vector<ModelOp> ops;
};

class KeptSequence : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptSequence, KeepsEveryPromise) {
    auto broken = run_model(GetParam().ops);
    EXPECT_FALSE(broken) << *broken;
}

INSTANTIATE_TEST_SUITE_P(
    Shrunk, KeptSequence,
    ::testing::Values(
        // Edits on both sides between passes, same content at two paths.
        Kept{"EditsBothSidesAndDuplicates",
             {{OpKind::LocalWrite, 0, 0, 1, false},
              {OpKind::RemoteWrite, 4, 0, 1, false},
              {OpKind::Pass},
              {OpKind::LocalWrite, 0, 0, 2, false},
              {OpKind::RemoteWrite, 0, 0, 3, false},
              {OpKind::BothWrite, 8, 0, 0, false},
              {OpKind::Pass}}},
        // Names that differ only in case or in normalisation.
        Kept{"CaseAndNormalisation",
             {{OpKind::LocalWrite, 0, 0, 1, false},
              {OpKind::LocalWrite, 1, 0, 2, false},
              {OpKind::LocalWrite, 2, 0, 3, true},
              {OpKind::RemoteWrite, 6, 0, 4, false},
              {OpKind::Pass},
              {OpKind::LocalMove, 2, 5, 0, false},
              {OpKind::RemoteMove, 6, 10, 0, false}}}),
    [](const ::testing::TestParamInfo<Kept>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::test
