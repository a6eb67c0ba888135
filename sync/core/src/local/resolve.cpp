#include "dravik/local/resolve.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"

namespace dravik {
namespace {

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Every name of the relative path is usable; the empty path has none.
bool usable_path(std::string_view rel) {
    if (rel.empty()) return true;
    while (true) {
        const auto slash = rel.find('/');
        if (!usable_name(rel.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        rel.remove_prefix(slash + 1);
    }
}

// The spelling of an entry of the open folder whose name is `name` in another
// Unicode normalisation, or none. Only names with non-ASCII bytes can have
// another spelling, so the folder is listed only for them.
std::optional<std::string> other_spelling(int dir_fd, const std::string& name) {
    if (all_ascii(name)) return std::nullopt;
    auto names = names_in_folder(dir_fd);
    if (!names) return std::nullopt;
    const std::string wanted = nfc(name);
    for (auto& listed : *names)
        if (listed != name && !all_ascii(listed) && nfc(listed) == wanted) return std::move(listed);
    return std::nullopt;
}

// The name to use in the open folder: the entry's own spelling when one of
// that name exists in either normalisation, otherwise the NFC form, in which
// every new name is made.
std::string spelling_in(int dir_fd, const std::string& name) {
    struct stat st{};
    if (all_ascii(name) || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    if (auto other = other_spelling(dir_fd, name)) return std::move(*other);
    return nfc(name);
}

// The whole path in one call: the kernel refuses every link on the way and
// every step out of the folder. -1 with ENOSYS where this kernel, or a filter
// in front of it, does not offer the call.
int open_in_one_call(int dir_fd, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // A rename elsewhere in the tree during the walk: the kernel asks to try again.
        if (errno != EAGAIN && errno != EINTR) break;
    }
    if (errno == EPERM || errno == E2BIG || errno == EAGAIN) errno = ENOSYS;
    return -1;
}

// Opens `rel` below the open folder at once: one name directly, several in
// one call of the kernel's. -1 with errno on failure (ENOSYS: walk instead).
int open_at_once(int dir_fd, std::string_view rel, int flags, mode_t mode) {
    const std::string path(rel);
    if (rel.find('/') == std::string_view::npos) return ::openat(dir_fd, path.c_str(), flags, mode);
    return open_in_one_call(dir_fd, path, flags, mode);
}

// One folder of the walk, opened inside the open folder `at` without following
// a link; a missing one is looked for in its other spelling, or made.
int open_folder_step(int at, const std::string& given, Resolve how, mode_t mode) {
    const int fd = ::openat(at, given.c_str(), kFolderOpenFlags);
    if (fd >= 0 || errno != ENOENT || !(has(how, Resolve::OwnSpelling) || has(how, Resolve::Create))) return fd;
    const std::string name = has(how, Resolve::OwnSpelling) ? spelling_in(at, given) : given;
    if (name != given) {
        const int spelled = ::openat(at, name.c_str(), kFolderOpenFlags);
        if (spelled >= 0 || errno != ENOENT || !has(how, Resolve::Create)) return spelled;
    }
    if (!has(how, Resolve::Create)) return -1;
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
    return ::openat(at, name.c_str(), kFolderOpenFlags);
}

// The folders of `rel` walked one name at a time from `dir_fd`.
Result<UniqueFd> walk_folders(int dir_fd, std::string_view rel, Resolve how, mode_t mode) {
    UniqueFd held;
    int at = dir_fd;
    while (true) {
        const auto slash = rel.find('/');
        const int next = open_folder_step(at, std::string(rel.substr(0, slash)), how, mode);
        if (next < 0) return fail(SyncError::from_errno(errno));
        held = UniqueFd(next);
        at = held.get();
        if (slash == std::string_view::npos) return held;
        rel.remove_prefix(slash + 1);
    }
}

// Whether a walk that found nothing at a name could find it another way: in
// another spelling (which only a name with non-ASCII bytes can have), or by
// making the folders.
bool walk_could_find(std::string_view rel, Resolve how) {
    return has(how, Resolve::Create) || (has(how, Resolve::OwnSpelling) && !all_ascii(rel));
}

}  // namespace

bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace {

// The walk of `resolve_beneath`. `owned`, when given, holds `dir_fd` and is
// handed on when the walk ends at that folder, instead of a copy of it.
Result<Resolved> resolve(int dir_fd, UniqueFd* owned, std::string_view rel, Resolve how, int access, mode_t mode) {
    const bool to_parent = has(how, Resolve::Parent);
    const bool regular = !to_parent && has(how, Resolve::Regular);
    if (!usable_path(rel) || (rel.empty() && (to_parent || regular))) return fail(SyncError::from_errno(EINVAL));

    const auto last_slash = rel.rfind('/');
    const std::string_view folders =
        last_slash == std::string_view::npos ? std::string_view() : rel.substr(0, last_slash);
    const std::string last(last_slash == std::string_view::npos ? rel : rel.substr(last_slash + 1));

    // The folder at `path` (the given folder itself for the empty path).
    const auto open_folders = [&](std::string_view path) -> Result<UniqueFd> {
        if (path.empty()) {
            if (owned) return std::move(*owned);
            UniqueFd same(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
            if (!same) return fail(SyncError::from_errno(errno));
            return same;
        }
        // Most folders are there as named: the kernel walks to them in one call.
        const int fd = open_at_once(dir_fd, path, kFolderOpenFlags, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == ENOSYS || (errno == ENOENT && walk_could_find(path, how))) {
            return walk_folders(dir_fd, path, how, mode);
        }
        return fail(SyncError::from_errno(errno));
    };
    const auto spelled = [&](int folder) { return has(how, Resolve::OwnSpelling) ? spelling_in(folder, last) : last; };

    if (to_parent) {
        auto folder = open_folders(folders);
        if (!folder) return fail(folder.error());
        std::string name = spelled(folder->get());
        return Resolved{std::move(*folder), std::move(name)};
    }

    if (regular) {
        const int flags = access | kContentOpenFlags;
        int fd = open_at_once(dir_fd, rel, flags, mode);
        std::string name = last;
        if (fd < 0 && (errno == ENOSYS || (errno == ENOENT && walk_could_find(rel, how)))) {
            auto folder = open_folders(folders);
            if (!folder) return fail(folder.error());
            name = spelled(folder->get());
            fd = ::openat(folder->get(), name.c_str(), flags, mode);
        }
        if (fd < 0) return fail(SyncError::from_errno(errno));
        auto file = regular_only(UniqueFd(fd));
        if (!file) return fail(file.error());
        return Resolved{std::move(*file), std::move(name)};
    }

    auto folder = open_folders(rel);
    if (!folder) return fail(folder.error());
    return Resolved{std::move(*folder), last};
}

}  // namespace

Result<Resolved> resolve_beneath(int dir_fd, std::string_view rel, Resolve how, int access, mode_t mode) {
    return resolve(dir_fd, nullptr, rel, how, access, mode);
}

Result<Resolved> resolve_inside(const std::filesystem::path& root, std::string_view rel, Resolve how, int access,
                                mode_t mode) {
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail(SyncError::from_errno(errno));
    const int top_fd = top.get();
    return resolve(top_fd, &top, rel, how, access, mode);
}

}  // namespace dravik
