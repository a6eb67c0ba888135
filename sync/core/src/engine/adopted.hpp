// The files of a folder's first pass whose content here is already the
// service's, carried from planning to the steps in a few bytes each instead
// of as one AdoptRemote step apiece: on a large folder the service already
// holds they are nearly every file. The pass writes the same rows, in the
// same order, as it would for the steps they stand for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/scanner.hpp"
#include "engine/shared_prefix.hpp"

namespace dravik {

// Whether a pass carries out steps of this kind before the transfers, in
// the order planned: all but the transfers and the steps that remove or
// keep a second copy.
bool among_first_steps(ActionKind kind);

// One such file: the hash both sides hold and the file's size and time here.
struct AdoptedFile {
    unsigned char sha[32] = {};  // SHA-256
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    // How many steps of the plan that are `among_first_steps` come before it.
    std::uint64_t after_steps = 0;
};
// Ascending by path, as planning decides them.
using AdoptedFiles = SharedPrefixList<AdoptedFile>;

// The AdoptRemote step the file at `path` stands for.
SyncAction adopted_step(const std::filesystem::path& root, std::string_view path, const AdoptedFile& file);

// `plan_pass`, with the files found the same on both sides on a folder's
// first pass put into `adopted` rather than into the plan's steps.
[[nodiscard]] Result<SyncPlan> plan_pass(Engine& engine, TreeShape* shape, AdoptedFiles* adopted);

}  // namespace dravik
