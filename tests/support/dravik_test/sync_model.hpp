// A model-based check of whole passes: a random sequence of changes made on
// both sides (locally as the person would, in the stand-in as another computer
// would), passes in between, then passes until nothing more happens, and the
// promises a sync client makes checked at the end:
//   - both sides hold the same files with the same content, and `base` agrees
//     with both;
//   - every content that was the latest at some path when a pass began is
//     still somewhere: at a path, in a conflict copy, in the local trash, the
//     system Trash or the service's trash (unless the person replaced it);
//   - a conflict copy holds content that really met other content at its path;
//   - nothing appears outside the synced folder, its state folder and the trash.
// A failing sequence shrinks to a short one that prints as C++ for a regular test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dravik::test {

enum class OpKind {
    LocalWrite,    // create or edit the file at path a (content c; nfd: NFD spelling when new)
    RemoteWrite,   // the same in the service
    BothWrite,     // the same content on both sides at path a
    LocalRemove,   // remove the file at path a
    RemoteRemove,
    LocalMove,     // rename the file at path a to path b
    RemoteMove,
    LocalRemoveFolder,   // remove folder a with everything in it
    RemoteRemoveFolder,
    LocalMoveFolder,     // rename top folder a to top folder b
    Pass,          // one pass
    SplitPass,     // a pass whose plan is made, then the next operation happens, then the plan is carried out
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
// case, in Unicode normalisation, and folders that differ only in case.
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
    std::uint64_t removals = 0;   // removed here + removed there
    // Passes ended by a download that the service's change broke after planning.
    std::uint64_t network_ends = 0;
    std::uint64_t stale_parts = 0;  // part files left in the temporary area at the end
};

// Runs the sequence against a fresh folder and stand-in; the first broken
// promise, or none. With a tally, adds what the run did to it.
std::optional<std::string> run_model(const std::vector<ModelOp>& ops, ModelTally* tally = nullptr);

// Removes operations while `fails` still holds; gives the shortest found.
std::vector<ModelOp> shrink_ops(std::vector<ModelOp> ops,
                                const std::function<bool(const std::vector<ModelOp>&)>& fails);

}  // namespace dravik::test
