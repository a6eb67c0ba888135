// An `Engine` is one open synced folder: the dravik folder or one folder pair.
// It owns the folder's settings, its state database connection, an exclusive
// lock on the folder's state folder and its service client, and every pass of
// that folder runs through it.
//
// A pass has two halves: planning (`plan_pass`, planner.hpp), which changes no
// synced file, no row of `base` and nothing in the service, and carrying the
// plan out. Before planning, every pass re-reads the settings into the engine
// (`reload_config`) and makes sure the local folder is still the folder this
// state database belongs to (`check_folder_identity`).
//
// An engine is used by one thread at a time; its database connection serves one
// operation at a time.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"
#include "dravik/service/client.hpp"

namespace dravik {

// The marker holding the folder's identity, at the root of the synced folder.
inline constexpr std::string_view kFolderMarker = ".dravik";
// The folder's temporary area (downloads in progress, the case probe).
inline constexpr std::string_view kTempArea = ".dravik-tmp";
// The file in the state folder that carries the engine's exclusive lock.
inline constexpr std::string_view kLockFile = "lock";

// An open file holding an exclusive, non-blocking whole-file lock (flock).
// The lock belongs to the open file, so a second lock on the same file fails
// even inside the same process. Closing the file releases it.
class FolderLock {
public:
    // Opens (creating when missing, never truncating) and locks the file.
    // Io when it cannot be opened; Message "dravik sync is already running for
    // this folder." when the lock is not granted for any reason.
    [[nodiscard]] static Result<FolderLock> take(const std::filesystem::path& file);

    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool held() const { return fd_ >= 0; }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Files of the service that the mirror refused, by id: their paths break the
// name rules, so no row may hold them. Each pass tells the person about them
// with the path as shown (cut short) and the reason.
using RefusedEntries = std::map<std::string, std::pair<std::string, std::string>>;

struct Engine {
    // The settings of this folder. For the dravik folder the loaded settings;
    // for a pair, `config_for_pair` of them (`pair` present). `root` is the
    // synced folder, `state_dir` its state folder. Refreshed in part by
    // `reload_config`; `computers` is filled by the dravik folder's passes.
    Config config;
    // The folder's service client; its two throttles may be replaced by the
    // runner's shared ones right after opening.
    ApiClient api;
    StateDb db;
    FolderLock lock;
    // Set by every identity check from the case probe (or DRAVIK_SYNC_FOLD).
    bool case_insensitive = false;
    // The folder upkeep should read the service's folder list again.
    bool refresh_folders = true;
    // For a pair: the computer's folder in the service is registered, or needs
    // no registration.
    bool computer_registered = false;
    // The paths the last pass left unsettled (sorted, once each): a pass that
    // only waits for the same paths again shows them instead of repeating.
    std::vector<std::string> again_before;
    // Moves made here that the service refused (old path, new path): while
    // both stay as they are, they are a removal there and a new file instead.
    std::set<std::pair<std::string, std::string>> refused_moves;
    // The service's files the mirror refused, as of the last refresh.
    RefusedEntries refused;
    // The state database was found damaged and made anew: the next pass's
    // report says so, once.
    bool history_rebuilt = false;
    // Wall time for "has this settled?" questions; the real clock outside tests.
    Clock* clock = &real_clock();

    bool is_pair() const { return config.pair.has_value(); }
    bool is_backup() const { return config.pair && config.pair->backup; }
};

// Opens the state database, takes the lock and builds the service client, in
// that order; nothing is written apart from the state folder, the database and
// the lock file being created when missing. A database file found damaged is
// set aside and made anew (`rebuild_state_db`), under the lock.
[[nodiscard]] Result<Engine> open_engine(const Config& config, Clock& clock = real_clock());

// The engine's state database turned out damaged (`is_damage`): its
// connection is closed, the file (with its journal) is set aside beside it
// as "state.db.damaged-<date>" ("-2", "-3", ... when that is taken), and a
// fresh database takes its place. The folder's history starts again: the
// next pass matches both sides by content. Sets `history_rebuilt`. When the
// fresh database cannot be opened, the engine's database stays closed and
// the next pass tries again.
[[nodiscard]] Result<void> rebuild_state_db(Engine& engine);

// The identity check that starts every pass. On the first check of a state
// database it adopts the folder's existing marker or writes a new one; later it
// refuses a folder whose marker is missing or different, before anything is
// changed. Then it probes whether the folder ignores letter case.
[[nodiscard]] Result<void> check_folder_identity(Engine& engine, RandomSource& random = system_random());

// The message of a failed identity check for this root.
std::string folder_identity_message(const std::filesystem::path& root);

// Re-reads the settings file into the engine; never fails (the engine keeps the
// settings it has when the file cannot be read).
void reload_config(Engine& engine);

}  // namespace dravik
