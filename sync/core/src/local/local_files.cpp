/*
 * Looks at and changes entries below a sync root. Each entry is reached by opening its parent
 * folder through resolve_inside or resolve_beneath, and then acting on the last name with the *at
 * calls. The code reports entry types, sizes and modification times, and checks files against
 * snapshots taken when the plan was made. It renames without replacing, replaces a file only while
 * it still matches what was planned, and changes the capitals of names. It also checks whether a
 * folder tree holds only wanted files, and removes files or makes folders. Renames and removals
 * flush the folders they changed, either at once or through a FolderFlushes that collects folders
 * and flushes them together in flush_all.
 */
#include "dravik/local/local_files.hpp"

#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/resolve.hpp"

#include "base/thread_group.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace dravik {
namespace {

// A match needs a regular file with equal size and equal modification time in nanoseconds; a link
// or folder never matches.
bool same_file(const struct stat& st, const SizeMtime& expected) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected.size &&
           mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == expected.mtime;
}

// renameat2 with a flag; where the file system knows no such flag, the
// no-replace form falls back to link and unlink, which cannot replace either.
int rename_flags(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
    // Returns 0 or the errno value itself rather than -1, so callers compare against error numbers
    // directly.
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return 0;
    const int err = errno;
    // The fallback is only for EINVAL with exactly RENAME_NOREPLACE; every other failure or flag
    // combination returns its error.
    if (err != EINVAL || flags != RENAME_NOREPLACE) return err;
    // linkat fails with EEXIST when the target exists, so the fallback never replaces anything
    // either. Link cannot be made to a folder, so a folder rename there returns link's error.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
}

}  // namespace

Result<UniqueFd> open_folder_inside(const std::filesystem::path& root, std::string_view rel, bool create) {
    // Folders on the way are made when create is set; either way the descriptor of the folder at
    // rel is returned.
    auto folder = resolve_inside(root, rel, create ? Resolve::OwnSpelling | Resolve::Create : Resolve::OwnSpelling);
    if (!folder) return fail(folder.error());
    return std::move(folder->fd);
}

Result<ParentAt> open_parent_inside(const std::filesystem::path& root, std::string_view rel, bool create) {
    const Resolve how = Resolve::Parent | Resolve::OwnSpelling;
    // Resolves to the folder holding the last name of rel and gives that name back, with folders
    // on the way made when create is set.
    auto parent = resolve_inside(root, rel, create ? how | Resolve::Create : how);
    if (!parent) return fail(parent.error());
    return ParentAt{std::move(parent->fd), std::move(parent->name)};
}

namespace {

// Sockets, pipes and devices all come out as Other.
EntryType type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISLNK(st.st_mode)) return EntryType::Link;
    return EntryType::Other;
}

}  // namespace

EntryType entry_type_inside(const std::filesystem::path& root, std::string_view rel) {
    // The empty path is the root itself and is reported as a folder without being looked at.
    if (rel.empty()) return EntryType::Folder;
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) {
        // A missing folder on the way (in either spelling): nothing there.
        return parent.error().io == std::errc::no_such_file_or_directory ? EntryType::None : EntryType::Other;
    }
    return entry_type_at(*parent);
}

// The flag in the result is false when the type is that of rel itself, and true when the walk
// stopped on a folder of its path and the type is that of the folder.
Standing what_stands_at(const std::filesystem::path& root, std::string_view rel) {
    if (rel.empty()) return {EntryType::Folder, false};
    if (auto parent = open_parent_inside(root, rel, false)) return {entry_type_at(*parent), false};
    // Something on the way stopped the walk: the first folder of the path
    // that is missing or no folder at all, looked at without following it.
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
        auto parent = open_parent_inside(root, rel.substr(0, slash), false);
        // A prefix whose own parent cannot be opened ends the search and the root is looked at
        // instead.
        if (!parent) break;
        struct stat st{};
        if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno == ENOENT ? EntryType::None : EntryType::Other, true};
        if (!S_ISDIR(st.st_mode)) return {type_of(st), true};
    }
    struct stat st{};
    // When no prefix explains the stop, a missing root gives None, and a root that exists gives
    // Other.
    if (::stat(root.c_str(), &st) != 0) return {errno == ENOENT ? EntryType::None : EntryType::Other, true};
    return {EntryType::Other, true};
}

EntryType entry_type_at(const ParentAt& entry) {
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW reports a link as Link instead of as the entry it points to.
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryType::None : EntryType::Other;
    return type_of(st);
}

// Missing entries, entries that are not regular files and failures on the way all give nullopt
// alike.
std::optional<SizeMtime> regular_file_inside(const std::filesystem::path& root, std::string_view rel) {
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) return std::nullopt;
    return regular_file_at(*parent);
}

// The size and nanosecond modification time of a regular file; a link is never followed to one.
std::optional<SizeMtime> regular_file_at(const ParentAt& entry) {
    struct stat st{};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return SizeMtime{static_cast<std::uint64_t>(st.st_size), mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::optional<std::int64_t> mtime_inside(const std::filesystem::path& root, std::string_view rel) {
    struct stat st{};
    // The root is looked at with stat, which follows a link; any other path gives the link's own
    // time.
    if (rel.empty()) {
        if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    } else {
        auto parent = open_parent_inside(root, rel, false);
        if (!parent || ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
    }
    return mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {

// `relative_inside` as a view into `absolute`.
std::optional<std::string_view> rest_inside(const std::filesystem::path& root, std::string_view absolute) {
    // Trailing slashes are trimmed but "/" is kept. For root "/data/Sync/" and "/data/Sync/a/b"
    // the top is "/data/Sync" and the rest is "a/b". "/data/Syncx/a" leaves "x/a", which lacks the
    // slash and gives nullopt. The root itself leaves nothing and gives nullopt too.
    std::string_view top = root.native();
    while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
    if (absolute.substr(0, top.size()) != top) return std::nullopt;
    std::string_view rest = absolute.substr(top.size());
    // With root "/" the path's own leading slash is part of the top, so there is no separator to
    // strip.
    if (top != "/") {
        if (rest.empty() || rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace

// An owned copy of the part of absolute below root, for callers that keep it.
std::optional<std::string> relative_inside(const std::filesystem::path& root, std::string_view absolute) {
    const auto rest = rest_inside(root, absolute);
    if (!rest) return std::nullopt;
    return std::string(*rest);
}

bool file_matches_snapshot(const ParentAt& entry, const LocalEntry& snapshot) {
    const auto now = regular_file_at(entry);
    // The entry must be a regular file now, with the snapshot's size and modification time.
    return now && *now == SizeMtime{snapshot.size, snapshot.mtime};
}

bool file_matches_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot) {
    const auto rel = relative_inside(root, snapshot.abs_path);
    // A snapshot whose absolute path is not below root never matches.
    if (!rel) return false;
    const auto entry = open_parent_inside(root, *rel, false);
    return entry && file_matches_snapshot(*entry, snapshot);
}

bool file_matches_snapshot(const std::filesystem::path& root, std::string_view path,
                           const std::optional<LocalEntry>& snapshot) {
    // No snapshot means nothing was there when planning, so it matches only while nothing stands
    // at the path.
    if (snapshot) return file_matches_snapshot(root, *snapshot);
    return entry_type_inside(root, path) == EntryType::None;
}

bool file_matches_snapshot(int fd, const LocalEntry& snapshot) {
    struct stat st{};
    // fstat looks at the file the descriptor already has open, so the check is about that same
    // file, not whatever the name points to now.
    return ::fstat(fd, &st) == 0 && same_file(st, SizeMtime{snapshot.size, snapshot.mtime});
}

Result<std::optional<UniqueFd>> open_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot) {
    // A snapshot outside the root yields an empty optional, not an error; only failing to open the
    // root is an error.
    if (!rest_inside(root, snapshot.abs_path)) return std::optional<UniqueFd>();
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail(SyncError::from_errno(errno));
    return open_snapshot(top.get(), root, snapshot);
}

Result<std::optional<UniqueFd>> open_snapshot(int root_fd, const std::filesystem::path& root,
                                              const LocalEntry& snapshot) {
    // An empty optional means the file changed or is gone; an error means it could not be found
    // out.
    const auto rel = rest_inside(root, snapshot.abs_path);
    if (!rel) return std::optional<UniqueFd>();
    // A folder on its way, or the file itself, may be spelled in the other
    // normalisation on disk: the same file.
    auto found = resolve_beneath(root_fd, *rel, Resolve::Regular | Resolve::OwnSpelling, O_RDONLY);
    Result<UniqueFd> file = found ? Result<UniqueFd>(std::move(found->fd)) : fail(found.error());
    if (!file) {
        const auto& io = file.error().io;
        // Gone, or something else now at its name or on its way: it changed.
        if (io == std::errc::no_such_file_or_directory || io == std::errc::too_many_symbolic_link_levels ||
            io == std::errc::not_a_directory || io == not_a_regular_file().io ||
            io == std::errc::no_such_device_or_address)
            return std::optional<UniqueFd>();
        return fail(file.error());
    }
    // The comparison uses the opened descriptor, so the descriptor returned is the very file that
    // matched.
    if (!file_matches_snapshot(file->get(), snapshot)) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(*file));
}

void FolderFlushes::add(int dir_fd) {
    struct stat st{};
    // Without a device and inode the folder cannot be recognised again later, so it is flushed
    // now.
    if (::fstat(dir_fd, &st) != 0) {
        flush_folder(dir_fd);  // not to be told apart from the others: flushed at once
        return;
    }
    // Keyed by device and inode, so one folder reached through several descriptors is flushed only
    // once.
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (folders_.contains(key)) return;
    // A duplicate is kept because the caller's descriptor may be closed before flush_all; if none
    // can be made the folder is flushed now.
    const int held = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        flush_folder(dir_fd);
        return;
    }
    folders_.emplace(key, UniqueFd(held));
}

void FolderFlushes::flush_all() {
    // A folder's flush waits for the file system's journal to commit, and
    // flushes made at the same time share a commit: a long list is flushed
    // by a few threads together, each taking the next folder.
    constexpr std::size_t kTogether = 4;
    // Helper threads are only worth starting for eight folders or more. With ten, this thread and
    // up to three helpers each take the next index until all ten are taken.
    constexpr std::size_t kWorthHelpers = 8;
    std::vector<int> folders;
    folders.reserve(folders_.size());
    for (const auto& [_, folder] : folders_) folders.push_back(folder.get());
    std::atomic<std::size_t> next{0};
    const auto flush_next = [&] {
        // The atomic counter gives each index to exactly one thread, so each folder is flushed
        // once.
        for (std::size_t i = next++; i < folders.size(); i = next++) flush_folder(folders[i]);
    };
    if (folders.size() >= kWorthHelpers) {
        ThreadGroup helpers;
        for (std::size_t i = 1; i < kTogether; ++i)
            if (!helpers.start(flush_next)) break;
        flush_next();
        helpers.join();
    } else {
        flush_next();
    }
    // Clearing closes the held duplicates, so the same object can collect a new set of folders.
    folders_.clear();
}

namespace {

// Collected with later when given, otherwise flushed before returning.
void flush_now_or_later(int dir_fd, FolderFlushes* later) {
    if (later) {
        later->add(dir_fd);
    } else {
        flush_folder(dir_fd);
    }
}

}  // namespace

Result<Renamed> rename_noreplace_inside(const std::filesystem::path& root, std::string_view from, std::string_view to,
                                        FolderFlushes* later) {
    // The source's folders must already exist, while the target's are made on the way.
    auto source = open_parent_inside(root, from, false);
    if (!source) return fail(source.error());
    auto target = open_parent_inside(root, to, true);
    if (!target) return fail(target.error());
    return rename_noreplace_at(*source, *target, later);
}

Result<Renamed> rename_noreplace_at(const ParentAt& source, const ParentAt& target, FolderFlushes* later) {
    const int err = rename_flags(source.dir.get(), source.name, target.dir.get(), target.name, RENAME_NOREPLACE);
    // Something already at the target is an outcome the caller handles, not an error.
    if (err == EEXIST) return Renamed::NameTaken;
    if (err != 0) return fail(SyncError::from_errno(err));
    // The target's folder is flushed first, then the source's, so the new name is recorded before
    // the old one's removal.
    flush_now_or_later(target.dir.get(), later);
    flush_now_or_later(source.dir.get(), later);
    return Renamed::Done;
}

Result<Replaced> replace_checked_inside(const std::filesystem::path& root, std::string_view from, std::string_view to,
                                        const SizeMtime& expected, FolderFlushes* later) {
    auto source = open_parent_inside(root, from, false);
    if (!source) return fail(source.error());
    auto target = open_parent_inside(root, to, false);
    if (!target) {
        // With the target's folder missing the planned file cannot be there, so this is
        // NotExpected rather than an error.
        if (target.error().io == std::errc::no_such_file_or_directory) return Replaced::NotExpected;
        return fail(target.error());
    }
    return replace_checked_at(*source, *target, expected, later);
}

Result<Replaced> replace_checked_at(const ParentAt& source, const ParentAt& target, const SizeMtime& expected,
                                    FolderFlushes* later) {
    const int sdir = source.dir.get();
    const int tdir = target.dir.get();
    const std::string& sname = source.name;
    const std::string& tname = target.name;

    // The exchange swaps the two entries in one step, so the target is never missing during the
    // replacement.
    if (::renameat2(sdir, sname.c_str(), tdir, tname.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        // If the source exists, the missing side is the target, and the planned file went away.
        if (err == ENOENT) {
            // Either side gone: a missing target means the planned file went away.
            struct stat st{};
            if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(SyncError::from_errno(err));
            return Replaced::NotExpected;
        }
        // EINVAL is taken to mean the file system cannot exchange; any other error is returned.
        if (err != EINVAL) return fail(SyncError::from_errno(err));
        // No exchange on this file system: check, then replace, with the
        // smallest window this leaves.
        struct stat st{};
        // Without the exchange, the target is checked first and then renamed over, leaving a
        // window between check and rename.
        if (::fstatat(tdir, tname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, expected))
            return Replaced::NotExpected;
        if (::renameat(sdir, sname.c_str(), tdir, tname.c_str()) != 0) return fail(SyncError::from_errno(errno));
        flush_now_or_later(tdir, later);
        return Replaced::Done;
    }
    // After the exchange the source name holds what was at the target, so that is what is checked
    // against the plan. A file of the expected size and time is removed; anything else is swapped
    // back.
    struct stat old{};
    if (::fstatat(sdir, sname.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(old, expected)) {
        // Someone changed the file since planning: give it its place back.
        if (::renameat2(sdir, sname.c_str(), tdir, tname.c_str(), RENAME_EXCHANGE) != 0)
            return fail(SyncError::from_errno(errno));
        return Replaced::NotExpected;
    }
    ::unlinkat(sdir, sname.c_str(), 0);
    flush_now_or_later(tdir, later);
    return Replaced::Done;
}

namespace {

// One entry renamed to other capitals in its own folder (`from` and `to`
// differ only in the last name, or name the same entry).
Result<Renamed> rename_entry_same_or_noreplace(const std::filesystem::path& root, std::string_view from,
                                               std::string_view to) {
    // Example: "Docs/readme" to "Docs/README". On a file system that ignores case both names find
    // one inode, and the change goes through a passing name. Otherwise the target is another entry
    // or absent, and a plain no-replace rename is done.
    auto source = open_parent_inside(root, from, false);
    if (!source) return fail(source.error());
    auto target = open_parent_inside(root, to, true);
    if (!target) return fail(target.error());
    struct stat from_st{};
    struct stat to_st{};
    if (::fstatat(source->dir.get(), source->name.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(SyncError::from_errno(errno));
    // Same device and inode means both names lead to one entry; a missing target counts as
    // different.
    const bool same = ::fstatat(target->dir.get(), target->name.c_str(), &to_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    if (!same) return rename_noreplace_at(*source, *target);
    // Both names find one entry. A rename onto the same entry does nothing,
    // so it goes through a passing name of its own first.
    const std::string passing = ".dravik-case-" + std::to_string(from_st.st_ino);
    // The passing name is made from the inode number and needs to be free; RENAME_NOREPLACE
    // refuses one that is taken.
    if (::renameat2(source->dir.get(), source->name.c_str(), source->dir.get(), passing.c_str(), RENAME_NOREPLACE) != 0)
        return fail(SyncError::from_errno(errno));
    const int err = rename_flags(source->dir.get(), passing, target->dir.get(), target->name, RENAME_NOREPLACE);
    if (err != 0) {
        ::renameat2(source->dir.get(), passing.c_str(), source->dir.get(), source->name.c_str(), RENAME_NOREPLACE);
        if (err == EEXIST) return Renamed::NameTaken;
        return fail(SyncError::from_errno(err));
    }
    // Source and target share a folder, so flushing it once records both renames.
    flush_folder(target->dir.get());
    return Renamed::Done;
}

}  // namespace

Result<Renamed> rename_same_or_noreplace_inside(const std::filesystem::path& root, std::string_view from,
                                                std::string_view to) {
    // Folders on the way that differ only in capitals are renamed first, from
    // the top: on a folder that ignores case the file's own folder answers to
    // both spellings, and only renaming the folder gives it the new capitals.
    std::string source(from);
    // Only prefixes ending at a slash in the same place in both paths are compared, from the top,
    // and the loop stops at the first place the slashes differ.
    std::size_t start = 0;
    for (;;) {
        const auto from_slash = source.find('/', start);
        const auto to_slash = to.find('/', start);
        if (from_slash == std::string::npos || to_slash == std::string::npos || from_slash != to_slash) break;
        const std::string_view was = std::string_view(source).substr(0, from_slash);
        const std::string_view now = to.substr(0, to_slash);
        // Example: "docs/Old/a.txt" to "Docs/old/a.txt". "docs" is renamed to "Docs", then
        // "Docs/Old" to "Docs/old". The source then equals the target and Done is returned.
        if (was != now) {
            auto renamed = rename_entry_same_or_noreplace(root, was, now);
            // A taken name or an error while renaming a folder ends the whole rename with that
            // outcome.
            if (!renamed || *renamed != Renamed::Done) return renamed;
            // The prefixes have equal length, since their slashes match, so the rest of source
            // keeps its place.
            source.replace(0, from_slash, now);
        }
        start = from_slash + 1;
    }
    if (source == to) return Renamed::Done;  // the folder's rename took the file along
    return rename_entry_same_or_noreplace(root, source, to);
}

std::optional<std::vector<std::string>> folders_holding_only(
    const std::filesystem::path& root, std::string_view rel, std::size_t most,
    const std::function<bool(std::string_view path, const SizeMtime& file)>& wanted) {
    // A missing or unopenable folder at rel gives nullopt, the same as a tree that holds something
    // unwanted.
    auto top = open_folder_inside(root, rel, false);
    if (!top) return std::nullopt;
    std::vector<std::string> folders;
    // A stack of open folders makes the walk depth first. Each folder is listed after its parent,
    // and paths are given relative to rel.
    std::vector<std::pair<UniqueFd, std::string>> open;  // a folder to list and its path below `rel` with "/"
    open.emplace_back(std::move(*top), "");
    std::size_t entries = 0;
    while (!open.empty()) {
        auto [folder, prefix] = std::move(open.back());
        open.pop_back();
        auto names = names_in_folder(folder.get());
        if (!names) return std::nullopt;
        for (const std::string& name : *names) {
            // Entries are counted over the whole tree, not per folder. With most 3, the fourth
            // entry gives nullopt.
            if (++entries > most) return std::nullopt;
            struct stat st{};
            // Not following links, so a link of any kind is neither a folder nor a regular file
            // and makes the answer nullopt.
            if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
            std::string path = prefix + name;
            if (S_ISDIR(st.st_mode)) {
                auto child = open_folder_beneath(folder.get(), name, false);
                if (!child) return std::nullopt;
                // Every folder below rel is listed, parents before their children; rel itself is
                // not. A tree with no entries gives an empty list.
                folders.push_back(path);
                open.emplace_back(std::move(*child), std::move(path) + "/");
            } else if (!S_ISREG(st.st_mode) ||
                       !wanted(path, SizeMtime{static_cast<std::uint64_t>(st.st_size),
                                               mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)})) {
                // Anything other than a folder or a regular file that wanted accepts makes the
                // whole answer nullopt.
                return std::nullopt;
            }
        }
    }
    return folders;
}

Result<void> remove_file_inside(const std::filesystem::path& root, std::string_view rel) {
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) return fail(parent.error());
    // unlinkat without AT_REMOVEDIR refuses folders, so only non-folder entries are removed here.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return fail(SyncError::from_errno(errno));
    // The parent folder is flushed at once so the removal is on the disk before the call returns.
    flush_folder(parent->dir.get());
    return {};
}

Result<void> make_folders_inside(const std::filesystem::path& root, std::string_view rel) {
    // The folder and every missing folder on the way are made. The descriptor it gives is closed
    // at once.
    auto dir = open_folder_inside(root, rel, true);
    if (!dir) return fail(dir.error());
    return {};
}

}  // namespace dravik
