// A model-based check of whole passes: a random sequence of changes made on
// both sides (locally as the person would, in the stand-in as another computer
// would), passes in between, then passes until nothing more happens, and the
// promises a sync client makes checked at the end:
//   - both sides hold the same files with the same content, and `base` agrees
//     with both; only what a pass shows as standing in the way (a link, a file
//     where the other side has a folder) may differ, and only where it really
//     stands in the way;
//   - every path the model can follow (named in one spelling only, never
//     taken by a folder or a link) holds what a correct client shows there:
//     the expected tree applies the person's and the other computer's
//     operations in the order the passes saw them, each pass by the rules
//     (the conflict rule deciding which content keeps the path and which
//     becomes the copy, the removal guard following the answer); a change
//     between planning and carrying out allows the outcomes of either order
//     and no other. Each pass is judged against it, and the converged tree,
//     conflict copies included, at the end;
//   - every content that was the latest at some path when a pass began is
//     still somewhere: at a path, in a conflict copy, in the local trash, the
//     system Trash or the service's trash, unless every copy a pass last saw
//     of it was replaced or removed by the person (or another computer) at its
//     own path (or at a path it was moved to);
//   - a pass moves a file here to a trash only when the service had no such
//     content at that path, and a file in the service only when this side had
//     none there, as its planning saw the two sides;
//   - a conflict copy holds content that really met other content at its path;
//     one made by a pass holds what was here, and the path keeps the service's;
//   - held removals answered "restore" (the person answers either way) come
//     back: the removal guard follows the answer on each side that asks, and
//     only there;
//   - no part file is left but that of a download planned before a change cut
//     it, named by the content it was fetching and holding only the start of
//     that content;
//   - a pass whose downloads meet a full disk ends with a line for each such
//     file and no part file at all, loses nothing, and the passes after it
//     converge;
//   - nothing appears outside the synced folder, its state folder and the
//     trash, and nothing a link points to is ever changed;
//   - once nothing changes any more, one of the next three passes asks for no
//     quick re-run (`again`).
// A failing sequence shrinks to a short one that prints as C++ for a regular test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dravik::test {

enum class OpKind {
    LocalWrite,   // create or edit the file at path a (content c; nfd: new names in NFD)
    RemoteWrite,  // the same in the service
    BothWrite,    // the same content on both sides at path a
    LocalRemove,  // remove the file (or link) at path a
    RemoteRemove,
    LocalMove,  // rename the file at path a to path b
    RemoteMove,
    LocalRemoveFolder,  // remove folder a with everything in it (a link there: the link)
    RemoteRemoveFolder,
    LocalMoveFolder,    // rename top folder a to top folder b
    Pass,               // one pass (b 1: held removals are answered "restore", else "remove")
    SplitPass,          // a pass whose plan is made, then the next operation happens, then the plan is carried out
    LocalFileToFolder,  // the file at path a becomes a folder of that name holding a file (content c)
    RemoteFileToFolder,
    LocalFolderToFile,  // folder a (with everything in it) becomes a file of that name (content c)
    RemoteFolderToFile,
    LocalLink,          // a symbolic link at path a (replacing a file there) to a file (b 0) or folder (b 1) outside
    LocalFolderToLink,  // folder a moves out of the synced folder and a link to it takes its place
    LocalRespell,       // the last name of path a spelled in NFC or NFD that is not, rename to the other
    RemoteRespell,
    LocalRemoveAll,      // everything in the folder removed (a mass removal, a disk gone)
    RemoteRemoveAll,     // everything removed in the service
    FullDiskPass,        // a pass whose downloads meet a full disk b bytes into each file (content 1: answer "restore")
    RemoteRecaseFolder,  // folder a renamed in the service to the same name in other capitals
};

struct ModelOp {
    OpKind kind = OpKind::Pass;
    int a = 0;
    int b = 0;
    int content = 0;  // 0: the empty file
    bool nfd = false;

    bool operator==(const ModelOp&) const = default;
};

// The paths and folders the operations work on: names that differ only in
// case, in Unicode normalisation (files and folders), and folders that differ
// only in case.
const std::vector<std::string>& model_files();
const std::vector<std::string>& model_folders();
const std::vector<std::string>& model_top_folders();

// The content of number n ("" for 0).
std::string model_content(int n);

// A random sequence of `length` operations (passes included) from the seed.
std::vector<ModelOp> generate_ops(std::uint32_t seed, int length);

// The sequence as C++ initialiser text, one operation per line.
std::string ops_text(const std::vector<ModelOp>& ops);

// What the runs did, summed, so a long run can show it exercised something.
struct ModelTally {
    std::uint64_t passes = 0;
    std::uint64_t files_at_end = 0;
    std::uint64_t conflict_copies = 0;
    std::uint64_t transfers = 0;  // sent + fetched
    std::uint64_t moves = 0;
    std::uint64_t removals = 0;  // removed here + removed there
    // Passes ended by a download that the service's change broke after planning.
    std::uint64_t network_ends = 0;
    std::uint64_t stale_parts = 0;       // part files left in the temporary area at the end
    std::uint64_t shown_in_the_way = 0;  // paths shown at the end as standing in the way
    std::uint64_t waits_at_end = 0;      // settling passes that still asked for a quick re-run
    // Contents gone at the end, each of their copies excused by what was done
    // at its path, by kind (model_excuse_names).
    std::array<std::uint64_t, 6> excuses{};
    std::uint64_t parts_excused = 0;     // part files left by a download planned before a change
    std::uint64_t full_disk_passes = 0;  // passes whose downloads met a full disk
    std::uint64_t no_room_lines = 0;     // files those passes gave the full disk's line
    std::uint64_t recased_folders = 0;   // folders renamed only in capitals in the service
    std::uint64_t restore_answers = 0;   // held removals answered "restore"
    std::uint64_t paths_judged = 0;      // trash entries, conflict copies and restored files judged by their path
    std::uint64_t runs_judged = 0;       // runs with at least one of those
    // Paths (that held a file at some time) whose converged state was
    // compared with the expected tree, and runs with at least one.
    std::uint64_t paths_decided = 0;
    std::uint64_t runs_decided = 0;
};

// The names of the kinds of excuses, in ModelTally::excuses order.
const std::array<const char*, 6>& model_excuse_names();

// Runs the sequence against a fresh folder and stand-in; the first broken
// promise, or none. With a tally, adds what the run did to it.
std::optional<std::string> run_model(const std::vector<ModelOp>& ops, ModelTally* tally = nullptr);

// Removes operations while `fails` still holds; gives the shortest found.
std::vector<ModelOp> shrink_ops(std::vector<ModelOp> ops,
                                const std::function<bool(const std::vector<ModelOp>&)>& fails);

}  // namespace dravik::test
