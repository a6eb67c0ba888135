/*
 * Low-level file and folder operations on POSIX descriptors: whole-file reads capped at a size,
 * writes that loop over partial writes, replacement of a file through a randomly named temporary
 * beside it, private folder creation, fsync helpers, and opening or creating entries relative to
 * an open folder through resolve_beneath. Replacing a file needs four steps in this order:
 * create_file_at refuses names that already exist, write_all and flush_file run before the rename,
 * and flush_folder runs after it. Every write goes through a process-wide call that set_write_call
 * can put in place of ::write. Failures come back as SyncError values built from errno.
 */
#include "dravik/local/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/hex.hpp"
#include "dravik/local/resolve.hpp"

namespace dravik {
namespace {

// Null means ::write is used; any other value is read atomically by each write_all, so it may be
// changed while other threads write.
std::atomic<WriteCall> write_call{nullptr};

// The descriptor a walk ended at.
Result<UniqueFd> opened(Result<Resolved> walked) {
    // A failed walk passes its error on unchanged; a successful one gives up its descriptor to the
    // caller.
    if (!walked) return fail(walked.error());
    return std::move(walked->fd);
}

// A name for a temporary file that nobody else could have guessed beforehand.
std::string temporary_name(const std::string& beside) {
    unsigned char bytes[6] = {};
    // GRND_NONBLOCK makes getrandom fail at once instead of waiting when it cannot deliver, and a
    // short read is treated the same as a failure.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Never without a name: the exclusive create still refuses a planted one.
        const auto salt = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        // Each byte takes a differently shifted slice of the salt, so all six bytes are filled
        // even without random ones.
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(salt >> (i * 5));
    }
    // The name starts with a dot and repeats the target's name, followed by twelve lowercase hex
    // digits for the six bytes.
    return "." + beside + "." + hex_lower(std::span<const unsigned char>(bytes));
}

// Everything left to read from the open file, up to `limit` bytes.
Result<std::string> read_to_end(int fd, std::size_t limit) {
    // Reads from the current position of the descriptor, so a file already partly read yields only
    // its rest.
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is retried, and any other error ends the read with
        // nothing returned.
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        // A read of zero bytes is the end of the file, and what was gathered so far is the result,
        // which may be empty.
        if (n == 0) return content;
        // The limit is checked before appending. With a limit of 100 bytes, 90 gathered and 20
        // more read, 110 exceeds the limit and EFBIG is returned. A file of exactly 100 bytes
        // still fits.
        if (content.size() + static_cast<std::size_t>(n) > limit) return fail(SyncError::from_errno(EFBIG));
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// ---- Whole files --------------------------------------------------------------

void set_write_call(WriteCall call) { write_call.store(call); }

// True for a full device (ENOSPC) and for an exceeded disk quota (EDQUOT), but only on errors of
// the Io kind.
bool is_out_of_room(const SyncError& error) {
    return error.is(ErrorKind::Io) && (error.io == std::errc::no_space_on_device ||
                                       error.io == std::error_condition(EDQUOT, std::generic_category()));
}

Result<void> write_all(int fd, std::string_view bytes) {
    // Loaded once, so every chunk of this call goes through the same write function.
    const WriteCall call = write_call.load();
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered; the loop writes the rest from where it
        // stopped until nothing is left.
        const ssize_t n = call ? call(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        // A zero-byte write removes nothing, so the loop tries again with the same bytes.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one, before regular_only rejects either.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) return fail(SyncError::from_errno(errno));
    // The descriptor is checked with fstat after opening, so the type looked at is that of the
    // file actually opened.
    auto file = regular_only(UniqueFd(opened));
    if (!file) return fail(file.error());
    return read_to_end(file->get(), limit);
}

Result<std::string> read_whole_file_at(int dir_fd, const std::string& name, std::size_t limit) {
    // The name passes usable_name and is opened beneath dir_fd; the limit applies just as in
    // read_whole_file.
    auto file = open_file_at(dir_fd, name, O_RDONLY);
    if (!file) return fail(file.error());
    return read_to_end(file->get(), limit);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A bare file name is replaced in the current working folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    // The final name is checked here as well, since the rename at the end does not go through
    // create_file_at.
    if (!usable_name(name)) return fail(SyncError::from_errno(EINVAL));
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(SyncError::from_errno(errno));

    std::string temp;
    // Starting from an EEXIST failure makes the loop below run at least once.
    Result<UniqueFd> file = fail(SyncError::from_errno(EEXIST));
    // Up to eight random names are tried, and a retry only happens while the create failed because
    // the name was taken. Any other error stops the loop at once.
    for (int attempt = 0; attempt < 8 && !file && file.error().io == std::errc::file_exists; ++attempt) {
        temp = temporary_name(name);
        file = create_file_at(dir.get(), temp, O_WRONLY, mode);
    }
    if (!file) return fail(file.error());
    // Every failure after the create removes the temporary, so only a successful rename leaves a
    // new name in the folder.
    const auto discard = [&](SyncError error) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(std::move(error));
    };
    if (auto written = write_all(file->get(), bytes); !written) return discard(written.error());
    // Flushed before the rename: a crash must not leave an empty file in the old one's place.
    if (auto flushed = flush_file(file->get()); !flushed) return discard(flushed.error());
    // A close error is treated as a failure as well, and the old file stays in place.
    if (file->close() != 0) return discard(SyncError::from_errno(errno));
    // Both names are in the one folder, so the rename swaps the new content in under the old name
    // in a single step.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return discard(SyncError::from_errno(errno));
    // Makes the rename itself lasting. Its errors are not reported, so success here means the data
    // was flushed and the rename done.
    flush_folder(dir.get());
    return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
    // An empty path has nothing to make and is reported as missing.
    if (folder.empty()) return fail(SyncError::from_errno(ENOENT));
    std::filesystem::path partial;
    // Each prefix of the path is made in turn with mode 0700, which the umask may narrow. For
    // "/x/y", "/" is skipped as the root, then "/x" and "/x/y" are made.
    for (const auto& part : folder) {
        partial /= part;
        if (part == partial.root_path() || part == partial.root_directory()) continue;
        // A prefix that already exists is accepted as it stands, whatever its mode.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(SyncError::from_errno(errno));
    }
    struct stat st{};
    // stat follows links, so a final link to a folder counts as a folder here.
    if (::stat(folder.c_str(), &st) != 0) return fail(SyncError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(SyncError::from_errno(ENOTDIR));
    return {};
}

// Only the group and other permission bits are removed; anything else about the folder is left
// alone.
Result<void> narrow_to_owner(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(SyncError::from_errno(errno));
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return fail(SyncError::from_errno(errno));
    // Only our own folder is narrowed; a folder someone lent us keeps its modes.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        // The mask keeps the owner's bits and the setuid, setgid and sticky bits while dropping
        // the file type bits. Mode 0755 becomes 0700, and 02775 becomes 02700.
        if (::fchmod(dir.get(), st.st_mode & 07700) != 0) return fail(SyncError::from_errno(errno));
    }
    return {};
}

Result<void> flush_file(int fd) {
    // Retried as long as a signal interrupts it; the first other error is returned.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(SyncError::from_errno(errno));
    }
    return {};
}

// Any error other than an interruption is dropped, so callers cannot tell whether the folder
// reached the disk.
void flush_folder(int dir_fd) {
    while (::fsync(dir_fd) != 0 && errno == EINTR) {}
}

// ---- Opening relative to a checked folder --------------------------------------

SyncError not_a_regular_file() {
    // Linux has no error number of its own for "not a regular file".
    return SyncError::from_errno(ENOTSUP);
}

// Takes ownership of the descriptor. On failure it is closed as the parameter goes away; on
// success it is handed back.
Result<UniqueFd> regular_only(UniqueFd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(SyncError::from_errno(errno));
    // Pipes, folders, devices and sockets all fail with the error from not_a_regular_file.
    if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file());
    return fd;
}

Result<UniqueFd> open_file_beneath(int dir_fd, std::string_view rel, int access, mode_t mode) {
    // access and mode are passed through unchanged, so flags such as O_CREAT | O_EXCL reach the
    // final open.
    return opened(resolve_beneath(dir_fd, rel, Resolve::Regular, access, mode));
}

Result<UniqueFd> open_folder_beneath(int dir_fd, std::string_view rel, bool create, mode_t mode) {
    // With create the folders on the way are asked to be made as well; access flags do not apply
    // to folders.
    return opened(resolve_beneath(dir_fd, rel, create ? Resolve::Create : Resolve::Folder, 0, mode));
}

// A name, not a path, must pass usable_name. O_CREAT | O_EXCL refuse a name that already exists
// with EEXIST, which the retry loop in replace_file depends on.
Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, int access, mode_t mode) {
    if (!usable_name(name)) return fail(SyncError::from_errno(EINVAL));
    return open_file_beneath(dir_fd, name, access | O_CREAT | O_EXCL, mode);
}

Result<UniqueFd> create_file_linked_at(int dir_fd, const std::string& name, int access, mode_t mode) {
    if (!usable_name(name)) return fail(SyncError::from_errno(EINVAL));
    // O_TMPFILE makes a file with no name in the folder. Where the file system or kernel refuses
    // it, the plain exclusive create is used.
    UniqueFd unnamed(::openat(dir_fd, ".", access | O_TMPFILE | kContentOpenFlags, mode));
    if (!unnamed) return create_file_at(dir_fd, name, access, mode);
    // Named through its descriptor's entry in /proc, which needs no privilege
    // (naming the descriptor itself does). Never over anything at the name.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    // linkat never links over an existing name, so an entry already at the name is left as it is.
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
    // A taken name is reported, not retried through create_file_at, which would refuse it too.
    if (errno == EEXIST) return fail(SyncError::from_errno(EEXIST));
    // Any other failure to name the file (for example no /proc) drops the unnamed file as its
    // descriptor closes, and creates the file by name instead.
    return create_file_at(dir_fd, name, access, mode);
}

Result<std::vector<FolderEntry>> entries_in_folder(int folder) {
    // A fresh descriptor is opened because fdopendir takes over the one it gets and closedir
    // closes it; the caller's descriptor stays open and its position is left untouched.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return fail(SyncError::from_errno(errno));
    // Without a DIR the fresh descriptor still belongs to this function and is closed here.
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return fail(SyncError::from_errno(errno));
    }
    std::vector<FolderEntry> entries;
    // Entries come in the order the file system lists them, not sorted. Each entry's d_type is
    // passed on as the listing gives it and may be DT_UNKNOWN on some file systems.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    return entries;
}

// Same listing as entries_in_folder without the types, in the same order.
Result<std::vector<std::string>> names_in_folder(int folder) {
    auto entries = entries_in_folder(folder);
    if (!entries) return fail(std::move(entries.error()));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (FolderEntry& entry : *entries) names.push_back(std::move(entry.name));
    return names;
}

Result<UniqueFd> open_file_at(int dir_fd, const std::string& name, int access) {
    // Refused with EINVAL unless the name is usable; no path with folders may come through here.
    if (!usable_name(name)) return fail(SyncError::from_errno(EINVAL));
    return open_file_beneath(dir_fd, name, access);
}

}  // namespace dravik
