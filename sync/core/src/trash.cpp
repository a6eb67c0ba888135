/*
 * Moves a file out of the sync root, either into the desktop trash through GIO or into a folder
 * per day under the state directory. move_to_local_trash opens the source's parent and creates
 * state_dir/trash/<day>. open_trash_folder then walks the folders of trash_rel below that day
 * folder, numbering any name already taken by a file. The file is then renamed in with a
 * no-replace rename, taking the next number on each clash. When the rename is refused for another
 * reason, copy_into copies the file under the first free number and the source is unlinked.
 */
#include "dravik/trash.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "dravik/local_files.hpp"

namespace dravik {
namespace {

class GioTrash final : public SystemTrash {
public:
    bool move_to_trash(const std::filesystem::path& absolute) override {
        GFile* file = g_file_new_for_path(absolute.c_str());
        GError* error = nullptr;
        const gboolean done = g_file_trash(file, nullptr, &error);
        // The error's details are dropped; the caller learns only whether the move succeeded.
        if (error) g_error_free(error);
        g_object_unref(file);
        return done;
    }
};

// For example, 7 gives "07" and 12 gives "12".
std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The first try keeps the name; later ones append the number after any extension, so "a.txt" at n
// = 3 becomes "a.txt (3)".
std::string numbered(const std::string& name, unsigned n) {
    if (n == 1) return name;
    return name + " (" + std::to_string(n) + ")";
}

// Copies an open file into a new one in `dir`; EEXIST when the name is taken.
int copy_into(int source_fd, int dir, const std::string& name) {
    struct stat st{};
    if (::fstat(source_fd, &st) != 0) return errno;
    // O_EXCL makes a taken name come back as EEXIST, which the caller answers with the next
    // number; O_NOFOLLOW refuses a symbolic link left at that name.
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0) return errno;
    UniqueFd target(out);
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
        // Short writes are resumed here; a write error leaves this loop and the outer loop then
        // stops at the err check.
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += wrote;
        }
        if (err) break;
    }
    if (!err && ::fsync(out) != 0) err = errno;
    // A failed copy is unlinked, so no partial file stays in the trash under that name.
    if (err) {
        ::unlinkat(dir, name.c_str(), 0);
        return err;
    }
    // The copy keeps the source's access and modification times, taken by fstat before any byte
    // was read.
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
    // Every component before the last slash is a folder to open or make; the last one stays in
    // rest as the file's name.
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        // Empty, "." and ".." components are refused, so the walk cannot climb out of the day
        // folder.
        if (part.empty() || part == "." || part == "..") return fail(SyncError::from_errno(EINVAL));
        for (unsigned n = 1;; ++n) {
            const std::string name = numbered(part, n);
            constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(dir.get(), name.c_str(), flags);
            if (fd < 0 && errno == ENOENT) {
                // EEXIST from mkdirat means the folder appeared meanwhile; the second openat then
                // opens it.
                if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                    return fail(SyncError::from_errno(errno));
                fd = ::openat(dir.get(), name.c_str(), flags);
            }
            if (fd >= 0) {
                dir = UniqueFd(fd);
                where /= name;
                break;
            }
            // ENOTDIR or ELOOP means the name is held by a file or a link, so the next number is
            // tried: "docs" becomes "docs (2)".
            if (errno != ENOTDIR && errno != ELOOP) return fail(SyncError::from_errno(errno));
        }
    }
    if (rest.empty() || rest == "." || rest == "..") return fail(SyncError::from_errno(EINVAL));
    return std::make_pair(ParentAt{std::move(dir), std::string(rest)}, std::move(where));
}

}  // namespace

SystemTrash& real_system_trash() {
    static GioTrash trash;
    return trash;
}

LocalDate local_date(Clock& clock) {
    const std::time_t now = Clock::Wall::to_time_t(clock.wall_now());
    std::tm parts{};
    // If the time cannot be converted, a default LocalDate is returned.
    if (!::localtime_r(&now, &parts)) return {};
    return LocalDate{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::string date_folder_name(const LocalDate& date) {
    // The year is padded with zeros to four digits, and the month and day to two.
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
    std::error_code ec;
    std::filesystem::create_directories(day, ec);
    if (ec) return fail(SyncError::from_io(ec));
    auto opened = open_trash_folder(day, trash_rel);
    if (!opened) return fail(opened.error());
    auto target = &opened->first;
    const std::filesystem::path& where_folder = opened->second;

    UniqueFd copy_from;  // opened at the first refused rename
    // Each pass tries the next numbered name until a rename or a copy takes one.
    for (unsigned n = 1;; ++n) {
        const std::string name = numbered(target->name, n);
        if (!copy_from) {
            // RENAME_NOREPLACE never overwrites an earlier trashed entry; both folders are flushed
            // so the move lasts.
            if (::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(), name.c_str(),
                            RENAME_NOREPLACE) == 0) {
                flush_folder(target->dir.get());
                flush_folder(source->dir.get());
                return where_folder / name;
            }
            // Taken: the next number. Any other refusal (another volume, a
            // file system without the no-replace rename, ...): copy instead.
            if (errno == EEXIST) continue;
            const int fd = ::openat(source->dir.get(), source->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return fail(SyncError::from_errno(errno));
            copy_from = UniqueFd(fd);
        }
        ::lseek(copy_from.get(), 0, SEEK_SET);
        const int err = copy_into(copy_from.get(), target->dir.get(), name);
        if (err == EEXIST) continue;
        if (err != 0) return fail(SyncError::from_errno(err));
        flush_folder(target->dir.get());
        // The source is unlinked only after the copy and its folder are flushed; if the unlink
        // fails, both the copy and the source remain.
        if (::unlinkat(source->dir.get(), source->name.c_str(), 0) != 0) return fail(SyncError::from_errno(errno));
        return where_folder / name;
    }
}

}  // namespace dravik
