#include "dravik/local/local_files.hpp"

#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dravik {
namespace {

std::vector<std::string_view> split_names(std::string_view rel) {
    std::vector<std::string_view> names;
    if (rel.empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        names.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return names;
}

bool usable_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

bool ascii_only(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The spelling of an entry of the open folder whose name is `name` in another
// Unicode normalisation, or none. The scanner keys names by their NFC form,
// so such an entry is the one the caller means. Only names with non-ASCII
// bytes can have another spelling, so the folder is listed only for them.
std::optional<std::string> other_spelling(int dir_fd, const std::string& name) {
    if (ascii_only(name)) return std::nullopt;
    auto names = names_in_folder(dir_fd);
    if (!names) return std::nullopt;
    const std::string wanted = nfc(name);
    for (auto& listed : *names)
        if (listed != name && !ascii_only(listed) && nfc(listed) == wanted) return std::move(listed);
    return std::nullopt;
}

// The name to use in the open folder: the entry's own spelling when one of
// that name exists in either normalisation, otherwise the NFC form, in which
// every new name is made.
std::string spelling_in(int dir_fd, const std::string& name) {
    struct stat st{};
    if (ascii_only(name) || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    if (auto other = other_spelling(dir_fd, name)) return std::move(*other);
    return nfc(name);
}

// Opens the folder `given` inside the open folder in the spelling it has
// there (either normalisation); with `create`, a missing one is made in NFC.
Result<UniqueFd> open_spelled_folder(int at, const std::string& given, bool create) {
    auto fd = open_child_folder(at, given, false);
    if (fd || fd.error().io != std::errc::no_such_file_or_directory) return fd;
    return open_child_folder(at, spelling_in(at, given), create);
}

Result<UniqueFd> walk(const std::filesystem::path& root, const std::vector<std::string_view>& names, std::size_t count,
                      bool create) {
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return fail(SyncError::from_errno(errno));
    UniqueFd dir(top);
    if (count == 0) return dir;
    // Most folders are there as named: the kernel walks to them in one call.
    // Anything else (a folder missing, another spelling of a name, a link on
    // the way) is left to the walk name by name, which knows each case.
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (!usable_name(names[i])) return fail(SyncError::from_errno(EINVAL));
        if (i > 0) joined += '/';
        joined += names[i];
    }
    if (auto found = open_folder_beneath(dir.get(), joined)) return std::move(*found);
    for (std::size_t i = 0; i < count; ++i) {
        auto next = open_spelled_folder(dir.get(), std::string(names[i]), create);
        if (!next) return fail(next.error());
        dir = std::move(*next);
    }
    return dir;
}

bool same_file(const struct stat& st, const SizeMtime& expected) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected.size &&
           mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == expected.mtime;
}

// renameat2 with a flag; where the file system knows no such flag, the
// no-replace form falls back to link and unlink, which cannot replace either.
int rename_flags(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return 0;
    const int err = errno;
    if (err != EINVAL || flags != RENAME_NOREPLACE) return err;
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
}

}  // namespace

Result<UniqueFd> open_folder_inside(const std::filesystem::path& root, std::string_view rel, bool create) {
    const auto names = split_names(rel);
    return walk(root, names, names.size(), create);
}

Result<ParentAt> open_parent_inside(const std::filesystem::path& root, std::string_view rel, bool create) {
    const auto names = split_names(rel);
    if (names.empty() || !usable_name(names.back())) return fail(SyncError::from_errno(EINVAL));
    auto dir = walk(root, names, names.size() - 1, create);
    if (!dir) return fail(dir.error());
    std::string name = spelling_in(dir->get(), std::string(names.back()));
    return ParentAt{std::move(*dir), std::move(name)};
}

namespace {

EntryType type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISLNK(st.st_mode)) return EntryType::Link;
    return EntryType::Other;
}

}  // namespace

EntryType entry_type_inside(const std::filesystem::path& root, std::string_view rel) {
    if (rel.empty()) return EntryType::Folder;
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) {
        // A missing folder on the way (in either spelling): nothing there.
        return parent.error().io == std::errc::no_such_file_or_directory ? EntryType::None : EntryType::Other;
    }
    return entry_type_at(*parent);
}

Standing what_stands_at(const std::filesystem::path& root, std::string_view rel) {
    const auto names = split_names(rel);
    if (names.empty()) return {EntryType::Folder, false};
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return {errno == ENOENT ? EntryType::None : EntryType::Other, true};
    UniqueFd dir(top);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!usable_name(names[i])) return {EntryType::Other, true};
        const std::string name = spelling_in(dir.get(), std::string(names[i]));
        struct stat st{};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno == ENOENT ? EntryType::None : EntryType::Other, i + 1 < names.size()};
        if (i + 1 == names.size()) return {type_of(st), false};
        if (!S_ISDIR(st.st_mode)) return {type_of(st), true};
        auto next = open_child_folder(dir.get(), name, false);
        if (!next) return {EntryType::Other, true};
        dir = std::move(*next);
    }
    return {};
}

EntryType entry_type_at(const ParentAt& entry) {
    struct stat st{};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryType::None : EntryType::Other;
    return type_of(st);
}

std::optional<SizeMtime> regular_file_inside(const std::filesystem::path& root, std::string_view rel) {
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) return std::nullopt;
    return regular_file_at(*parent);
}

std::optional<SizeMtime> regular_file_at(const ParentAt& entry) {
    struct stat st{};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return SizeMtime{static_cast<std::uint64_t>(st.st_size), mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::optional<std::int64_t> mtime_inside(const std::filesystem::path& root, std::string_view rel) {
    struct stat st{};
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
    std::string_view top = root.native();
    while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
    if (absolute.substr(0, top.size()) != top) return std::nullopt;
    std::string_view rest = absolute.substr(top.size());
    if (top != "/") {
        if (rest.empty() || rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace

std::optional<std::string> relative_inside(const std::filesystem::path& root, std::string_view absolute) {
    const auto rest = rest_inside(root, absolute);
    if (!rest) return std::nullopt;
    return std::string(*rest);
}

bool snapshot_still_there(const std::filesystem::path& root, const LocalEntry& snapshot) {
    const auto rel = relative_inside(root, snapshot.abs_path);
    if (!rel) return false;
    const auto now = regular_file_inside(root, *rel);
    return now && now->size == snapshot.size && now->mtime == snapshot.mtime;
}

bool still_as_snapshot(int fd, const LocalEntry& snapshot) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && same_file(st, SizeMtime{snapshot.size, snapshot.mtime});
}

Result<std::optional<UniqueFd>> open_snapshot(const std::filesystem::path& root, const LocalEntry& snapshot) {
    if (!rest_inside(root, snapshot.abs_path)) return std::optional<UniqueFd>();
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail(SyncError::from_errno(errno));
    return open_snapshot(top.get(), root, snapshot);
}

Result<std::optional<UniqueFd>> open_snapshot(int root_fd, const std::filesystem::path& root,
                                              const LocalEntry& snapshot) {
    const auto rel = rest_inside(root, snapshot.abs_path);
    if (!rel) return std::optional<UniqueFd>();
    auto file = open_file_beneath(root_fd, *rel, O_RDONLY);
    if (!file && file.error().io == std::errc::no_such_file_or_directory && !ascii_only(*rel)) {
        // A folder on its way, or the file itself, may be spelled in the
        // other normalisation on disk: the same file, reached name by name.
        auto parent = open_parent_inside(root, *rel, false);
        if (parent) file = open_file_at(parent->dir.get(), parent->name, O_RDONLY);
    }
    if (!file) {
        const auto& io = file.error().io;
        // Gone, or something else now at its name or on its way: it changed.
        if (io == std::errc::no_such_file_or_directory || io == std::errc::too_many_symbolic_link_levels ||
            io == std::errc::not_a_directory || io == not_a_regular_file().io ||
            io == std::errc::no_such_device_or_address)
            return std::optional<UniqueFd>();
        return fail(file.error());
    }
    if (!still_as_snapshot(file->get(), snapshot)) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(*file));
}

void FolderFlushes::add(int dir_fd) {
    struct stat st{};
    if (::fstat(dir_fd, &st) != 0) {
        flush_folder(dir_fd);  // not to be told apart from the others: flushed at once
        return;
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (folders_.contains(key)) return;
    const int held = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        flush_folder(dir_fd);
        return;
    }
    folders_.emplace(key, UniqueFd(held));
}

void FolderFlushes::flush_all() {
    for (const auto& [_, folder] : folders_) flush_folder(folder.get());
    folders_.clear();
}

namespace {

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
    auto source = open_parent_inside(root, from, false);
    if (!source) return fail(source.error());
    auto target = open_parent_inside(root, to, true);
    if (!target) return fail(target.error());
    return rename_noreplace_at(*source, *target, later);
}

Result<Renamed> rename_noreplace_at(const ParentAt& source, const ParentAt& target, FolderFlushes* later) {
    const int err = rename_flags(source.dir.get(), source.name, target.dir.get(), target.name, RENAME_NOREPLACE);
    if (err == EEXIST) return Renamed::NameTaken;
    if (err != 0) return fail(SyncError::from_errno(err));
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

    if (::renameat2(sdir, sname.c_str(), tdir, tname.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            // Either side gone: a missing target means the planned file went away.
            struct stat st{};
            if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(SyncError::from_errno(err));
            return Replaced::NotExpected;
        }
        if (err != EINVAL) return fail(SyncError::from_errno(err));
        // No exchange on this file system: check, then replace, with the
        // smallest window this leaves.
        struct stat st{};
        if (::fstatat(tdir, tname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, expected))
            return Replaced::NotExpected;
        if (::renameat(sdir, sname.c_str(), tdir, tname.c_str()) != 0) return fail(SyncError::from_errno(errno));
        flush_now_or_later(tdir, later);
        return Replaced::Done;
    }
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
    auto source = open_parent_inside(root, from, false);
    if (!source) return fail(source.error());
    auto target = open_parent_inside(root, to, true);
    if (!target) return fail(target.error());
    struct stat from_st{};
    struct stat to_st{};
    if (::fstatat(source->dir.get(), source->name.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(SyncError::from_errno(errno));
    const bool same = ::fstatat(target->dir.get(), target->name.c_str(), &to_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    if (!same) return rename_noreplace_at(*source, *target);
    // Both names find one entry. A rename onto the same entry does nothing,
    // so it goes through a passing name of its own first.
    const std::string passing = ".dravik-case-" + std::to_string(from_st.st_ino);
    if (::renameat2(source->dir.get(), source->name.c_str(), source->dir.get(), passing.c_str(), RENAME_NOREPLACE) != 0)
        return fail(SyncError::from_errno(errno));
    const int err = rename_flags(source->dir.get(), passing, target->dir.get(), target->name, RENAME_NOREPLACE);
    if (err != 0) {
        ::renameat2(source->dir.get(), passing.c_str(), source->dir.get(), source->name.c_str(), RENAME_NOREPLACE);
        if (err == EEXIST) return Renamed::NameTaken;
        return fail(SyncError::from_errno(err));
    }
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
    std::size_t start = 0;
    for (;;) {
        const auto from_slash = source.find('/', start);
        const auto to_slash = to.find('/', start);
        if (from_slash == std::string::npos || to_slash == std::string::npos || from_slash != to_slash) break;
        const std::string_view was = std::string_view(source).substr(0, from_slash);
        const std::string_view now = to.substr(0, to_slash);
        if (was != now) {
            auto renamed = rename_entry_same_or_noreplace(root, was, now);
            if (!renamed || *renamed != Renamed::Done) return renamed;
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
    auto top = open_folder_inside(root, rel, false);
    if (!top) return std::nullopt;
    std::vector<std::string> folders;
    std::vector<std::pair<UniqueFd, std::string>> open;  // a folder to list and its path below `rel` with "/"
    open.emplace_back(std::move(*top), "");
    std::size_t entries = 0;
    while (!open.empty()) {
        auto [folder, prefix] = std::move(open.back());
        open.pop_back();
        auto names = names_in_folder(folder.get());
        if (!names) return std::nullopt;
        for (const std::string& name : *names) {
            if (++entries > most) return std::nullopt;
            struct stat st{};
            if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
            std::string path = prefix + name;
            if (S_ISDIR(st.st_mode)) {
                auto child = open_child_folder(folder.get(), name, false);
                if (!child) return std::nullopt;
                folders.push_back(path);
                open.emplace_back(std::move(*child), std::move(path) + "/");
            } else if (!S_ISREG(st.st_mode) ||
                       !wanted(path, SizeMtime{static_cast<std::uint64_t>(st.st_size),
                                               mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)})) {
                return std::nullopt;
            }
        }
    }
    return folders;
}

Result<void> remove_file_inside(const std::filesystem::path& root, std::string_view rel) {
    auto parent = open_parent_inside(root, rel, false);
    if (!parent) return fail(parent.error());
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return fail(SyncError::from_errno(errno));
    flush_folder(parent->dir.get());
    return {};
}

Result<void> make_folders_inside(const std::filesystem::path& root, std::string_view rel) {
    auto dir = open_folder_inside(root, rel, true);
    if (!dir) return fail(dir.error());
    return {};
}

}  // namespace dravik
