#include "dravik/engine/placing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include "base/planted.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "dravik/service/service.hpp"
#include "engine/placing_parts.hpp"

namespace dravik {
namespace {

constexpr std::size_t kCopyNameBytes = 250;

// The not-found error of a file that was put in place and is gone at once:
// it compares equal to the system's not-found kind, but reads as what happened.
class FetchedFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "fetched file"; }
    std::string message(int) const override { return notice_text(Notice::FetchedFileGone); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::error_condition(code, std::generic_category());
    }
};

SyncError fetched_file_gone() {
    static const FetchedFileCategory category;
    return SyncError::from_io(std::error_code(ENOENT, category));
}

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

Result<void> set_part_time(const ParentAt& part, double mtime) {
    auto file = open_file_at(part.dir.get(), part.name, O_WRONLY);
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
// a note beside the part file says where it was going, and the next pass
// puts the swapped-out file back before anything else looks at the folder.

constexpr std::string_view kSwapNote = ".swap";

Result<void> note_swap(const ParentAt& part, const std::string& target) {
    struct stat st{};
    if (::fstatat(part.dir.get(), part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(SyncError::from_errno(errno));
    const std::string text = target + "\n" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) + "\n";
    const std::string name = part.name + std::string(kSwapNote);
    // A note left by an earlier swap that a kill cut short has been dealt
    // with before this pass began; anything at the name now is stale.
    ::unlinkat(part.dir.get(), name.c_str(), 0);
    auto note = create_file_at(part.dir.get(), name, O_WRONLY, 0600);
    if (!note) return fail(note.error());
    if (auto written = write_all(note->get(), text); !written) return fail(written.error());
    return {};
}

void forget_swap(const ParentAt& part) { ::unlinkat(part.dir.get(), (part.name + std::string(kSwapNote)).c_str(), 0); }

// What a swap note says: where the fetched file went, and that file as it was.
struct SwapNote {
    std::string target;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;

    bool is(const struct stat& st) const {
        return static_cast<std::uint64_t>(st.st_ino) == ino && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_size) == size &&
               mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == mtime;
    }
};

std::optional<SwapNote> read_swap_note(int area, const std::string& name) {
    // A note holds one path and three numbers: far less than this.
    const auto content = read_whole_file_at(area, name, 4096);
    if (!content || content->empty()) return std::nullopt;
    const std::string_view text(*content);
    const auto first = text.find('\n');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    SwapNote note{std::string(text.substr(0, first))};
    const std::string numbers(text.substr(first + 1));
    if (std::sscanf(numbers.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64, &note.ino, &note.size, &note.mtime) != 3)
        return std::nullopt;
    return note;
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

Result<void> writable_target(const std::filesystem::path& root, std::string_view path) {
    if (!valid_rel_path(path)) return fail(SyncError::from_errno(EINVAL));
    auto parent = open_parent_inside(root, path, false);
    if (!parent && parent.error().io != std::errc::no_such_file_or_directory) return fail(parent.error());
    return {};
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

Result<bool> fetch_into_part(const ApiClient& client, std::string_view id, const PartFile& part, std::string_view sha,
                             std::uint64_t size, UniqueFd* unflushed) {
    struct stat st{};
    const bool went_on =
        !part.fresh && ::fstatat(part.folder, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    auto downloaded = download_file(client, id, part, sha, size, unflushed);
    if (downloaded && !*downloaded && went_on) return download_file(client, id, part, sha, size, unflushed);
    return downloaded;
}

PassContext pass_context(Engine& engine, SystemTrash& trash) {
    return PassContext{engine.config, engine.api,    engine.db, engine.case_insensitive, engine.refresh_folders,
                       trash,         *engine.clock, false,     &engine.refused_moves};
}

std::string part_name(std::string_view sha) { return std::string(sha) + ".part"; }

Result<UniqueFd> open_temp_area(const std::filesystem::path& root) {
    return open_folder_inside(root, std::string(kTempArea), true);
}

Result<bool> fetch_file(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                        std::string_view service_path) {
    auto row = remote_by_path(pass.db, service_path.empty() ? path : service_path);
    if (!row) return fail(row.error());
    if (!*row) return false;
    const auto sha = usable_sha(**row);
    if (!sha) return false;
    if (auto writable = writable_target(pass.config.root, path); !writable) {
        if (in_the_way_since_planning(writable.error())) return false;
        return fail(writable.error());
    }
    if (!local_unchanged(pass.config.root, path, snapshot)) return false;
    auto area = open_temp_area(pass.config.root);
    if (!area) return fail(area.error());
    const PartFile part{area->get(), part_name(*sha)};
    auto downloaded = fetch_into_part(pass.api, (*row)->id, part, *sha, (*row)->size);
    if (!downloaded) return fail(downloaded.error());
    if (!*downloaded) return false;
    return finish_download(pass, path, snapshot, **row, *sha, part);
}

Result<bool> send_file(PassContext& pass, std::string_view path, const LocalEntry& snapshot, std::string_view sha,
                       std::string_view base, std::string_view service_path) {
    auto outcome = upload_snapshot(pass, service_path.empty() ? path : service_path, snapshot, sha, base);
    if (!outcome) return fail(outcome.error());
    return finish_upload(pass, path, snapshot.size, snapshot.mtime, sha, *outcome, service_path);
}

Result<void> settle_placed(StateDb& db, PlacedGroup& group) {
    group.flushes.flush_all();
    std::vector<BaseRow> rows = std::move(group.rows);
    group.rows.clear();
    if (rows.empty()) return {};
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const BaseRow& row : rows) {
        if (auto written = base_upsert(db, row); !written) return written;
    }
    return transaction->commit();
}

Result<bool> finish_download(PassContext& pass, std::string_view path, const std::optional<LocalEntry>& snapshot,
                             const RemoteRow& row, std::string_view sha, const PartFile& part, PlacedGroup* group,
                             bool timed) {
    const auto& root = pass.config.root;
    std::optional<std::string> target;
    if (snapshot) {
        target = relative_inside(root, snapshot->abs_path);
        if (!target) return false;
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
    if (!timed) {
        if (auto set = set_part_time(part_at, row.mtime); !set) return fail(set.error());
    }
    auto target_at = open_parent_inside(root, *target, true);
    if (!target_at) {
        if (in_the_way_since_planning(target_at.error())) return false;  // the part file stays for later
        return fail(target_at.error());
    }
    if (snapshot) {
        const auto there = regular_file_at(*target_at);
        if (!there || there->size != snapshot->size || there->mtime != snapshot->mtime) return false;
    } else if (entry_type_at(*target_at) != EntryType::None) {
        return false;
    }

    FolderFlushes* later = group ? &group->flushes : nullptr;
    if (snapshot) {
        if (auto noted = note_swap(part_at, *target); !noted) return fail(noted.error());
    }
    auto placed = snapshot ? replace_checked_at(part_at, *target_at, SizeMtime{snapshot->size, snapshot->mtime}, later)
                           : rename_noreplace_at(part_at, *target_at, later);
    if (snapshot) forget_swap(part_at);
    if (!placed) return fail(placed.error());
    if (!*placed) return false;
    if (DRAVIK_PLANTED("part file kept after placing")) {
        std::error_code ignored;
        std::filesystem::copy_file(root / *target, root / kTempArea / part.name, ignored);
    }

    const auto now = regular_file_at(*target_at);
    if (!now) return fail(fetched_file_gone());
    BaseRow agreed{std::string(path), row.id, std::string(sha), static_cast<std::int64_t>(now->size), now->mtime};
    if (group) {
        group->rows.push_back(std::move(agreed));
        return true;
    }
    if (auto written = base_upsert(pass.db, agreed); !written) return fail(written.error());
    return true;
}

Result<void> recover_interrupted_swaps(Engine& engine) {
    const auto& root = engine.config.root;
    auto area = open_folder_inside(root, std::string(kTempArea), false);
    if (!area) return {};  // no temporary area: nothing was ever swapped
    auto names = names_in_folder(area->get());
    if (!names) return fail(names.error());
    std::vector<std::string> notes;
    for (auto& name : *names)
        if (name.size() > kSwapNote.size() && name.ends_with(kSwapNote)) notes.push_back(std::move(name));
    for (const auto& note : notes) {
        const std::string part = note.substr(0, note.size() - kSwapNote.size());
        const auto noted = read_swap_note(area->get(), note);
        struct stat part_st{};
        const bool part_there = ::fstatat(area->get(), part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) == 0;
        if (noted && part_there && static_cast<std::uint64_t>(part_st.st_ino) != noted->ino) {
            // The part file's name holds the file swapped out of the target.
            const std::string& target = noted->target;
            auto at = open_parent_inside(root, target, false);
            struct stat there{};
            const bool ours_in_place =
                at && ::fstatat(at->dir.get(), at->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && noted->is(there);
            if (ours_in_place) {
                // Back where it was; the fetched file goes back to being a part file.
                if (::renameat2(area->get(), part.c_str(), at->dir.get(), at->name.c_str(), RENAME_EXCHANGE) != 0)
                    return fail(SyncError::from_errno(errno));
                flush_folder(at->dir.get());
                flush_folder(area->get());
            } else if (auto kept = keep_swapped_out(engine, area->get(), part, target); !kept) {
                return kept;
            }
        }
        ::unlinkat(area->get(), note.c_str(), 0);
    }
    return {};
}

Result<bool> finish_upload(PassContext& pass, std::string_view path, std::uint64_t size, std::int64_t lmtime,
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
        return true;
    }
    if (const auto* changed = std::get_if<CloudChanged>(&outcome)) {
        auto written =
            changed->current ? remote_upsert(pass.db, *changed->current) : remote_delete_path(pass.db, there);
        if (!written) return fail(written.error());
    }
    return false;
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

bool local_unchanged(const std::filesystem::path& root, std::string_view path,
                     const std::optional<LocalEntry>& snapshot) {
    if (snapshot) return file_matches_snapshot(root, *snapshot);
    return entry_type_inside(root, path) == EntryType::None;
}

bool file_matches_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot) {
    return snapshot_still_there(root, snapshot);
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
