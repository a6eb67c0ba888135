#include "dravik/engine/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "dravik/engine/trash.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "engine/placing.hpp"

namespace dravik {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyRunning = "dravik sync is already running for this folder.";

// The marker's identity: the text of the regular file `name` in the open
// folder without white space around it; none when it cannot be read as text
// (a link, a pipe or a folder there is not read at all, nor a file of more
// than 64 KiB).
std::optional<std::string> read_identity_at(int dir_fd, const std::string& name) {
    auto text = read_whole_file_at(dir_fd, name, 65536);
    if (!text || !utf8_valid(*text)) return std::nullopt;
    return std::string(trim_ascii(*text));
}

Result<void> make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(SyncError::from_io(ec));
    return {};
}

// Creates or replaces the regular file `name` in the open folder with exactly
// these bytes; a link, a pipe or anything else in its place is refused rather
// than written through or waited on.
Result<void> write_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
    auto file = open_file_beneath(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return fail(file.error());
    if (auto written = write_all(file->get(), bytes); !written) return written;
    if (file->close() != 0) return fail(SyncError::from_errno(errno));
    return {};
}

// A folder that answers to "caseprobe" after "CaseProbe" was made ignores
// letter case; so does every folder when DRAVIK_SYNC_FOLD is set at all.
Result<bool> probe_case(const fs::path& root) {
    // Downloads land in the temporary area: a link there would lead them out of the folder.
    auto area = open_temp_area(root);
    if (!area) {
        const auto& io = area.error().io;
        if (io == std::errc::too_many_symbolic_link_levels || io == std::errc::not_a_directory)
            return fail(SyncError::message("The temporary area " + (root / kTempArea).string() +
                                           " is not a folder of its own. Remove it, and dravik makes a new one."));
        return fail(area.error());
    }
    // Whatever is at the probe's name is ours to replace: the area is the engine's own.
    ::unlinkat(area->get(), "CaseProbe", 0);
    auto probe = create_file_at(area->get(), "CaseProbe", O_WRONLY);
    if (!probe) return fail(probe.error());
    struct stat st{};
    const bool folds = ::fstatat(area->get(), "caseprobe", &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                       std::getenv("DRAVIK_SYNC_FOLD") != nullptr;
    ::unlinkat(area->get(), "CaseProbe", 0);  // a probe left behind does no harm
    return folds;
}

// The first check of a state database: a marker already in the folder keeps
// its identity (the state folder may have been deleted); otherwise a new one.
Result<std::string> adopt_or_make_identity(const fs::path& root, RandomSource& random) {
    if (auto made = make_folders(root); !made) return fail(made.error());
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail(SyncError::from_errno(errno));
    const std::string marker(kFolderMarker);
    if (auto identity = read_identity_at(top.get(), marker); identity && !identity->empty())
        return std::move(*identity);
    auto identity = random_hex(random, 16);
    if (!identity) return fail(SyncError::message("the system gave no random numbers"));
    if (auto written = write_file_at(top.get(), marker, *identity); !written) return fail(written.error());
    return std::move(*identity);
}

// Renames the closed database file and its journal aside; the shared-memory
// index is only a cache of the journal and goes.
Result<void> set_aside_damaged_db(const fs::path& state_dir, Clock& clock) {
    const fs::path file = state_dir / "state.db";
    const std::string stem = "state.db.damaged-" + date_folder_name(local_date(clock));
    constexpr int kTries = 1000;
    for (int n = 1; n <= kTries; ++n) {
        const fs::path aside = state_dir / (n == 1 ? stem : stem + "-" + std::to_string(n));
        const fs::path aside_wal = aside.string() + "-wal";
        struct stat st{};
        if (::lstat(aside_wal.c_str(), &st) == 0) continue;
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            if (errno == ENOENT) return {};  // nothing left to set aside
            return fail(SyncError::from_errno(errno));
        }
        const fs::path wal = file.string() + "-wal";
        if (::renameat2(AT_FDCWD, wal.c_str(), AT_FDCWD, aside_wal.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
            return fail(SyncError::from_errno(errno));
        const fs::path shm = file.string() + "-shm";
        if (::unlink(shm.c_str()) != 0 && errno != ENOENT) return fail(SyncError::from_errno(errno));
        return {};
    }
    return fail(SyncError::message("No free name beside " + file.string() + " to set the damaged database aside."));
}

}  // namespace

// ---- FolderLock ---------------------------------------------------------------

Result<FolderLock> FolderLock::take(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(SyncError::from_errno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(SyncError::message(kAlreadyRunning));
    }
    return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- Engine -------------------------------------------------------------------

Result<Engine> open_engine(const Config& config, Clock& clock) {
    auto db = open_state_db(config.state_dir);
    const bool damaged = !db && is_damage(db.error());
    if (!db && !damaged) return fail(std::move(db.error()));
    auto lock = FolderLock::take(config.state_dir / kLockFile);
    if (!lock) return fail(std::move(lock.error()));
    if (damaged) {
        // Only the holder of the lock may take the file away.
        if (auto aside = set_aside_damaged_db(config.state_dir, clock); !aside) return fail(std::move(aside.error()));
        db = open_state_db(config.state_dir);
        if (!db) return fail(std::move(db.error()));
    }
    auto api = make_api_client(config, clock);
    if (!api) return fail(std::move(api.error()));  // the lock closes with `lock`
    return Engine{
        .config = config,
        .api = std::move(*api),
        .db = std::move(*db),
        .lock = std::move(*lock),
        .case_insensitive = false,
        .refresh_folders = true,
        .computer_registered = false,
        .again_before = {},
        .refused_moves = {},
        .refused = {},
        .history_rebuilt = damaged,
        .clock = &clock,
    };
}

Result<void> rebuild_state_db(Engine& engine) {
    engine.db.close();
    if (auto aside = set_aside_damaged_db(engine.config.state_dir, *engine.clock); !aside) return aside;
    auto fresh = open_state_db(engine.config.state_dir);
    if (!fresh) return fail(std::move(fresh.error()));
    engine.db = std::move(*fresh);
    // Whatever was remembered beside the old history goes with it.
    engine.history_rebuilt = true;
    engine.refresh_folders = true;
    engine.again_before.clear();
    engine.refused_moves.clear();
    return {};
}

std::string folder_identity_message(const fs::path& root) {
    return "The dravik folder (" + root.string() +
           ") is missing, or is not the folder this app set up. Nothing was changed.";
}

Result<void> check_folder_identity(Engine& engine, RandomSource& random) {
    const fs::path& root = engine.config.root;
    auto stored = get_folder_identity(engine.db);
    if (!stored) return fail(std::move(stored.error()));

    if (!*stored) {
        auto identity = adopt_or_make_identity(root, random);
        if (!identity) return fail(std::move(identity.error()));
        if (auto kept = set_folder_identity(engine.db, *identity); !kept) return kept;
    } else {
        // Nothing may be created before this test: a missing folder (an unplugged
        // disk) must not be mistaken for an empty one.
        UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto identity = top ? read_identity_at(top.get(), std::string(kFolderMarker)) : std::nullopt;
        if (!identity || *identity != **stored) return fail(SyncError::message(folder_identity_message(root)));
    }

    auto folds = probe_case(root);
    if (!folds) return fail(std::move(folds.error()));
    engine.case_insensitive = *folds;
    return {};
}

void reload_config(Engine& engine) {
    Config& held = engine.config;
    const fs::path& from = held.state_base.empty() ? held.state_dir : held.state_base;
    auto loaded = load_config(from);
    if (!loaded) return;
    Config fresh = std::move(*loaded);

    engine.api.up_throttle->set_rate(fresh.up_kbps * 1024);
    engine.api.down_throttle->set_rate(fresh.down_kbps * 1024);

    // Fixed for the engine's life: the folder, whom and what it signs in as,
    // its language and trash, its state folders and what passes found.
    fresh.root = held.root;
    fresh.server = held.server;
    fresh.account = held.account;
    fresh.device = held.device;
    fresh.lang = held.lang;
    fresh.system_trash = held.system_trash;
    fresh.state_dir = held.state_dir;
    fresh.state_base = held.state_base;
    fresh.computers = held.computers;
    fresh.pair = held.pair;
    if (held.pair) {
        // A pair's copy keeps the lists and the mode it was opened with.
        fresh.skip = held.skip;
        fresh.keep = held.keep;
        fresh.on_demand = held.on_demand;
        // Only the same pair (same id, local folder and place) may change its
        // mode here; a pair whose places changed is replaced by the runner.
        for (const Pair& pair : fresh.folders) {
            if (pair.id == held.pair->id && same_path(pair.local, held.pair->local) && pair.there == held.pair->there) {
                fresh.pair = pair;
                break;
            }
        }
    }
    held = std::move(fresh);
}

}  // namespace dravik
