#include "dravik/engine/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "dravik/local/file_io.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/resolve.hpp"
#include "dravik/service/http.hpp"

namespace dravik {
namespace {

// ---- The freedesktop trash ------------------------------------------------------

// A trash's two folders, open: the trashed files and their records.
struct TrashFolders {
    UniqueFd files;
    UniqueFd info;
};

// The folder `name` inside the open folder, made owner-only when missing,
// never through a link; none unless it is a folder of this user's.
std::optional<UniqueFd> own_folder(int dir_fd, const std::string& name) {
    auto folder = open_folder_beneath(dir_fd, name, true, 0700);
    struct stat st{};
    if (!folder || ::fstat(folder->get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    return std::move(*folder);
}

std::optional<TrashFolders> trash_parts(int trash_fd) {
    auto files = own_folder(trash_fd, "files");
    auto info = own_folder(trash_fd, "info");
    if (!files || !info) return std::nullopt;
    return TrashFolders{std::move(*files), std::move(*info)};
}

// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash.
std::optional<TrashFolders> home_trash() {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') {
        data = xdg;
    } else if (home && home[0] != '\0') {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    const auto trash = data / "Trash";
    if (!make_private_folder(trash)) return std::nullopt;
    UniqueFd folder(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    return trash_parts(folder.get());
}

// The top of the file system that holds the file: the farthest folder above it
// on the same device.
std::optional<std::filesystem::path> top_of(const std::filesystem::path& original, dev_t device) {
    std::filesystem::path at = original.parent_path();
    struct stat st{};
    if (at.empty() || ::stat(at.c_str(), &st) != 0 || st.st_dev != device) return std::nullopt;
    while (at.has_parent_path() && at.parent_path() != at) {
        const auto up = at.parent_path();
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
        at = up;
    }
    return at;
}

// The trash at the top of another file system: the administrator's shared
// ".Trash" (a real folder with the sticky bit) with a folder of this user's
// in it, else ".Trash-<uid>".
std::optional<TrashFolders> top_trash(const std::filesystem::path& top) {
    UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_fd) return std::nullopt;
    const std::string uid = std::to_string(::geteuid());
    struct stat st{};
    if (::fstatat(top_fd.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_ISVTX)) {
        if (auto shared = open_folder_beneath(top_fd.get(), ".Trash")) {
            if (auto mine = own_folder(shared->get(), uid)) {
                if (auto parts = trash_parts(mine->get())) return parts;
            }
        }
    }
    auto own = own_folder(top_fd.get(), ".Trash-" + uid);
    if (!own) return std::nullopt;
    return trash_parts(own->get());
}

// The path as a trash record writes it: each name percent-encoded, "/" kept between them.
std::string escaped_path(std::string_view path) {
    std::string out;
    while (true) {
        const auto slash = path.find('/');
        out += percent_encode(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

std::string trash_record(std::string_view recorded_path) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char date[32] = "1970-01-01T00:00:00";
    if (::localtime_r(&now, &parts)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    return "[Trash Info]\nPath=" + escaped_path(recorded_path) + "\nDeletionDate=" + date + "\n";
}

// Records the file in "info" under a free name, then renames it into "files"
// under the same name; the record goes again when the rename fails.
bool move_into(const ParentAt& entry, const TrashFolders& trash, std::string_view recorded_path) {
    const std::string record = trash_record(recorded_path);
    for (unsigned n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? entry.name : entry.name + " (" + std::to_string(n) + ")";
        const std::string info_name = name + ".trashinfo";
        auto info = create_file_at(trash.info.get(), info_name, O_WRONLY, 0600);
        if (!info) {
            if (info.error().io == std::errc::file_exists) continue;
            return false;
        }
        const bool written = write_all(info->get(), record) && ::fsync(info->get()) == 0 && info->close() == 0;
        const int files = written ? ::fcntl(trash.files.get(), F_DUPFD_CLOEXEC, 0) : -1;
        auto moved = files >= 0 ? rename_noreplace_at(entry, ParentAt{UniqueFd(files), name})
                                : Result<Renamed>(fail(SyncError::from_errno(EIO)));
        if (moved && *moved == Renamed::Done) return true;
        ::unlinkat(trash.info.get(), info_name.c_str(), 0);
        if (!moved) return false;  // another file system, or no room: the local trash takes it
    }
    return false;
}

class FreedesktopTrash final : public SystemTrash {
public:
    bool move_to_trash(const ParentAt& entry, const std::filesystem::path& original) override {
        struct stat st{};
        if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return false;
        if (auto home = home_trash()) {
            struct stat files{};
            if (::fstat(home->files.get(), &files) == 0 && files.st_dev == st.st_dev)
                return move_into(entry, *home, original.native());
        }
        const auto top = top_of(original, st.st_dev);
        if (!top) return false;
        auto trash = top_trash(*top);
        if (!trash) return false;
        // Paths in a trash at the top of a file system are relative to that top.
        const auto below = relative_inside(*top, original.native());
        return move_into(entry, *trash, below ? std::string_view(*below) : std::string_view(original.native()));
    }
};

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string numbered(const std::string& name, unsigned n) {
    if (n == 1) return name;
    return name + " (" + std::to_string(n) + ")";
}

// Copies an open file into a new one in `dir`; EEXIST when the name is taken.
int copy_into(int source_fd, int dir, const std::string& name) {
    struct stat st{};
    if (::fstat(source_fd, &st) != 0) return errno;
    auto made = create_file_at(dir, name, O_WRONLY);
    if (!made) return made.error().io.value();
    UniqueFd target = std::move(*made);
    const int out = target.get();
    std::vector<char> buffer(1 << 20);
    int err = 0;
    while (true) {
        const ssize_t got = ::read(source_fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (got == 0) break;
        if (auto wrote = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !wrote) {
            err = wrote.error().io.value();
            break;
        }
    }
    if (!err && ::fsync(out) != 0) err = errno;
    if (err) {
        ::unlinkat(dir, name.c_str(), 0);
        return err;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    return 0;
}

// The folder of `trash_rel` inside the day's trash folder, made where
// missing. A folder name taken by a file there (a file of that name was
// trashed the same day) is numbered like a file's: "name (2)", and so on.
// Gives the open folder with the last name, and the folder's path.
Result<std::pair<ParentAt, std::filesystem::path>> open_trash_folder(const std::filesystem::path& day,
                                                                     std::string_view trash_rel) {
    const int top = ::open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return fail(SyncError::from_errno(errno));
    UniqueFd dir(top);
    std::filesystem::path where = day;
    std::string_view rest = trash_rel;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        if (!usable_name(part)) return fail(SyncError::from_errno(EINVAL));
        for (unsigned n = 1;; ++n) {
            const std::string name = numbered(part, n);
            auto next = open_folder_beneath(dir.get(), name, true);
            if (next) {
                dir = std::move(*next);
                where /= name;
                break;
            }
            const auto& io = next.error().io;
            if (io != std::errc::not_a_directory && io != std::errc::too_many_symbolic_link_levels)
                return fail(next.error());
        }
    }
    if (!usable_name(rest)) return fail(SyncError::from_errno(EINVAL));
    return std::make_pair(ParentAt{std::move(dir), std::string(rest)}, std::move(where));
}

}  // namespace

SystemTrash& real_system_trash() {
    static FreedesktopTrash trash;
    return trash;
}

LocalDate local_date(Clock& clock) {
    const std::time_t now = Clock::Wall::to_time_t(clock.wall_now());
    std::tm parts{};
    if (!::localtime_r(&now, &parts)) return {};
    return LocalDate{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::string date_folder_name(const LocalDate& date) {
    std::string year = std::to_string(date.year);
    while (year.size() < 4) year.insert(year.begin(), '0');
    return year + "-" + two_digits(date.month) + "-" + two_digits(date.day);
}

Result<std::filesystem::path> move_to_local_trash(const std::filesystem::path& root, std::string_view rel,
                                                  const std::filesystem::path& state_dir, const LocalDate& date,
                                                  std::string_view trash_rel) {
    auto source = open_parent_inside(root, rel, false);
    if (!source) return fail(source.error());

    const std::filesystem::path day = state_dir / "trash" / date_folder_name(date);
    if (auto made = make_private_folder(day); !made) return fail(made.error());
    auto opened = open_trash_folder(day, trash_rel);
    if (!opened) return fail(opened.error());
    auto target = &opened->first;
    const std::filesystem::path& where_folder = opened->second;

    UniqueFd copy_from;  // opened at the first refused rename
    for (unsigned n = 1;; ++n) {
        const std::string name = numbered(target->name, n);
        if (!copy_from) {
            if (::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(), name.c_str(),
                            RENAME_NOREPLACE) == 0) {
                flush_folder(target->dir.get());
                flush_folder(source->dir.get());
                return where_folder / name;
            }
            // Taken: the next number. Any other refusal (another volume, a
            // file system without the no-replace rename, ...): copy instead.
            if (errno == EEXIST) continue;
            auto file = open_file_at(source->dir.get(), source->name, O_RDONLY);
            if (!file) return fail(file.error());
            copy_from = std::move(*file);
        }
        ::lseek(copy_from.get(), 0, SEEK_SET);
        const int err = copy_into(copy_from.get(), target->dir.get(), name);
        if (err == EEXIST) continue;
        if (err != 0) return fail(SyncError::from_errno(err));
        flush_folder(target->dir.get());
        if (::unlinkat(source->dir.get(), source->name.c_str(), 0) != 0) return fail(SyncError::from_errno(errno));
        return where_folder / name;
    }
}

}  // namespace dravik
