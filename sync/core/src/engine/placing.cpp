#include "engine/placing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <variant>

#include "base/planted.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "dravik/service/service.hpp"

namespace dravik {
namespace {

constexpr std::size_t kCopyNameBytes = 250;

// The not-found error of a file that was put in place and is gone at once:
// it compares equal to the system's not-found kind, but reads as what happened.
SyncError fetched_file_gone() { return io_error_with_notice(ENOENT, Notice::FetchedFileGone); }

// The service's time as a file time: not a positive finite number counts as
// 0; a time too far ahead for nanoseconds in 64 bits (the year 2262) is held
// at the last whole second that fits, so the recorded time stays exact.
struct timespec file_time_of(double seconds) {
    constexpr double kLatest = 9223372035.0;
    if (!std::isfinite(seconds) || seconds <= 0) return {0, 0};
    if (seconds > kLatest) seconds = kLatest;
    double whole = std::floor(seconds);
    long nanos = std::lround((seconds - whole) * 1e9);
    if (nanos >= 1'000'000'000L) {
        whole += 1;
        nanos -= 1'000'000'000L;
    }
    return {static_cast<time_t>(whole), nanos};
}

Result<void> set_part_time(int folder, const std::string& name, double mtime) {
    auto file = open_file_at(folder, name, O_WRONLY);
    if (!file) return fail(file.error());
    return set_file_time(file->get(), mtime);
}

std::optional<std::string> base_of(std::string_view base) {
    if (base.empty()) return std::nullopt;
    return std::string(base);
}

// ---- A swap that a kill may interrupt -----------------------------------------------
//
// Putting a fetched file in the place of a local one swaps the two in one step
// and only then checks the file swapped out before letting it go (or swapping
// it back). A process killed in between would leave the swapped-out file (the
// agreed version, or an edit made that very moment) under the part file's
// name, where a later download takes it for a broken part and removes it. So
// a row of the state database says where the part file was going, and the
// next pass puts the swapped-out file back before anything else looks at the
// folder. The row lives with the program's own records, never in the folder,
// where anyone who may write there could leave one.

Result<SwapRow> swap_row(int area, const std::string& part, const std::string& target) {
    struct stat st{};
    if (::fstatat(area, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(SyncError::from_errno(errno));
    return SwapRow{part, target, static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                   mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

Result<void> note_swap(StateDb& db, const ParentAt& part, const std::string& target) {
    auto row = swap_row(part.dir.get(), part.name, target);
    if (!row) return fail(std::move(row.error()));
    return swap_add(db, *row);
}

// The entry is the fetched file the row describes, as it was when noted.
bool is_noted(const SwapRow& row, const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_ino) == row.ino &&
           static_cast<std::int64_t>(st.st_size) == row.size &&
           mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == row.mtime;
}

// Keeps the swapped-out file beside the target as a second copy (at the
// target itself when nothing is there): the first free name of the copy names.
Result<void> keep_swapped_out(Engine& engine, int area, const std::string& part, const std::string& target) {
    auto at = open_parent_inside(engine.config.root, target, true);
    if (!at) return fail(at.error());
    const LocalDate today = local_date(*engine.clock);
    for (int n = 0; n <= 999; ++n) {
        std::string name = at->name;
        if (n > 0) {
            name = conflict_copy_name(nfc(target), engine.config.device, engine.config.lang, today.month, today.day, n);
            name = std::string(last_component(name));
        }
        if (::renameat2(area, part.c_str(), at->dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
            flush_folder(at->dir.get());
            flush_folder(area);
            return {};
        }
        if (errno != EEXIST) return fail(SyncError::from_errno(errno));
    }
    return fail(SyncError::message("No free name beside " + target + " for the second copy."));
}

// What others put in the temporary area while they could write there: none
// of it is the program's to use (a part file of theirs placed in the folder
// would stay theirs to rewrite).
void drop_entries_of_others(int area) {
    auto names = names_in_folder(area);
    if (!names) return;
    for (const auto& name : *names) {
        struct stat st{};
        if (::fstatat(area, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
            ::unlinkat(area, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
}

std::string copy_label(std::string_view device, std::string_view lang, int month, int day) {
    static constexpr std::array<const char*, 12> en = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr std::array<const char*, 12> es = {"ene", "feb", "mar", "abr", "may", "jun",
                                                       "jul", "ago", "sep", "oct", "nov", "dic"};
    const std::size_t m = static_cast<std::size_t>(month >= 1 && month <= 12 ? month - 1 : 0);
    const std::string name(trim_ascii(replace_unsafe_chars(device)));
    const std::string d = std::to_string(day);
    if (lang == "ko") return name + "에서, " + std::to_string(month) + "월 " + d + "일";
    if (lang == "es") return "de " + name + ", " + d + " " + es[m];
    return "from " + name + ", " + en[m] + " " + d;
}

}  // namespace

Result<void> set_file_time(int fd, double mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, file_time_of(mtime)};
    if (::futimens(fd, times) != 0) return fail(SyncError::from_errno(errno));
    return {};
}

bool in_the_way_since_planning(const SyncError& error) {
    return error.is(ErrorKind::Io) &&
           (error.io == std::errc::not_a_directory || error.io == std::errc::too_many_symbolic_link_levels);
}

Result<bool> target_as_planned(const std::filesystem::path& root, std::string_view path,
                               const std::optional<LocalEntry>& snapshot) {
    if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
    // The target's folder is reached once, for both questions.
    auto parent = open_parent_inside(root, path, false);
    if (!parent) {
        if (in_the_way_since_planning(parent.error())) return false;
        if (parent.error().io != std::errc::no_such_file_or_directory) return fail(parent.error());
        // A folder on the way is missing (it is made when the file is put in
        // place): nothing is at the path.
        if (!snapshot) return true;
    }
    if (snapshot) return file_matches_snapshot(root, *snapshot);
    return entry_type_at(*parent) == EntryType::None;
}

std::optional<std::string> usable_sha(const RemoteRow& row) {
    if (row.sha && is_sha256_hex(*row.sha)) return row.sha;
    return std::nullopt;
}

Result<UploadOutcome> upload_snapshot(const PassContext& pass, std::string_view path, const LocalEntry& snapshot,
                                      std::string_view sha, std::string_view base) {
    auto file = open_snapshot(pass.config.root, snapshot);
    if (!file) return fail(file.error());
    if (!*file) return UploadOutcome{LocalChanged{}};
    return upload_file(pass.api, path, (*file)->get(), static_cast<double>(snapshot.mtime) / 1e9, snapshot.size, sha,
                       base_of(base));
}

Result<Downloaded> fetch_into_part(const ApiClient& client, std::string_view id, const PartFile& part,
                                   std::string_view sha, std::uint64_t size, UniqueFd* unflushed) {
    struct stat st{};
    const bool went_on =
        !part.fresh && ::fstatat(part.folder, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    auto downloaded = download_file(client, id, part, sha, size, unflushed);
    if (downloaded && *downloaded == Downloaded::NotAsListed && went_on)
        return download_file(client, id, part, sha, size, unflushed);
    return downloaded;
}

PassContext pass_context(Engine& engine, SystemTrash& trash) {
    return PassContext{engine.config, engine.api,    engine.db, engine.case_insensitive, engine.refresh_folders,
                       trash,         *engine.clock, false,     &engine.refused_moves};
}

std::string part_name(std::string_view sha) { return std::string(sha) + ".part"; }

std::vector<std::string> part_names_in(int area) {
    constexpr std::string_view suffix = ".part";
    std::vector<std::string> parts;
    auto names = names_in_folder(area);
    if (!names) return parts;
    for (auto& name : *names)
        if (name.size() == 64 + suffix.size() && name.ends_with(suffix)) parts.push_back(std::move(name));
    return parts;
}

void let_go_of_parts(int area) {
    for (const auto& name : part_names_in(area)) ::unlinkat(area, name.c_str(), 0);
}

Result<UniqueFd> open_temp_area(const std::filesystem::path& root, bool create) {
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail(SyncError::from_errno(errno));
    auto area = open_folder_beneath(top.get(), std::string(kTempArea), create, 0700);
    if (!area) return area;
    struct stat st{};
    if (::fstat(area->get(), &st) != 0) return fail(SyncError::from_errno(errno));
    if (st.st_uid != ::geteuid())
        return fail(SyncError::message("The temporary area " + (root / kTempArea).string() +
                                       " belongs to another user. Remove it, and dravik makes a new one."));
    if ((st.st_mode & 0077) != 0) {
        if (::fchmod(area->get(), 0700) != 0) return fail(SyncError::from_errno(errno));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) drop_entries_of_others(area->get());
    }
    return area;
}

Result<Placed> fetch_file(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                          std::string_view service_path) {
    auto row = remote_by_path(pass.db, service_path.empty() ? path : service_path);
    if (!row) return fail(row.error());
    if (!*row) return Placed::ChangedSincePlanning;
    const auto sha = usable_sha(**row);
    if (!sha) return Placed::ChangedSincePlanning;
    auto as_planned = target_as_planned(pass.config.root, path, snapshot);
    if (!as_planned) return fail(as_planned.error());
    if (!*as_planned) return Placed::ChangedSincePlanning;
    auto area = open_temp_area(pass.config.root);
    if (!area) return fail(area.error());
    const PartFile part{area->get(), part_name(*sha)};
    auto downloaded = fetch_into_part(pass.api, (*row)->id, part, *sha, (*row)->size);
    if (!downloaded) {
        if (is_out_of_room(downloaded.error())) let_go_of_parts(area->get());
        return fail(downloaded.error());
    }
    if (*downloaded == Downloaded::NotAsListed) return Placed::ChangedSincePlanning;
    return finish_download(pass, path, snapshot, **row, *sha, part);
}

Result<Sent> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot, std::string_view sha,
                       std::string_view base, std::string_view service_path) {
    auto outcome = upload_snapshot(pass, service_path.empty() ? path : service_path, snapshot, sha, base);
    if (!outcome) return fail(outcome.error());
    return finish_upload(pass, path, snapshot.size, snapshot.mtime, sha, *outcome, service_path);
}

Result<void> note_swaps(PassContext& pass, PlacedGroup& group, std::span<const PartToSwap> parts) {
    std::vector<SwapRow> rows;
    rows.reserve(parts.size());
    for (const PartToSwap& one : parts) {
        auto target = relative_inside(pass.config.root, one.snapshot->abs_path);
        if (!target) continue;
        if (!one.timed && !set_part_time(one.part->folder, one.part->name, one.mtime)) continue;
        // A part that cannot be timed or looked at is left to `finish_download`,
        // which meets the same trouble and says so for that file alone.
        auto row = swap_row(one.part->folder, one.part->name, *target);
        if (row) rows.push_back(std::move(*row));
    }
    if (rows.empty()) return {};
    group.flushes.add(parts.front().part->folder);
    if (auto noted = swap_add(pass.db, rows); !noted) return noted;
    for (SwapRow& row : rows) group.swaps.push_back(std::move(row.part));
    return {};
}

Result<void> settle_placed(StateDb& db, PlacedGroup& group) {
    group.flushes.flush_all();
    std::vector<BaseRow> rows = std::move(group.rows);
    auto moves = std::move(group.moves);
    auto swaps = std::move(group.swaps);
    auto folders = std::move(group.folders);
    group.rows.clear();
    group.moves.clear();
    group.swaps.clear();
    group.folders.clear();
    if (rows.empty() && moves.empty() && swaps.empty() && folders.empty()) return {};
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const PlacedGroup::FolderMoved& folder : folders) {
        auto whole = base_move_folder(db, folder.from, folder.to, static_cast<std::int64_t>(folder.files.size()));
        if (!whole) return fail(std::move(whole.error()));
        if (*whole) continue;
        for (const auto& [from, to] : folder.files) {
            if (auto moved = base_move(db, from, to); !moved) return moved;
        }
    }
    for (const auto& [from, to] : moves) {
        if (auto moved = base_move(db, from, to); !moved) return moved;
    }
    for (const BaseRow& row : rows) {
        if (auto written = base_upsert(db, row); !written) return written;
    }
    for (const std::string& part : swaps) {
        if (auto forgotten = swap_delete(db, part); !forgotten) return forgotten;
    }
    return transaction->commit();
}

Result<Placed> finish_download(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                               const RemoteRow& row, std::string_view sha, const PartFile& part, PlacedGroup* group,
                               bool timed) {
    const auto& root = pass.config.root;
    std::optional<std::string> target;
    if (snapshot) {
        target = relative_inside(root, snapshot->abs_path);
        if (!target) return Placed::ChangedSincePlanning;
    } else {
        if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
        target = std::string(path);
    }
    // Each side's folder is reached once (the part's is the temporary area
    // the download used; the target's is made when missing) and every step
    // after works from the two open folders.
    const int area = ::fcntl(part.folder, F_DUPFD_CLOEXEC, 0);
    if (area < 0) return fail(SyncError::from_errno(errno));
    const ParentAt part_at{UniqueFd(area), part.name};
    // In a group the swap was noted with the others (`note_swaps`, which gave
    // the part its time first), and its row goes when the group is settled.
    const bool noted_in_group =
        snapshot && group && std::find(group->swaps.begin(), group->swaps.end(), part.name) != group->swaps.end();
    if (!timed && !noted_in_group) {
        if (auto set = set_part_time(part_at.dir.get(), part_at.name, row.mtime); !set) return fail(set.error());
    }
    auto target_at = open_parent_inside(root, *target, true);
    if (!target_at) {
        if (in_the_way_since_planning(target_at.error()))
            return Placed::ChangedSincePlanning;  // the part file stays for later
        return fail(target_at.error());
    }
    if (snapshot) {
        const auto there = regular_file_at(*target_at);
        if (!there || there->size != snapshot->size || there->mtime != snapshot->mtime)
            return Placed::ChangedSincePlanning;
    } else if (entry_type_at(*target_at) != EntryType::None) {
        return Placed::ChangedSincePlanning;
    }

    FolderFlushes* later = group ? &group->flushes : nullptr;
    if (snapshot && !noted_in_group) {
        if (auto noted = note_swap(pass.db, part_at, *target); !noted) return fail(noted.error());
    }
    // Either way a target no longer as planned is left as it was: not placed.
    const auto placed_if = [](const auto& outcome, auto done) -> Result<Placed> {
        if (!outcome) return fail(outcome.error());
        return *outcome == done ? Placed::Done : Placed::ChangedSincePlanning;
    };
    auto placed =
        snapshot ? placed_if(replace_checked_at(part_at, *target_at, SizeMtime{snapshot->size, snapshot->mtime}, later),
                             Replaced::Done)
                 : placed_if(rename_noreplace_at(part_at, *target_at, later), Renamed::Done);
    if (snapshot && !noted_in_group) {
        // The swap is over either way (the file swapped out let go or back in its place).
        // Its row goes only once that is on the disk: a power cut must not bring the
        // swapped-out file back under the part's name with nothing left to say so.
        flush_folder(part_at.dir.get());
        if (auto forgotten = swap_delete(pass.db, part_at.name); !forgotten && placed) return fail(forgotten.error());
    }
    if (!placed) return fail(placed.error());
    if (*placed == Placed::ChangedSincePlanning) return *placed;
    if (DRAVIK_PLANTED("part file kept after placing")) {
        std::error_code ignored;
        std::filesystem::copy_file(root / *target, root / kTempArea / part.name, ignored);
    }

    const auto now = regular_file_at(*target_at);
    if (!now) return fail(fetched_file_gone());
    BaseRow agreed{std::string(path), row.id, std::string(sha), static_cast<std::int64_t>(now->size), now->mtime};
    if (group) {
        group->rows.push_back(std::move(agreed));
        return Placed::Done;
    }
    if (auto written = base_upsert(pass.db, agreed); !written) return fail(written.error());
    return Placed::Done;
}

Result<void> recover_interrupted_swaps(Engine& engine) {
    auto rows = swaps_all(engine.db);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return {};
    const auto& root = engine.config.root;
    auto area = open_temp_area(root, false);
    if (!area && area.error().io != std::errc::no_such_file_or_directory) return fail(area.error());
    for (const SwapRow& row : *rows) {
        // Without the temporary area there is no part file, and so nothing swapped out.
        struct stat part_st{};
        const bool part_there = area && ::fstatat(area->get(), row.part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) == 0;
        if (part_there && static_cast<std::int64_t>(part_st.st_ino) != row.ino) {
            // The part file's name holds the file swapped out of the target.
            auto at = open_parent_inside(root, row.target, false);
            struct stat there{};
            const bool ours_in_place = at &&
                                       ::fstatat(at->dir.get(), at->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                                       is_noted(row, there);
            if (ours_in_place) {
                // Back where it was; the fetched file goes back to being a part file.
                if (::renameat2(area->get(), row.part.c_str(), at->dir.get(), at->name.c_str(), RENAME_EXCHANGE) != 0)
                    return fail(SyncError::from_errno(errno));
                flush_folder(at->dir.get());
                flush_folder(area->get());
                // Whatever came out of the target's place is kept unless it is
                // the fetched file itself (the target may have changed since it
                // was looked at).
                struct stat out{};
                if (::fstatat(area->get(), row.part.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && !is_noted(row, out)) {
                    if (auto kept = keep_swapped_out(engine, area->get(), row.part, row.target); !kept) return kept;
                }
            } else if (auto kept = keep_swapped_out(engine, area->get(), row.part, row.target); !kept) {
                return kept;
            }
        }
        if (auto forgotten = swap_delete(engine.db, row.part); !forgotten) return forgotten;
    }
    return {};
}

Result<Sent> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size, std::int64_t lmtime,
                           std::string_view sha, const UploadOutcome& outcome, std::string_view service_path) {
    const std::string_view there = service_path.empty() ? path : service_path;
    if (const auto* uploaded = std::get_if<Uploaded>(&outcome)) {
        auto based = base_upsert(pass.db, BaseRow{std::string(path), uploaded->id, std::string(sha),
                                                  static_cast<std::int64_t>(size), lmtime});
        if (!based) return fail(based.error());
        const double mtime = uploaded->mtime ? *uploaded->mtime : static_cast<double>(lmtime) / 1e9;
        auto mirrored = remote_upsert(pass.db, RemoteRow{uploaded->id, std::string(there),
                                                         static_cast<std::int64_t>(size), mtime, std::string(sha)});
        if (!mirrored) return fail(mirrored.error());
        return Sent::Done;
    }
    if (const auto* changed = std::get_if<CloudChanged>(&outcome)) {
        auto written =
            changed->current ? remote_upsert(pass.db, *changed->current) : remote_delete_path(pass.db, there);
        if (!written) return fail(written.error());
    }
    return Sent::ChangedSincePlanning;
}

std::optional<SyncError> classify_action_error(std::string_view path, const SyncError& error, SyncReport& report) {
    switch (error.kind) {
        case ErrorKind::Full:
            report.full = true;
            return std::nullopt;
        case ErrorKind::Server:
        case ErrorKind::Io:
            report.problems.emplace_back(std::string(path), error_text(error));
            return std::nullopt;
        default:
            return error;
    }
}

std::string conflict_copy_name(std::string_view path, std::string_view device, std::string_view lang, int month,
                               int day, int n) {
    const std::string_view folder = folder_part(path);
    const std::string_view name = last_component(path);
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;

    const std::string label = copy_label(device, lang, month, day);
    std::string suffix = " (" + label + (n > 1 ? " " + std::to_string(n) : std::string()) + ")";
    suffix += extension;

    std::size_t room = suffix.size() >= kCopyNameBytes ? 0 : kCopyNameBytes - suffix.size();
    std::size_t cut = std::min(room, stem.size());
    // Back to the start of a character, so that none is split.
    while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return std::string(folder) + std::string(stem.substr(0, cut)) + suffix;
}

}  // namespace dravik
