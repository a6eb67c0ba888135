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
#include <set>

#include "dravik_test/sync_model.hpp"

#include "dravik/engine/apply.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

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
              << ", files at the end " << tally.files_at_end << ", conflict copies " << tally.conflict_copies
              << ", passes ended by a download broken after planning " << tally.network_ends << ", part files left "
              << tally.stale_parts << ", paths shown in the way at the end " << tally.shown_in_the_way
              << ", settling passes that still waited " << tally.waits_at_end << "; runs with paths judged "
              << tally.runs_judged << ", paths judged " << tally.paths_judged << ", restore answers "
              << tally.restore_answers << ", part files excused " << tally.parts_excused
              << ", passes that met a full disk " << tally.full_disk_passes << " (files with its line "
              << tally.no_room_lines << "), folders renamed in capitals there " << tally.recased_folders
              << ", runs with a path decided by the expected tree " << tally.runs_decided << ", paths decided "
              << tally.paths_decided << ", excuses used:";
    for (std::size_t i = 0; i < tally.excuses.size(); ++i)
        std::cout << (i ? ", " : " ") << model_excuse_names()[i] << " " << tally.excuses[i];
    std::cout << ")\n";
}

// Sequences that once broke a promise, kept as they shrank.
struct Kept {
    const char* name;
    std::vector<ModelOp> ops;
    const char* fault = "";  // a known fault not mended yet: the test is skipped with this reason
};

void PrintTo(const Kept& kept, std::ostream* os) { *os << kept.name; }

class KeptSequence : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptSequence, KeepsEveryPromise) {
    if (*GetParam().fault) GTEST_SKIP() << GetParam().fault;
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
              {OpKind::RemoteMove, 6, 10, 0, false}}},
        // Seed 7014: a folder renamed here between planning and carrying out
        // brings an NFD-named file to where a fetch lands under the NFC name.
        Kept{"FetchBesideAnotherSpellingAfterPlanning",
             {{OpKind::BothWrite, 18, 0, 7, true},
              {OpKind::RemoteWrite, 10, 0, 15, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalMoveFolder, 2, 1, 0, false}}},
        // Seeds 500001, 500097 and 500775: a synced file moved here into a
        // folder that is removed before any pass sees it there, and a new file
        // written at the old path. The person removed the last copy here; the
        // service's copy at the old path is replaced by the new file as any
        // edit replaces it. Nothing is the engine's to keep.
        Kept{"MovedIntoAFolderRemovedBeforeAPassAndOldPathWrittenAgain",
             {{OpKind::LocalWrite, 19, 0, 8, true},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteMove, 10, 16, 0, false},
              {OpKind::LocalMove, 19, 5, 0, false},
              {OpKind::LocalWrite, 19, 0, 17, false},
              {OpKind::LocalRemoveFolder, 0, 0, 0, false}}},
        Kept{"AdoptedThenMovedAwayFolderRemovedOldPathWrittenInNfd",
             {{OpKind::BothWrite, 0, 0, 1, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalMove, 0, 14, 0, false},
              {OpKind::LocalRemoveFolder, 0, 0, 0, false},
              {OpKind::LocalWrite, 0, 0, 4, true}}},
        Kept{"FetchedThenMovedAwayFolderRemovedOldPathWritten",
             {{OpKind::RemoteWrite, 4, 0, 4, false},
              {OpKind::RemoteMove, 4, 19, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 7, 0, 8, false},
              {OpKind::LocalMove, 19, 9, 0, false},
              {OpKind::LocalRemoveFolder, 1, 0, 0, false},
              {OpKind::LocalWrite, 19, 0, 9, false}}},
        // Seeds 901584 and 903056: the same, the file moved with its folder.
        Kept{"MovedWithItsFolderThatIsRemovedBeforeAPassAndOldPathWrittenAgain",
             {{OpKind::LocalWrite, 21, 0, 2, true},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteRemove, 18, 0, 0, false},
              {OpKind::LocalMoveFolder, 2, 1, 0, false},
              {OpKind::LocalWrite, 21, 0, 3, true},
              {OpKind::LocalRemoveFolder, 1, 0, 0, false}}},
        Kept{"FetchedThenMovedWithItsFolderFolderRemovedOldPathWritten",
             {{OpKind::RemoteWrite, 13, 0, 2, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalMoveFolder, 0, 2, 0, false},
              {OpKind::LocalRemoveFolder, 3, 0, 0, false},
              {OpKind::LocalWrite, 13, 0, 6, true}}},
        // Seed 903145: the agreed file moved in the service between planning
        // and carrying out, another computer wrote the same content at its
        // old path, and the folder was renamed here. The move here moved the
        // file at the old path; the mirror gave its new path to the agreed
        // file's row instead, and that file was never seen again.
        Kept{"MoveHereOfAFileThatAnotherComputerWroteAnew",
             {{OpKind::BothWrite, 18, 0, 1, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteMove, 18, 11, 0, false},
              {OpKind::LocalMoveFolder, 2, 0, 0, false},
              {OpKind::RemoteWrite, 18, 0, 1, false}}},
        // A synced folder with an accented name became a file here: removing
        // it in the service waited a pass for the service's spelling, and the
        // second pass that waited for the file showed it as a problem.
        Kept{"AccentedFolderBecomesAFileHere",
             {{OpKind::LocalWrite, 25, 0, 3, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 4, 0, 0, false}}},
        // Seed 4 of the longer sequences: a folder that holds only a link
        // here became a file in the service. The folder cannot go (the link
        // is the person's), so the file is shown as standing in its way.
        Kept{"FolderHoldingALinkBecomesAFileThere",
             {{OpKind::LocalLink, 25, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteFolderToFile, 4, 0, 12, false}}},
        // Seed 27: a new file here where the service has a folder: shown once
        // by planning, and the service's folder is not made here over it.
        Kept{"FileHereWhereTheServiceHasANewFolder",
             {{OpKind::LocalWrite, 5, 0, 11, true},
              {OpKind::RemoteWrite, 4, 0, 12, false},
              {OpKind::LocalFolderToFile, 0, 0, 13, false}}},
        // Seeds 45 and 53: a synced folder (or file) became a link here, and
        // the service removed what was there: nothing is left to keep, and
        // the last agreed state of what was under the link is forgotten.
        Kept{"FolderBecomesALinkHereAndIsRemovedThere",
             {{OpKind::LocalWrite, 27, 0, 5, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToLink, 4, 0, 0, false},
              {OpKind::RemoteRemoveFolder, 4, 0, 0, false}}},
        Kept{"FileBecomesALinkHereAndIsRemovedThere",
             {{OpKind::LocalWrite, 22, 0, 2, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 1, 0, 3, false},
              {OpKind::LocalLink, 22, 0, 0, false},
              {OpKind::RemoteRemoveFolder, 3, 0, 0, false}}},
        // Seed 54: a folder became a file here with the content of the file it
        // held. That is no move (the service cannot put a file into the place
        // of the folder that holds it): the folder's file is removed there and
        // the new file sent once the folder has gone.
        Kept{"FolderBecomesAFileWithTheContentOfItsOnlyFile",
             {{OpKind::LocalWrite, 16, 0, 7, false},
              {OpKind::LocalMoveFolder, 2, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 1, 0, 7, false}}},
        // Seeds 63 and 77: a file gone here (its folder became a file, or the
        // folder was renamed) and a new file of the same content under a
        // folder the service has as a file. No move can go there; the removal
        // goes ahead and the new file is shown as standing in the way.
        Kept{"NoMoveIntoAFolderTheServiceHasAsAFile",
             {{OpKind::LocalWrite, 0, 0, 2, false},
              {OpKind::RemoteWrite, 0, 0, 3, true},
              {OpKind::LocalFileToFolder, 0, 0, 0, false},
              {OpKind::LocalWrite, 6, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 0, 0, 15, false}}},
        Kept{"FolderRenamedHereOntoAFolderThatBecameAFileThere",
             {{OpKind::LocalWrite, 27, 0, 0, true},
              {OpKind::BothWrite, 14, 0, 11, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteFolderToFile, 4, 0, 8, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 18, 0, 0, false},
              {OpKind::LocalMoveFolder, 0, 3, 0, false}}},
        // Seed 114: a file renamed to the other spelling of its name between
        // planning and sending: that is a change since planning, not a problem.
        Kept{"RespelledBetweenPlanningAndSending",
             {{OpKind::LocalWrite, 6, 0, 5, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalRespell, 6, 0, 0, false}}},
        // Seed 135: a folder here that holds only a link, under a folder that
        // became a file in the service: planning shows the file in the way;
        // the folder upkeep no longer asks the service to make the folder.
        Kept{"NewFolderHereUnderAFileOfTheService",
             {{OpKind::LocalWrite, 19, 0, 3, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalMove, 0, 5, 0, false},
              {OpKind::RemoteFolderToFile, 3, 0, 4, false},
              {OpKind::LocalLink, 22, 1, 0, false}}},
        // Seeds 174 and 192: another computer made a folder again where this
        // one had made a file, and emptied it. No pass could see that empty
        // folder; the service's refusal of the file is shown as a problem.
        Kept{"EmptyFolderThereWhereAFileIsNewHere",
             {{OpKind::RemoteWrite, 8, 0, 5, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 1, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 8, 0, 0, false},
              {OpKind::RemoteMove, 8, 1, 0, false}}},
        Kept{"EmptyFolderThereWhereAFileIsNewHereAfterASplitPass",
             {{OpKind::BothWrite, 15, 0, 3, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 2, 0, 13, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 13, 0, 5, false},
              {OpKind::BothWrite, 12, 0, 0, false},
              {OpKind::RemoteRemove, 12, 0, 0, false}}},
        // Seeds 236 and 492: a file fetched into a folder that was a file the
        // same day, removed in the service: the local trash already held the
        // file of the folder's name, and the folder's file could not follow.
        Kept{"TrashTakesAFolderWhereAFileOfItsNameWentTheSameDay",
             {{OpKind::LocalWrite, 11, 0, 9, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteFileToFolder, 11, 0, 10, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteFolderToFile, 1, 0, 13, false}}},
        // Seed 463: the service put a file where a folder of this computer's
        // is about to be sent, between planning and carrying out: its refusal
        // is that step's line, and the next passes show the two in each
        // other's way.
        Kept{"FileThereAfterPlanningWhereAFolderIsSent",
             {{OpKind::LocalWrite, 1, 0, 0, true},
              {OpKind::LocalFileToFolder, 1, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 1, 0, 7, false}}},
        // Seed 529: an empty file gone here with its folder and a new empty
        // file whose name the service has as an (empty) folder: the move the
        // service refused is not asked again; the file is removed there and
        // the new one shown as refused.
        Kept{"MoveRefusedByTheServiceIsNotAskedAgain",
             {{OpKind::BothWrite, 11, 0, 2, true},
              {OpKind::RemoteMove, 11, 4, 0, false},
              {OpKind::LocalFolderToFile, 1, 0, 0, false},
              {OpKind::BothWrite, 23, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 3, 0, 1, false}}},
        // Seeds 536 and 752: the service holds a file and a folder whose names
        // differ only in normalisation. The folder is synced, the file shown;
        // and a wait for a folder here to go that does not go becomes that notice.
        Kept{"FileAndFolderOfOneNameInTwoSpellingsThere",
             {{OpKind::BothWrite, 26, 0, 2, false},
              {OpKind::RemoteFileToFolder, 26, 0, 3, false},
              {OpKind::LocalRemove, 26, 0, 0, false},
              {OpKind::RemoteWrite, 26, 0, 9, true}}},
        Kept{"FolderHereMatchesAnEmptyFolderThereBesideAFileOfItsName",
             {{OpKind::LocalWrite, 24, 0, 4, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalRemove, 27, 0, 0, false},
              {OpKind::RemoteFolderToFile, 4, 0, 4, false},
              {OpKind::RemoteWrite, 25, 0, 17, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalMove, 25, 9, 0, false}}},
        // Seeds 1229 and 1651: a file made here, after planning, where a
        // planned download needs a folder: the download waits for the next
        // plan, which shows the file in the way, instead of failing.
        Kept{"FileMadeInTheWayOfAPlannedDownload",
             {{OpKind::RemoteWrite, 25, 0, 8, true},
              {OpKind::RemoteFileToFolder, 25, 0, 13, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 25, 0, 0, true}}},
        Kept{"FileMovedAwayMadeAgainInTheWayOfAPlannedDownload",
             {{OpKind::BothWrite, 2, 0, 0, false},
              {OpKind::LocalMove, 2, 26, 0, false},
              {OpKind::RemoteFileToFolder, 2, 0, 2, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 2, 0, 4, true}}},
        // A file sent as new while another computer wrote the other spelling of its name: both stay in
        // the service, one shown as a clash.
        Kept{"FileSentWhileAnotherComputerWroteTheOtherSpelling",
             {{OpKind::LocalWrite, 10, 0, 13, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 10, 0, 14, true}}},
        // A service folder that became a file, twice, around a respelling there: two spellings of
        // one name in the service, one shown as a clash.
        Kept{"RespelledThereWhileAFolderThereBecameAFile",
             {{OpKind::LocalWrite, 24, 0, 6, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 5, 0, 7, false},
              {OpKind::RemoteFolderToFile, 4, 0, 8, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteRespell, 27, 0, 0, false},
              {OpKind::RemoteWrite, 27, 0, 2, false},
              {OpKind::RemoteFolderToFile, 4, 0, 0, false}}},
        // A synced file replaced here by a link, its folder removed, and a file moved to its path: an
        // edit of that path, sent over the service's copy.
        Kept{"SyncedFileReplacedByALinkThenAFileMovedToItsPath",
             {{OpKind::RemoteWrite, 24, 0, 5, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalLink, 24, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemoveFolder, 4, 0, 0, false},
              {OpKind::LocalWrite, 9, 0, 13, false},
              {OpKind::LocalMove, 9, 24, 0, false}}},
        // A synced file replaced here by a link, the link removed and a file written at its path.
        Kept{"SyncedFileReplacedByALinkThenAFileWrittenAtItsPath",
             {{OpKind::RemoteWrite, 16, 0, 4, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalLink, 16, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemove, 16, 0, 0, false},
              {OpKind::LocalWrite, 16, 0, 5, true}}},
        // Seed 7008613: as above, but the pass that follows the link's removal is split by the new
        // file written at its path between planning and carrying out.
        Kept{"SyncedFileReplacedByALinkRemovedThenWrittenDuringASplitPass",
             {{OpKind::LocalWrite, 16, 0, 3, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalLink, 16, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemove, 16, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 16, 0, 0, false}}},
        // Seed 8019602: the synced file removed first and a link made at its empty path, which the
        // next pass sees as it sees a link that replaced the file; then the link removed and a file
        // written there.
        Kept{"SyncedFileRemovedThenALinkMadeAtItsPathThenAFileWrittenThere",
             {{OpKind::RemoteWrite, 22, 0, 20, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemove, 22, 0, 0, false},
              {OpKind::LocalLink, 22, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemove, 22, 0, 0, false},
              {OpKind::LocalWrite, 22, 0, 21, true}}},
        // A folder that became a file here, where the service keeps a folder another computer emptied.
        Kept{"FolderBecameAFileHereWhereTheServiceKeepsAnEmptiedFolder",
             {{OpKind::RemoteWrite, 17, 0, 2, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 3, 0, 11, false},
              {OpKind::RemoteWrite, 22, 0, 13, false},
              {OpKind::RemoteRemove, 22, 0, 0, false}}},
        // A file made here where another computer emptied a folder of that name by moving its only
        // file out: the emptied folder stays in the service, and the notice is true.
        Kept{"FileMadeHereWhereAnotherComputerEmptiedAFolder",
             {{OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalLink, 6, 1, 0, false},
              {OpKind::RemoteWrite, 15, 0, 11, false},
              {OpKind::LocalFolderToFile, 0, 0, 12, false},
              {OpKind::RemoteMove, 15, 1, 0, false}}},
        // Seeds 3002777 and 3005984: another computer moved a synced file onto a path where a file
        // here has since become a folder with files in it. The move here can never go ahead while the
        // folder stands there: it is shown at once, not waited for pass after pass.
        Kept{"MoveThereOntoAFileThatBecameAFolderHere",
             {{OpKind::LocalWrite, 27, 0, 10, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteMove, 27, 11, 0, false},
              {OpKind::BothWrite, 11, 0, 15, true},
              {OpKind::LocalFileToFolder, 11, 0, 16, false}}},
        Kept{"MoveThereOntoAFileThatBecameAFolderHereAfterSplitPasses",
             {{OpKind::LocalWrite, 5, 0, 8, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFileToFolder, 5, 0, 10, false},
              {OpKind::RemoteWrite, 18, 0, 11, true},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteMove, 18, 5, 0, false}}},
        // Seed 5009139: a file moved here with its folder is sent at its new path by a pass split
        // by a change; then the folder is moved again and removed before any pass sees it, and a
        // new file is written at the path the service has it at. The person removed the last copy
        // here; the new file replaces the service's copy as any edit does.
        Kept{"SentBySplitPassMovedWithItsFolderRemovedOldPathWrittenAgain",
             {{OpKind::LocalWrite, 17, 0, 3, false},
              {OpKind::LocalMoveFolder, 2, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 7, 0, 5, true},
              {OpKind::LocalMoveFolder, 0, 1, 0, false},
              {OpKind::LocalRemoveFolder, 1, 0, 0, false},
              {OpKind::LocalWrite, 5, 0, 4, true}}},
        // Seed 6013354: a synced empty file that became a folder here while an empty file was made
        // elsewhere: the file is moved there in the service before anything is sent into the folder.
        Kept{"FileBecameAFolderHereWhileItsContentAppearedElsewhere",
             {{OpKind::LocalLink, 4, 1, 0, false},
              {OpKind::BothWrite, 27, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 0, 0, 0, false},
              {OpKind::LocalFileToFolder, 27, 0, 13, false}}},
        // A download planned, then the service's file replaced by a shorter
        // one; the same first content later appears at another path.
        Kept{"FileReplacedByAShorterOneWhileFetchedThenItsFirstContentElsewhere",
             {{OpKind::LocalWrite, 19, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 13, 0, 11, true},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 13, 0, 13, false},
              {OpKind::RemoteFileToFolder, 19, 0, 11, false}}},
        // Seed 9006554: a synced file became a folder here while a file of its content appeared where
        // another computer left an empty folder this computer never knew of: the service refuses the
        // move there, and nothing is sent into the folder while the service still has the file.
        Kept{"FileBecameAFolderHereWhileItsContentAppearedWhereTheServiceHasAnUnknownFolder",
             {{OpKind::LocalWrite, 24, 0, 0, true},
              {OpKind::LocalWrite, 14, 0, 4, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFolderToFile, 0, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteMove, 14, 14, 0, false},
              {OpKind::RemoteWrite, 14, 0, 7, false},
              {OpKind::RemoteRemoveFolder, 2, 0, 0, false},
              {OpKind::LocalFileToFolder, 24, 0, 8, false}}},
        // Seed 9013798: the service holds folder café in both spellings; another computer turns one
        // into a file café and later removes the other, emptied here by the person.
        Kept{"FolderInTwoSpellingsThereOneBecameAFileTheOtherRemovedAfterEmptiedHere",
             {{OpKind::LocalWrite, 26, 0, 3, false},
              {OpKind::RemoteWrite, 26, 0, 4, true},
              {OpKind::RemoteMove, 26, 7, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteFolderToFile, 4, 0, 11, false},
              {OpKind::LocalRemove, 26, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteRemoveFolder, 4, 0, 0, false}}},
        // Seed 10007602: the person removes two folders with ten synced files in them; the pass holds
        // the removals for an answer, and before the next pass a new file is written where one stood.
        Kept{"RemovalsHeldForAnAnswerThenAFileWrittenWhereOneStood",
             {{OpKind::LocalWrite, 14, 0, 1, false},
              {OpKind::LocalWrite, 12, 0, 2, true},
              {OpKind::RemoteWrite, 23, 0, 5, false},
              {OpKind::LocalWrite, 23, 0, 6, false},
              {OpKind::LocalWrite, 5, 0, 9, true},
              {OpKind::LocalWrite, 17, 0, 11, true},
              {OpKind::RemoteWrite, 20, 0, 14, false},
              {OpKind::LocalWrite, 7, 0, 15, false},
              {OpKind::RemoteWrite, 4, 0, 16, true},
              {OpKind::LocalWrite, 20, 0, 17, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemoveFolder, 3, 0, 0, false},
              {OpKind::LocalRemoveFolder, 0, 0, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalWrite, 17, 0, 19, true}}},
        // Seed 11000152: a synced file replaced here by a link, its folder moved with the link in it,
        // and a new file written at the file's first path after a split pass.
        Kept{"SyncedFileReplacedByALinkThenItsFolderMovedThenAFileWrittenAtItsPath",
             {{OpKind::LocalWrite, 9, 0, 6, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalLink, 9, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalMoveFolder, 1, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 9, 0, 7, false}}},
        // The same with the folder removed, link and all, instead of moved.
        Kept{"SyncedFileReplacedByALinkThenItsFolderRemovedThenAFileWrittenAtItsPath",
             {{OpKind::LocalWrite, 9, 0, 6, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalLink, 9, 1, 0, false},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalRemoveFolder, 1, 0, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalWrite, 9, 0, 7, false}}},
        // Seeds 40000020 and 40000122: a synced file here whose name another
        // computer gives to a folder in another Unicode form. The service
        // still holds the file; it is not removed here.
        Kept{"FileWhoseNameTheServiceGivesAFolderInAnotherSpellingStaysHere",
             {{OpKind::LocalWrite, 26, 0, 7, true},
              {OpKind::LocalFolderToFile, 4, 0, 11, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::RemoteWrite, 24, 0, 18, true}}},
        // Seed 30002726: a synced file becomes a folder, its parent folder
        // moves out of the synced folder behind a link, the link leaves with
        // its folder, and a file is written at the path again: an edit of that
        // path, sent over the service's copy.
        Kept{"SyncedFileBecameAFolderThatLeftBehindALinkThenWrittenAgain",
             {{OpKind::LocalWrite, 12, 0, 16, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::LocalFileToFolder, 12, 0, 10, false},
              {OpKind::LocalFolderToLink, 2, 0, 0, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::LocalMoveFolder, 0, 3, 0, false},
              {OpKind::LocalWrite, 12, 0, 20, true}}},
        // Seed 33000339: another computer overwrites a synced file and moves
        // it; the pass moves the copy here along, and its download of the new
        // content meets a full disk. The next pass fetches it over the copy.
        Kept{"OverwrittenAndMovedThereWhileTheDiskIsFull",
             {{OpKind::RemoteWrite, 7, 0, 3, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::RemoteWrite, 7, 0, 4, true},
              {OpKind::RemoteMove, 7, 15, 0, false},
              {OpKind::FullDiskPass, 0, 15, 0, false}}},
        // Seed 33021446: the person answers "restore" to removals held here,
        // and the pass that fetches the files back meets a full disk.
        Kept{"RestoreAnsweredThenTheDiskIsFull",
             {{OpKind::RemoteWrite, 0, 0, 3, false},
              {OpKind::RemoteWrite, 27, 0, 5, false},
              {OpKind::RemoteWrite, 2, 0, 6, true},
              {OpKind::LocalWrite, 2, 0, 7, false},
              {OpKind::LocalWrite, 23, 0, 3, false},
              {OpKind::RemoteWrite, 23, 0, 8, false},
              {OpKind::LocalWrite, 12, 0, 9, false},
              {OpKind::RemoteWrite, 12, 0, 10, false},
              {OpKind::BothWrite, 17, 0, 11, true},
              {OpKind::RemoteWrite, 17, 0, 12, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::LocalRemoveAll, 0, 0, 0, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::FullDiskPass, 0, 27, 0, false}}},
        // Seeds 300117 and 100263, under the expected tree: a move here
        // planned, and the folder it came from removed in the service before
        // it is carried out, leaves the file where it went, here only, for
        // the next pass; a plan made before a pass that met a full disk
        // finds the sides changed after it and does nothing.
        Kept{"MovePlannedThenItsOldFolderRemovedThere",
             {{OpKind::LocalWrite, 24, 0, 6, true},
              {OpKind::FullDiskPass, 0, 0, 0, false},
              {OpKind::LocalMove, 24, 19, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteRemoveFolder, 4, 0, 0, false}}},
        Kept{"PlanMadeBeforeAPassThatMetAFullDisk",
             {{OpKind::LocalWrite, 3, 0, 10, true},
              {OpKind::RemoteWrite, 3, 0, 11, false},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::FullDiskPass, 0, 0, 1, false}}},
        // Seed 35000660: a move here planned into a new folder that took a
        // file's name, and another computer writing a file of that name
        // before the move is carried out: the move is refused, the file
        // stays where planning found it in the service.
        Kept{"MovePlannedIntoAFolderWhoseNameTheServiceGivesAFileMeanwhile",
             {{OpKind::LocalWrite, 3, 0, 5, true},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::LocalRemoveAll, 0, 0, 0, false},
              {OpKind::LocalWrite, 1, 0, 9, false},
              {OpKind::LocalFileToFolder, 1, 0, 5, false},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::BothWrite, 1, 0, 10, false}}},
        // Seed 35000878: a file overwritten and moved in the service reaches
        // its new place here with its old content while the download of the
        // new one meets a full disk.
        Kept{"MovedThereWithItsOldContentWhileTheDiskIsFull",
             {{OpKind::BothWrite, 9, 0, 0, true},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 9, 0, 2, false},
              {OpKind::RemoteMove, 9, 5, 0, false},
              {OpKind::FullDiskPass, 0, 0, 1, false}}},
        // Seed 35009612: another computer moves a file onto a path where a
        // file new here is planned to be sent, between planning and carrying
        // out: the file it moved was agreed at its old place first, so the
        // move follows here as a removal there and a conflict at the new path.
        Kept{"MovedThereOntoAPathPlannedToBeSent",
             {{OpKind::LocalWrite, 7, 0, 1, true},
              {OpKind::BothWrite, 15, 0, 2, true},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::RemoteMove, 15, 7, 0, false}}},
        // Seed 35011436: a file moved here with its folder, while a new file
        // of the same content stands where the service has a folder: the
        // move goes to that file first and the service refuses it; the
        // file's old place stays as it was for the next pass.
        Kept{"MoveHereRefusedByAFolderThereKeepsTheOldPlace",
             {{OpKind::BothWrite, 7, 0, 5, true},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::RemoteWrite, 19, 0, 7, true},
              {OpKind::LocalFolderToFile, 0, 0, 7, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::LocalRemoveFolder, 3, 0, 0, false},
              {OpKind::LocalMoveFolder, 2, 3, 0, false},
              {OpKind::RemoteWrite, 14, 0, 11, false},
              {OpKind::RemoteRemoveFolder, 2, 0, 0, false}}},
        // Seed 35010999: a folder moved here and then replaced by a file
        // between planning and carrying out: the planned move of a file in it
        // finds nothing, and the file stays where the service has it.
        Kept{"FolderMovedHereThenReplacedByAFileAfterPlanning",
             {{OpKind::RemoteWrite, 23, 0, 5, false},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::LocalWrite, 17, 0, 6, false},
              {OpKind::LocalMoveFolder, 2, 3, 0, false},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::LocalFolderToFile, 4, 0, 11, false}}},
        // Seed 38005770: a move there planned, and its old path written with the
        // same content on both sides before it is carried out: the service still
        // holds the version the move names and moves it; the next pass sends the
        // new file here.
        Kept{"MovePlannedThereThenItsOldPathWrittenTheSameOnBothSides",
             {{OpKind::LocalWrite, 11, 0, 0, false},
              {OpKind::FullDiskPass, 0, 14, 0, false},
              {OpKind::LocalMove, 11, 6, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::BothWrite, 11, 0, 0, true}}},
        // Seed 38000403: a file moved in the service, after planning, to a path
        // whose removal here was planned: the removal goes ahead, the next pass moves the file here.
        Kept{"FileMovedThereOntoAPathBeingRemovedHereAfterPlanning",
             {{OpKind::LocalWrite, 11, 0, 7, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteRemoveAll, 0, 0, 0, false},
              {OpKind::RemoteWrite, 8, 0, 7, false},
              {OpKind::LocalFileToFolder, 8, 0, 11, false},
              {OpKind::SplitPass, 0, 1, 0, false},
              {OpKind::RemoteMove, 8, 11, 0, false}}},
        // Seed 38003219: a folder respelled in the service after a move out of
        // it was planned there: the move finds nothing, the next pass moves it.
        // Seed 41019094: a folder in dravik held a file back here, and the
        // upkeep of the same pass removed that folder; the next pass comes at
        // once and sends the file instead of the line standing.
        Kept{"FolderThereRemovedByTheUpkeepOfThePassThatShowedItInTheWay",
             {{OpKind::LocalWrite, 6, 0, 1, true},
              {OpKind::Pass, 0, 0, 0, false},
              {OpKind::RemoteWrite, 13, 0, 17, true},
              {OpKind::LocalFolderToFile, 0, 0, 18, false},
              {OpKind::RemoteRemove, 13, 0, 0, false},
              {OpKind::FullDiskPass, 0, 32, 0, false},
              {OpKind::RemoteRecaseFolder, 2, 0, 0, false}}},
        // Seed 53001635: a file written on both sides and then here keeps the
        // service's version at its path (the one here becomes a copy); the
        // service then writes over it and renames its folder in capitals. A
        // pass that meets a full disk moves the old version here into the
        // renamed folder and cannot fetch the new one; the next pass fetches
        // it over the old one, which was the other computer's to replace,
        // though the person had once written over it here too.
        Kept{"FolderRecasedThereThenAFullDiskPass",
             {{OpKind::BothWrite, 22, 0, 11, true},
              {OpKind::LocalWrite, 22, 0, 12, true},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::RemoteWrite, 22, 0, 13, false},
              {OpKind::RemoteRecaseFolder, 3, 0, 0, false},
              {OpKind::FullDiskPass, 0, 0, 0, false}}},
        Kept{"FolderRespelledThereAfterAMoveOutOfItWasPlanned",
             {{OpKind::BothWrite, 27, 0, 7, false},
              {OpKind::Pass, 0, 1, 0, false},
              {OpKind::LocalMoveFolder, 3, 2, 0, false},
              {OpKind::SplitPass, 0, 0, 0, false},
              {OpKind::RemoteRespell, 25, 0, 0, false}}}),

    [](const ::testing::TestParamInfo<Kept>& info) { return std::string(info.param.name); });

// On a folder that ignores case, a folder renamed only in capitals in the
// service (after a whole pass, or between planning and carrying out) keeps
// every promise; its files follow as moves and are not fetched again. Only
// lower-case names are used: the model's own names that differ in case would
// be one name there, and the folder here is one that tells case apart, so
// only the renaming itself is shown, not edits made here meanwhile.
TEST(SyncModel, FolderRenamedInCapitalsThereOnAFolderThatIgnoresCase) {
    struct FoldCase {
        FoldCase() { ::setenv("DRAVIK_SYNC_FOLD", "", 1); }
        ~FoldCase() { ::unsetenv("DRAVIK_SYNC_FOLD"); }
    } fold;
    // Paths 4 a/x.txt, 7 a/e.md, 12 a/b/x.txt, 3 e.md; folder 0 a.
    const std::vector<ModelOp> start = {{OpKind::RemoteWrite, 4, 0, 1, false},
                                        {OpKind::RemoteWrite, 7, 0, 2, false},
                                        {OpKind::LocalWrite, 12, 0, 3, false},
                                        {OpKind::LocalWrite, 3, 0, 4, false},
                                        {OpKind::Pass}};
    const std::vector<std::vector<ModelOp>> afterwards = {
        {{OpKind::RemoteRecaseFolder, 0}, {OpKind::Pass}},
        {{OpKind::SplitPass}, {OpKind::RemoteRecaseFolder, 0}},
    };
    for (const auto& then : afterwards) {
        auto ops = start;
        ops.insert(ops.end(), then.begin(), then.end());
        ModelTally tally;
        auto broken = run_model(ops, &tally);
        EXPECT_FALSE(broken) << ops_text(ops) << *broken;
        EXPECT_EQ(tally.recased_folders, 1u) << ops_text(ops);
        // Two files fetched and two sent at the start; the moved ones never again.
        EXPECT_EQ(tally.transfers, 4u) << ops_text(ops);
        EXPECT_EQ(tally.moves, 3u) << ops_text(ops);
        EXPECT_EQ(tally.removals, 0u) << ops_text(ops);
        EXPECT_EQ(tally.files_at_end, 4u) << ops_text(ops);
    }
}

// Another computer that does not normalise names writes an NFD path into the
// service; this computer scans every name as NFC.
TEST(SyncModelProbe, ServiceNameInNfdSettlesWithoutChurn) {
    StandIn service;
    service.start();
    EngineFixture folder(service.key_url());
    folder.open();
    FakeTrash trash(folder.scratch() / "system-trash");
    const std::string nfd = "cafe\xCC\x81.txt";
    service.put_file(nfd, "from another computer");
    std::vector<std::string> log;
    for (int i = 0; i < 6; ++i) {
        folder.age_folders();
        auto report = sync_pass(folder.engine(), [&](std::string_view line) { log.emplace_back(line); }, trash);
        ASSERT_TRUE(report) << error_text(report.error());
        log.push_back("-- pass " + std::to_string(i) + (report->again ? " again" : "") + " odd " +
                      std::to_string(report->odd.size()));
    }
    std::string files;
    for (auto& f : service.files(false)) files += f.path + "|";
    std::string here;
    for (auto& [rel, v] : folder.local_tree()) here += rel + "|";
    std::string trashed;
    for (auto& f : service.trash(false)) trashed += f.path + "|";
    EXPECT_EQ(service.trash(false).size(), 0u)
        << "service: " << files << " here: " << here << " service trash: " << trashed << "\n"
        << testing::PrintToString(log);
    EXPECT_EQ(service.files(false).size(), 1u) << files;
}

// A file appears here under the NFD spelling of a name after planning decided
// to fetch the service's file of that name: the fetch must leave it alone
// rather than place a second spelling beside it, which the scanner would then
// hide (it keys names by their NFC form).
TEST(SyncModelProbe, FetchNeverPlacesASecondSpellingBesideALocalFile) {
    StandIn service;
    service.start();
    EngineFixture folder(service.key_url());
    folder.open();
    FakeTrash trash(folder.scratch() / "system-trash");
    service.put_file("caf\xC3\xA9.txt", "theirs");
    auto plan = plan_pass(folder.engine());
    ASSERT_TRUE(plan);
    folder.write("cafe\xCC\x81.txt", "mine");
    auto report = apply_plan(folder.engine(), *plan, [](std::string_view) {}, trash);
    ASSERT_TRUE(report) << error_text(report.error());
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder.root()))
        if (entry.is_regular_file() && entry.path().filename() != ".dravik")
            names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"cafe\xCC\x81.txt"});
    for (int i = 0; i < 4; ++i) {
        folder.age_folders();
        ASSERT_TRUE(sync_pass(folder.engine(), [](std::string_view) {}, trash));
    }
    // Both contents survive, and both sides agree.
    std::set<std::string> there;
    for (auto& f : service.files(true)) there.insert(f.content);
    EXPECT_TRUE(there.contains("mine"));
    EXPECT_TRUE(there.contains("theirs"));
    std::set<std::string> here;
    for (auto& [rel, v] : folder.local_tree()) here.insert(v.first);
    EXPECT_EQ(here, there);
}

// The service's file is replaced by a shorter version after planning: the
// download ends early but cleanly. The pass may end, but the next passes bring
// the new version and leave no part file of the old one behind.
TEST(SyncModelProbe, FileShortenedInTheServiceAfterPlanning) {
    StandIn service;
    service.start();
    EngineFixture folder(service.key_url());
    folder.open();
    FakeTrash trash(folder.scratch() / "system-trash");
    service.put_file("report.txt", std::string(200000, 'l'));
    auto plan = plan_pass(folder.engine());
    ASSERT_TRUE(plan);
    service.put_file("report.txt", "short now");
    auto report = apply_plan(folder.engine(), *plan, [](std::string_view) {}, trash);
    if (!report) std::cout << "the pass ended: " << error_text(report.error()) << "\n";
    for (int i = 0; i < 3; ++i) {
        folder.age_folders();
        ASSERT_TRUE(sync_pass(folder.engine(), [](std::string_view) {}, trash));
    }
    EXPECT_EQ(test::read_bytes(folder.root() / "report.txt"), "short now");
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(folder.root() / ".dravik-tmp"))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

// A file on one side where the other side has a folder of that name.
TEST(SyncModelProbe, FileWhereTheOtherSideHasAFolder) {
    StandIn service;
    service.start();
    EngineFixture folder(service.key_url());
    folder.open();
    FakeTrash trash(folder.scratch() / "system-trash");
    folder.write("c/inside.txt", "in the folder here");
    folder.write("d", "a file here");
    service.put_file("c", "a file there");
    service.put_file("d/inside.txt", "in the folder there");
    std::vector<std::string> log;
    for (int i = 0; i < 5; ++i) {
        folder.age_folders();
        auto report = sync_pass(folder.engine(), [&](std::string_view line) { log.emplace_back(line); }, trash);
        ASSERT_TRUE(report) << error_text(report.error()) << testing::PrintToString(log);
        log.push_back("-- pass " + std::to_string(i) + (report->again ? " again" : "") + " odd " +
                      testing::PrintToString(report->odd) + " problems " + testing::PrintToString(report->problems));
    }
    std::set<std::string> everywhere;
    for (auto& [rel, v] : folder.local_tree()) everywhere.insert(v.first);
    for (auto& f : service.files(true)) everywhere.insert(f.content);
    for (auto& f : service.trash(true)) everywhere.insert(f.content);
    for (auto c : {"in the folder here", "a file here", "a file there", "in the folder there"})
        EXPECT_TRUE(everywhere.contains(c)) << c << "\n" << testing::PrintToString(log);
}

}  // namespace
}  // namespace dravik::test
