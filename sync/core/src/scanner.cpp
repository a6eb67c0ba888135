#include "dravik/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "dravik/file_io.hpp"
#include "dravik/names.hpp"
#include "dravik/notices.hpp"
#include "dravik/unique_fd.hpp"

namespace dravik {
namespace {

constexpr std::size_t kMaxPathBytes = 1000;

// An open folder listing, closed when it goes out of scope.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Opens a listing relative to an open folder (or, with AT_FDCWD, a path).
// Symbolic links are refused, so the walk can never leave the tree.
Listing open_listing(int at, const char* name, int extra_flags, int& error) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    return Listing(dir);
}

std::string join(const std::string& parent, std::string_view name) {
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path = parent;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string join_rel(const std::string& parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    return join(parent, name);
}

// One walk of one tree. Each folder costs one listing; each file one metadata
// read relative to its open folder, so no path is resolved twice.
class Walker {
public:
    Walker(const Rules& rules, LocalScan& scan) : rules_(rules), scan_(scan) {}

    void walk(DIR* dir, const std::string& rel, const std::string& abs) {
        const int dir_fd = ::dirfd(dir);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                // A listing that fails part-way is not read on: a further read
                // would only fail again, or loop on the same entry.
                if (errno != 0) scan_.unreadable.push_back(rel);
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            visit(dir_fd, entry->d_type, entry->d_name, rel, abs);
            if (pending_.size() == kFilesAtOnce) keep();
        }
        keep();
    }

private:
    // Puts the files listed since the last time into the sorted map in their
    // order, each right after the one before, so that a file costs a
    // comparison or two there instead of a search of the whole map. Of two
    // names alike in NFC the one listed last goes in last and is kept, as it
    // would be one by one. Done before a folder is walked into, at the end of
    // a listing, and every so many files in a large folder.
    void keep() {
        order_.resize(pending_.size());
        std::iota(order_.begin(), order_.end(), std::uint32_t{0});
        std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int by_path = pending_[a].first.compare(pending_[b].first);
            return by_path < 0 || (by_path == 0 && a < b);
        });
        auto hint = scan_.files.end();
        for (const std::uint32_t at : order_) {
            auto& [path, entry] = pending_[at];
            hint = std::next(scan_.files.insert_or_assign(hint, std::move(path), std::move(entry)));
        }
        pending_.clear();
    }

    void unreadable(std::string rel, bool with_text, Notice why = Notice::NameNotForDravik) {
        if (with_text) scan_.scan_problems.emplace_back(rel, notice_text(why));
        scan_.unreadable.push_back(std::move(rel));
    }

    // `listed` is the name exactly as the file system gave it.
    void visit(int dir_fd, unsigned char type, const char* listed, const std::string& parent_rel,
               const std::string& parent_abs) {
        const std::string_view name = listed;
        if (!utf8_valid(name)) {
            unreadable(join_rel(parent_rel, utf8_lossy(name)), true);
            return;
        }
        if (is_junk_name(name)) return;
        const std::string normal = nfc(name);
        std::string rel = join_rel(parent_rel, normal);

        // The type comes from the listing where the file system gives it.
        struct stat st{};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, listed, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                unreadable(std::move(rel), false);
                return;
            }
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        const bool is_dir = type == DT_DIR;
        if (rules_component_match(rules_, normal, !is_dir)) return;
        if (type == DT_LNK) {
            // Never followed; but it holds its name, and what the service has there.
            scan_.others.push_back(std::move(rel));
            return;
        }
        if (!valid_name(normal) || rel.size() > kMaxPathBytes) {
            unreadable(std::move(rel), true);
            return;
        }

        if (is_dir) {
            int error = 0;
            Listing child = open_listing(dir_fd, listed, O_NOFOLLOW, error);
            if (!child) {
                if (error != ENOENT) unreadable(std::move(rel), true, Notice::FolderUnopenable);
                return;
            }
            scan_.dirs.insert(rel);
            keep();
            walk(child.get(), rel, join(parent_abs, name));
            return;
        }
        if (type != DT_REG) {  // pipes, sockets, devices
            scan_.others.push_back(std::move(rel));
            return;
        }

        if (!have_stat && ::fstatat(dir_fd, listed, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) unreadable(std::move(rel), false);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            // Replaced by something else since it was listed: leave it alone this pass.
            unreadable(std::move(rel), false);
            return;
        }
        pending_.emplace_back(std::move(rel), LocalEntry{join(parent_abs, name), static_cast<std::uint64_t>(st.st_size),
                                                         mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }

    static constexpr std::size_t kFilesAtOnce = 256;

    const Rules& rules_;
    LocalScan& scan_;
    // Files listed and not yet in the map, in listing order, and their order
    // by path: kept from folder to folder, so that neither is made anew.
    std::vector<std::pair<std::string, LocalEntry>> pending_;
    std::vector<std::uint32_t> order_;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

TreeShape shape_of(const LocalScan& scan) {
    TreeShape shape{scan.dirs, {}, scan.unreadable, scan.others, std::nullopt};
    std::string_view last_folder;  // the folder of the file before: known, with all above it
    for (const auto& [path, _] : scan.files) {
        // In path order most files share the folder of the file before.
        const auto last_slash = path.rfind('/');
        if (last_slash == std::string::npos) continue;
        const std::string_view folder = std::string_view(path).substr(0, last_slash);
        if (folder == last_folder) continue;
        last_folder = folder;
        // Walk up from the file's folder; once a folder is known, so are all above it.
        std::string_view rest = path;
        for (auto slash = rest.rfind('/'); slash != std::string_view::npos; slash = rest.rfind('/')) {
            rest = rest.substr(0, slash);
            if (!shape.dirs_with_files.emplace(rest).second) break;
        }
    }
    return shape;
}

Result<LocalScan> scan_tree(const std::filesystem::path& root, const Rules& rules) {
    int error = 0;
    Listing top = open_listing(AT_FDCWD, root.c_str(), 0, error);
    if (!top) return fail(SyncError::from_errno(error));
    LocalScan scan;
    Walker walker(rules, scan);
    walker.walk(top.get(), std::string(), root.string());
    return scan;
}

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx{EVP_MD_CTX_new()};
    bool ready = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : context_(new Context) {}

Sha256::~Sha256() { delete context_; }

void Sha256::update(const void* data, std::size_t size) {
    if (context_->ready && EVP_DigestUpdate(context_->ctx.get(), data, size) != 1) context_->ready = false;
}

std::optional<std::string> Sha256::finish() {
    if (!context_->ready) return std::nullopt;
    context_->ready = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest, &length) != 1) return std::nullopt;
    return hex_lower(std::span<const unsigned char>(digest, length));
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
    const int opened = ::open(path.c_str(), O_RDONLY | kContentOpenFlags);
    if (opened < 0) return fail(SyncError::from_errno(errno));
    UniqueFd fd(opened);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(SyncError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file());
    return file_sha256(fd.get());
}

Result<std::string> file_sha256(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hasher;
    constexpr std::size_t kBlock = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kBlock, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        if (n == 0) break;
        hasher.update(buffer.get(), static_cast<std::size_t>(n));
        at += n;
    }
    auto hash = hasher.finish();
    if (!hash) return fail(SyncError::from_errno(EIO));
    return std::move(*hash);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= kBillion) return 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (seconds > (kMax - nanoseconds) / kBillion) return kMax;
    return seconds * kBillion + nanoseconds;
}

std::optional<SizeMtime> file_size_mtime(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SizeMtime{static_cast<std::uint64_t>(st.st_size), mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

bool mtime_settled(std::int64_t mtime, Clock& clock) {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::int64_t now = now_ns < 0 ? 0 : now_ns;
    // now - mtime > 1999999999, arranged so that no value of mtime can overflow.
    return mtime < now - 1'999'999'999;
}

}  // namespace dravik
