// Each fault planted in the test-only copy of the core (base/planted.hpp) is
// caught by the randomized two-sided test's checks, on a short sequence that
// passes without the fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik_test/sync_model.hpp"
#include "planted/planted_faults.hpp"

namespace dravik::test {
namespace {

struct Planted {
    const char* name;
    const char* fault;
    std::vector<ModelOp> ops;
    const char* caught_as;  // part of the broken promise the model reports
};

void PrintTo(const Planted& planted, std::ostream* os) { *os << planted.name; }

class PlantedFault : public ::testing::TestWithParam<Planted> {
protected:
    void TearDown() override { planted::plant(""); }
};

TEST_P(PlantedFault, IsCaught) {
    planted::plant("");
    auto clean = run_model(GetParam().ops);
    EXPECT_FALSE(clean) << "fails without the fault: " << *clean;

    planted::plant(GetParam().fault);
    auto broken = run_model(GetParam().ops);
    ASSERT_TRUE(broken) << "not caught: " << GetParam().fault;
    EXPECT_NE(broken->find(GetParam().caught_as), std::string::npos) << *broken;
}

// Paths: 0 x.txt, 3 e.md, then a/ 4-7, A/ 8-11, a/b/ 12-15. Folders: 0 a, 1 A.
INSTANTIATE_TEST_SUITE_P(
    Model, PlantedFault,
    ::testing::Values(
        // A pass moves a file both sides hold unchanged to the trash; the next
        // pass brings it back, so the content is never lost and both sides agree.
        Planted{"UnchangedFileToTheTrash",
                "unchanged file to the trash",
                {{OpKind::LocalWrite, 0, 0, 1, false}, {OpKind::Pass}, {OpKind::Pass}},
                "moved to the trash here while dravik held it unchanged: x.txt"},
        // A file removed here is fetched back instead of removed in the
        // service: nothing is lost and both sides agree.
        Planted{"RemovalHereUndone",
                "removal here undone",
                {{OpKind::LocalWrite, 0, 0, 1, false}, {OpKind::Pass}, {OpKind::LocalRemove, 0}, {OpKind::Pass}},
                "a file removed here came back: x.txt"},
        // A conflict keeps this computer's content at the path and puts the
        // service's in the copy: both contents survive, both sides agree.
        Planted{"ConflictKeepsTheWrongSideAtThePath",
                "conflict keeps this side at the path",
                {{OpKind::LocalWrite, 0, 0, 1, false},
                 {OpKind::Pass},
                 {OpKind::LocalWrite, 0, 0, 2, false},
                 {OpKind::RemoteWrite, 0, 0, 3, false},
                 {OpKind::Pass}},
                "conflict at x.txt kept this side's content at the path"},
        // A conflict drops this computer's content, which the person had also
        // written at another path and replaced there: only that copy was theirs.
        Planted{"ConflictLosesThisSideWhoseContentWasReplacedElsewhere",
                "conflict loses this side",
                {{OpKind::LocalWrite, 0, 0, 1, false},
                 {OpKind::LocalWrite, 3, 0, 5, false},
                 {OpKind::Pass},
                 {OpKind::LocalWrite, 3, 0, 7, false},
                 {OpKind::LocalWrite, 0, 0, 5, false},
                 {OpKind::RemoteWrite, 0, 0, 6, false},
                 {OpKind::Pass}},
                "lost content"},
        // Every download leaves a copy of its content in the temporary area,
        // in a run where one download was also cut by a change after planning
        // (the service's file replaced by a shorter one).
        Planted{"PartFileKeptAfterPlacingBesideABrokenDownload",
                "part file kept after placing",
                {{OpKind::RemoteWrite, 4, 0, 3, false},
                 {OpKind::Pass},
                 {OpKind::RemoteWrite, 0, 0, 2, false},
                 {OpKind::SplitPass},
                 {OpKind::RemoteWrite, 0, 0, 3, false}},
                "part file of no broken download"},
        // A download whose service file is replaced by a shorter one after
        // planning keeps what arrived, under the name of the content it was
        // fetching (which another file still holds), for a later attempt to
        // go on from.
        Planted{"PartOfAnotherSizeKept",
                "part of another size kept",
                {{OpKind::RemoteWrite, 3, 0, 2, false},
                 {OpKind::Pass},
                 {OpKind::RemoteWrite, 0, 0, 2, false},
                 {OpKind::SplitPass},
                 {OpKind::RemoteWrite, 0, 0, 3, false}},
                "part file holding other bytes than its content"},
        // A file edited here while another computer removed it goes to the
        // trash here instead of back to the service: the edit is kept in a
        // trash, both sides agree, and no trash entry met the same content on
        // the other side.
        Planted{"EditHereLostToARemovalThere",
                "edit here lost to a removal there",
                {{OpKind::LocalWrite, 0, 0, 1, false},
                 {OpKind::Pass},
                 {OpKind::LocalWrite, 0, 0, 2, false},
                 {OpKind::RemoteRemove, 0},
                 {OpKind::Pass}},
                "left x.txt as no correct client would"},
        // A download that meets a full disk keeps its part file.
        Planted{"PartKeptOnAFullDisk",
                "part kept on a full disk",
                {{OpKind::RemoteWrite, 0, 0, 2, false}, {OpKind::FullDiskPass, 0, 4}},
                "a download met a full disk and a part file stayed"},
        // The person answers "restore" to removals held here; the removals go
        // ahead in the service all the same.
        Planted{"RestoreIgnoredForRemovalsHere",
                "restore ignored for removals here",
                {{OpKind::LocalWrite, 4, 0, 1, false},
                 {OpKind::LocalWrite, 5, 0, 2, false},
                 {OpKind::LocalWrite, 6, 0, 3, false},
                 {OpKind::LocalWrite, 7, 0, 4, false},
                 {OpKind::LocalWrite, 8, 0, 5, false},
                 {OpKind::LocalWrite, 9, 0, 6, false},
                 {OpKind::LocalWrite, 10, 0, 7, false},
                 {OpKind::LocalWrite, 11, 0, 8, false},
                 {OpKind::LocalWrite, 12, 0, 9, false},
                 {OpKind::LocalWrite, 13, 0, 10, false},
                 {OpKind::LocalWrite, 14, 0, 11, false},
                 {OpKind::LocalWrite, 15, 0, 12, false},
                 {OpKind::Pass},
                 {OpKind::LocalRemoveFolder, 0},
                 {OpKind::LocalRemoveFolder, 1},
                 {OpKind::Pass, 0, 1},
                 {OpKind::Pass}},
                "removals here went ahead although the person answered restore"}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::test
