#include "dravik/local/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/thread_group.hpp"
#include "dravik/base/hex.hpp"
#include "dravik/base/notices.hpp"
#include "dravik/base/unique_fd.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"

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

// What one listed entry is, decided from its name and its metadata alone.
enum class Found : std::uint8_t { Skip, File, Folder, Other, Unreadable };

struct Item {
    Found found = Found::Skip;
    bool with_text = false;  // Unreadable: with a problem line
    std::string rel;
    std::string listed;  // Folder: the name exactly as listed, to open it by
    LocalEntry entry;    // File
};

// A run of one folder's listing, every entry decided, in listing order. The
// folder stays open while its subfolders are opened relative to it and, when
// the run stopped short (`more`), while the rest of it is listed.
struct Listed {
    std::shared_ptr<DIR> dir;  // null when the folder could not be opened
    int open_error = 0;
    dev_t device = 0;        // the file system the folder is on
    bool more = false;       // the listing has entries after these
    bool broke_off = false;  // the listing failed part-way
    std::vector<Item> items;
    // The first subfolder of `items`, listed by a listing thread along with
    // this folder (see `ListingAhead`), and where it is in `items`.
    std::unique_ptr<Listed> first_folder;
    std::size_t first_folder_at = 0;
};

// Entries decided at a time: what a large folder holds in memory beyond its
// files' own records.
constexpr std::size_t kItemsAtOnce = 1024;

// `listed` is the name exactly as the file system gave it.
Item decide(int dir_fd, unsigned char type, const char* listed, const std::string& parent_rel,
            const std::string& parent_abs, const Rules& rules) {
    const std::string_view name = listed;
    Item item;
    const auto unreadable = [&](std::string rel, bool with_text) {
        item.found = Found::Unreadable;
        item.with_text = with_text;
        item.rel = std::move(rel);
        return std::move(item);
    };
    if (!utf8_valid(name)) return unreadable(join_rel(parent_rel, utf8_lossy(name)), true);
    if (is_junk_name(name)) return item;
    const std::string normal = nfc(name);
    std::string rel = join_rel(parent_rel, normal);

    // The type comes from the listing where the file system gives it.
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, listed, &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable(std::move(rel), false);
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    const bool is_dir = type == DT_DIR;
    if (rules_component_match(rules, normal, !is_dir)) return item;
    if (type == DT_LNK) {
        // Never followed; but it holds its name, and what the service has there.
        item.found = Found::Other;
        item.rel = std::move(rel);
        return item;
    }
    if (!valid_name(normal) || rel.size() > kMaxPathBytes) return unreadable(std::move(rel), true);

    if (is_dir) {
        item.found = Found::Folder;
        item.rel = std::move(rel);
        item.listed = name;
        return item;
    }
    if (type != DT_REG) {  // pipes, sockets, devices
        item.found = Found::Other;
        item.rel = std::move(rel);
        return item;
    }

    if (!have_stat && ::fstatat(dir_fd, listed, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return unreadable(std::move(rel), false);
        return item;
    }
    // Replaced by something else since it was listed: leave it alone this pass.
    if (!S_ISREG(st.st_mode)) return unreadable(std::move(rel), false);
    item.found = Found::File;
    item.rel = std::move(rel);
    // A name listed in NFC is the last part of `rel`: the walk writes the
    // absolute path out only where its folder is not listed as its own path.
    item.entry = LocalEntry{name == normal ? std::string() : join(parent_abs, name),
                            static_cast<std::uint64_t>(st.st_size), mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    return item;
}

// Lists the next run of an open folder into `into.items` (cleared first).
void list_more(Listed& into, const std::string& rel, const std::string& abs, const Rules& rules) {
    into.items.clear();
    into.first_folder.reset();
    into.more = false;
    DIR* dir = into.dir.get();
    const int dir_fd = ::dirfd(dir);
    while (into.items.size() < kItemsAtOnce) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // A listing that fails part-way is not read on: a further read
            // would only fail again, or loop on the same entry.
            into.broke_off = errno != 0;
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Item item = decide(dir_fd, entry->d_type, entry->d_name, rel, abs, rules);
        if (item.found != Found::Skip) into.items.push_back(std::move(item));
    }
    into.more = true;
}

// Opens a folder relative to an open one (or, with AT_FDCWD, a path) and
// lists the first run of it.
Listed list_folder(int at, const char* name, int extra_flags, const std::string& rel, const std::string& abs,
                   const Rules& rules) {
    Listed listed;
    Listing dir = open_listing(at, name, extra_flags, listed.open_error);
    if (!dir) return listed;
    struct stat st{};
    if (::fstat(::dirfd(dir.get()), &st) != 0) {
        listed.open_error = errno;
        return listed;
    }
    listed.device = st.st_dev;
    listed.dir = std::shared_ptr<DIR>(dir.release(), DirCloser{});
    list_more(listed, rel, abs, rules);
    return listed;
}

// A subfolder to list ahead of the walk: listed by whichever comes to it
// first, a listing thread or the walk itself.
//
// A listing thread also lists the first subfolder of the folder it listed,
// and that one's first, and so on down a few levels: the walk comes to each
// of them right after the folder above, and in a deep tree most folders hold
// one subfolder and little else, which the walk would otherwise list itself
// one after another. Only on the walk's own file system.
struct ListingAhead {
    // Folders listed down the first subfolders, besides the folder itself.
    static constexpr int kFirstFoldersDown = 6;

    std::atomic<bool> claimed{false};
    std::shared_ptr<DIR> parent;  // holds the folder it is opened in open
    std::string listed, rel, abs;
    dev_t device = 0;  // the walk's file system
    std::promise<Listed> promise;
    std::future<Listed> future = promise.get_future();

    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    // `down`: whether to list the first subfolders too (a listing thread does).
    Listed list(const Rules& rules, bool down) {
        Listed out = list_folder(::dirfd(parent.get()), listed.c_str(), O_NOFOLLOW, rel, abs, rules);
        parent.reset();
        if (down) list_first_folders(out, abs, rules, kFirstFoldersDown);
        return out;
    }

private:
    void list_first_folders(Listed& above, const std::string& above_abs, const Rules& rules, int levels) const {
        if (levels == 0 || !above.dir || above.device != device || above.more) return;
        const auto first = std::find_if(above.items.begin(), above.items.end(),
                                        [](const Item& item) { return item.found == Found::Folder; });
        if (first == above.items.end()) return;
        std::string first_abs = join(above_abs, first->listed);
        above.first_folder = std::make_unique<Listed>(
            list_folder(::dirfd(above.dir.get()), first->listed.c_str(), O_NOFOLLOW, first->rel, first_abs, rules));
        above.first_folder_at = static_cast<std::size_t>(first - above.items.begin());
        list_first_folders(*above.first_folder, first_abs, rules, levels - 1);
    }
};

// Threads that list and read the metadata of folders the walk comes to next,
// so that the walk itself only puts what they found in order. The kernel's
// part of reading metadata is most of a walk's time.
class ListingThreads {
public:
    // How many listings may wait for a thread: those the walk keeps ahead,
    // and as many more that the walk has since made itself.
    static constexpr std::size_t kQueued = 96;

    // The threads start when the first subfolder is to be listed ahead: a
    // folder without subfolders is walked without any.
    ListingThreads(unsigned count, const Rules& rules) : rules_(rules), count_(count) {}

    bool any() const { return count_ > 0; }

    void add(std::shared_ptr<ListingAhead> ahead) {
        if (threads_.empty()) start();
        // With no thread, the walk lists it itself (it takes what is queued
        // as it comes to it).
        (void)queue_.push(std::move(ahead));
    }

    // The listing of `ahead`: made here when no thread has started on it.
    Listed take(ListingAhead& ahead) {
        if (ahead.claim()) return ahead.list(rules_, false);
        return ahead.future.get();
    }

private:
    void start() {
        for (unsigned i = 0; i < count_; ++i) {
            if (!threads_.start([this](const std::stop_token& stop) { run(stop); })) {
                // No thread to spare: the walk lists every folder itself.
                threads_.request_stop();
                threads_.join();
                count_ = 0;
                return;
            }
        }
    }

    void run(const std::stop_token& stop) {
        while (auto ahead = queue_.pop(stop)) {
            if (!(*ahead)->claim()) continue;
            try {
                (*ahead)->promise.set_value((*ahead)->list(rules_, true));
            } catch (...) {
                (*ahead)->promise.set_exception(std::current_exception());
            }
        }
    }

    const Rules& rules_;
    unsigned count_;
    BoundedQueue<std::shared_ptr<ListingAhead>> queue_{kQueued};
    ThreadGroup threads_;  // stopped and joined before the queue goes
};

// Listing threads for one walk: a few, and none on a single core.
unsigned listing_thread_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min(3u, cores - 1);
}

// One walk of one tree. Each folder costs one listing; each file one metadata
// read relative to its open folder, so no path is resolved twice. The walk
// goes depth first in listing order, while listing threads list the subfolders it
// comes to next; what it finds is put in order here alone, so the result is
// the same whoever listed what.
class Walker {
public:
    // `device`: the file system of the top folder, the one the walk stays on.
    Walker(const Rules& rules, LocalScan& scan, dev_t device)
        : rules_(rules), scan_(scan), device_(device), listing_threads_(listing_thread_count(), rules) {}

    void walk(Listed& here, const std::string& rel, const std::string& abs) {
        // Whether the folder is listed as its own path: then so is every file
        // listed in NFC in it, and the scan leaves its absolute path out.
        const bool listed_as_path = rel.empty() ? abs == scan_.root : abs == join(scan_.root, rel);
        for (;;) {
            std::deque<std::pair<std::size_t, std::shared_ptr<ListingAhead>>> ahead;
            std::size_t next_folder = 0;  // where to look for the next subfolder to list ahead
            // `from`: the entry the walk comes to next. A subfolder there is
            // listed by the walk itself at once: handed to a thread, it would
            // cost a thread's wake-up and the walk would only wait for it (in
            // a deep tree most folders hold one subfolder and nothing else).
            const auto list_ahead = [&](std::size_t from) {
                while (listing_threads_.any() && ahead.size() < kAheadPerFolder && waiting_ < kAheadInAll) {
                    while (next_folder < here.items.size() && here.items[next_folder].found != Found::Folder)
                        ++next_folder;
                    if (next_folder == here.items.size()) return;
                    if (next_folder == from || (here.first_folder && next_folder == here.first_folder_at)) {
                        ++next_folder;
                        continue;
                    }
                    const Item& item = here.items[next_folder];
                    auto task = std::make_shared<ListingAhead>();
                    task->parent = here.dir;
                    task->listed = item.listed;
                    task->rel = item.rel;
                    task->abs = join(abs, item.listed);
                    task->device = device_;
                    ahead.emplace_back(next_folder++, task);
                    ++waiting_;
                    listing_threads_.add(std::move(task));
                }
            };
            list_ahead(0);
            for (std::size_t at = 0; at < here.items.size(); ++at) {
                Item& item = here.items[at];
                switch (item.found) {
                    case Found::Skip:
                        break;
                    case Found::File:
                        if (item.entry.abs_path.empty() && !listed_as_path)
                            item.entry.abs_path = join(abs, last_component(item.rel));
                        pending_.emplace_back(std::move(item.rel), std::move(item.entry));
                        if (pending_.size() == kFilesAtOnce) keep();
                        break;
                    case Found::Other:
                        scan_.others.push_back(std::move(item.rel));
                        break;
                    case Found::Unreadable:
                        unreadable(std::move(item.rel), item.with_text);
                        break;
                    case Found::Folder: {
                        Listed child;
                        if (here.first_folder && here.first_folder_at == at) {
                            child = std::move(*here.first_folder);
                            here.first_folder.reset();
                        } else if (!ahead.empty() && ahead.front().first == at) {
                            const auto task = std::move(ahead.front().second);
                            ahead.pop_front();
                            --waiting_;
                            child = listing_threads_.take(*task);
                        } else {
                            child = list_folder(::dirfd(here.dir.get()), item.listed.c_str(), O_NOFOLLOW, item.rel,
                                                join(abs, item.listed), rules_);
                            next_folder = std::max(next_folder, at + 1);
                        }
                        list_ahead(at + 1);
                        if (!child.dir) {
                            if (child.open_error != ENOENT) {
                                unreadable(std::move(item.rel), true, Notice::FolderUnopenable);
                            }
                            break;
                        }
                        // Another file system mounted here: the walk stays on the
                        // folder's own, and what lies behind the mount is left alone.
                        if (child.device != device_) {
                            unreadable(std::move(item.rel), true, Notice::MountedInside);
                            break;
                        }
                        scan_.dirs.insert(item.rel);
                        keep();
                        walk(child, item.rel, join(abs, item.listed));
                        break;
                    }
                }
            }
            if (!here.more) break;
            list_more(here, rel, abs, rules_);
        }
        if (here.broke_off) scan_.unreadable.push_back(rel);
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
        for (const auto& [path, _] : pending_) note_folders_of(path);
        auto hint = scan_.files.end();
        for (const std::uint32_t at : order_) {
            auto& [path, entry] = pending_[at];
            hint = std::next(scan_.files.insert_or_assign(hint, std::move(path), std::move(entry)));
        }
        pending_.clear();
    }

    // Notes the folders on the way to a file as holding files. Most files
    // are in the folder of the file before; once a folder is noted, so are
    // all above it.
    void note_folders_of(std::string_view path) {
        const auto last_slash = path.rfind('/');
        if (last_slash == std::string_view::npos) return;
        const std::string_view folder = path.substr(0, last_slash);
        if (folder == last_folder_) return;
        last_folder_ = folder;
        for (std::string_view rest = folder;;) {
            if (!scan_.dirs_with_files.emplace(rest).second) return;
            const auto slash = rest.rfind('/');
            if (slash == std::string_view::npos) return;
            rest = rest.substr(0, slash);
        }
    }

    void unreadable(std::string rel, bool with_text, Notice why = Notice::NameNotForDravik) {
        if (with_text) scan_.scan_problems.emplace_back(rel, notice_text(why));
        scan_.unreadable.push_back(std::move(rel));
    }

    static constexpr std::size_t kFilesAtOnce = 256;
    // Subfolders listed ahead: of one folder, and in all (each holds a folder open).
    static constexpr std::size_t kAheadPerFolder = 4;
    static constexpr std::size_t kAheadInAll = 48;

    const Rules& rules_;
    LocalScan& scan_;
    dev_t device_;
    ListingThreads listing_threads_;
    std::size_t waiting_ = 0;  // subfolders listed ahead and not yet walked
    // Files listed and not yet in the map, in listing order, and their order
    // by path: kept from folder to folder, so that neither is made anew.
    std::vector<std::pair<std::string, LocalEntry>> pending_;
    std::vector<std::uint32_t> order_;
    std::string last_folder_;  // the folder of the last file noted by `note_folders_of`
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

TreeShape shape_of(const LocalScan& scan) {
    return TreeShape{scan.dirs, scan.dirs_with_files, scan.unreadable, scan.others, std::nullopt, {}, std::nullopt};
}

PathText::PathText(std::string_view text) {
    if (text.empty()) return;
    const std::size_t size = text.size();
    bytes_ = std::make_unique_for_overwrite<char[]>(sizeof size + size);
    std::memcpy(bytes_.get(), &size, sizeof size);
    std::memcpy(bytes_.get() + sizeof size, text.data(), size);
}

PathText& PathText::operator=(const PathText& other) {
    if (this != &other) *this = PathText(other.view());
    return *this;
}

std::string_view PathText::view() const noexcept {
    if (!bytes_) return {};
    std::size_t size = 0;
    std::memcpy(&size, bytes_.get(), sizeof size);
    return {bytes_.get() + sizeof size, size};
}

std::ostream& operator<<(std::ostream& out, const PathText& text) { return out << text.view(); }

std::string absolute_in(const std::filesystem::path& root, std::string_view path) { return join(root.native(), path); }

std::string scanned_path(const std::filesystem::path& root, std::string_view rel, const LocalEntry& entry) {
    return entry.abs_path.empty() ? absolute_in(root, rel) : entry.abs_path.str();
}

LocalEntry scanned_entry(const std::filesystem::path& root, std::string_view rel, const LocalEntry& entry) {
    return LocalEntry{scanned_path(root, rel, entry), entry.size, entry.mtime};
}

std::string LocalScan::abs_path(const std::string& rel) const {
    const LocalEntry& file = files.at(rel);
    return file.abs_path.empty() ? join(root, rel) : file.abs_path.str();
}

LocalEntry LocalScan::entry(const std::string& rel) const {
    const LocalEntry& file = files.at(rel);
    return LocalEntry{abs_path(rel), file.size, file.mtime};
}

Result<LocalScan> scan_tree(const std::filesystem::path& root, const Rules& rules) {
    const std::string abs = root.string();
    Listed top = list_folder(AT_FDCWD, root.c_str(), 0, std::string(), abs, rules);
    if (!top.dir) return fail(SyncError::from_errno(top.open_error));
    LocalScan scan;
    scan.root = abs;
    Walker walker(rules, scan, top.device);
    walker.walk(top, std::string(), abs);
    return scan;
}

namespace {

// The digest fetched once for the whole program: handing OpenSSL its built-in
// name at every start looks the implementation up again each time, which on a
// folder of small files costs more than a file's hashing itself.
const EVP_MD* sha256_digest() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md ? md : EVP_sha256();
    }();
    return fetched;
}

}  // namespace

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx{EVP_MD_CTX_new()};
    bool ready = ctx && EVP_DigestInit_ex(ctx.get(), sha256_digest(), nullptr) == 1;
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
    // A small file is read through a block on the stack; the 1 MiB block is
    // made only for a file that fills that one (made for every small file, it
    // cost more than the hashing: a large allocation first tidies the heap).
    constexpr std::size_t kSmallBlock = 64 << 10;
    constexpr std::size_t kBlock = 1 << 20;
    unsigned char small[kSmallBlock];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* buffer = small;
    std::size_t block = kSmallBlock;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, block, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        if (n == 0) break;
        hasher.update(buffer, static_cast<std::size_t>(n));
        at += n;
        if (!large && static_cast<std::size_t>(at) >= kSmallBlock) {
            large = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
            buffer = large.get();
            block = kBlock;
        }
    }
    auto hash = hasher.finish();
    if (!hash) return fail(SyncError::from_errno(EIO));
    return std::move(*hash);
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
    constexpr std::int64_t kSettleNs = 2'000'000'000;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
    const std::int64_t when = std::max<std::int64_t>(mtime, 0);
    if (when <= now) return now - when >= kSettleNs;
    return when - now > kSettleNs;
}

}  // namespace dravik
