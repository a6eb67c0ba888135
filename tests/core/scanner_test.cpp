/*
 * Tests the local folder scanner and the helpers around it. Each fixture test builds a tree in a
 * fresh scratch folder with the file and dir helpers, runs scan_tree through scan, and checks the
 * files, dirs, links, unreadable paths and problems of the resulting LocalScan against exact
 * expectations. The trees cover junk names, links, rules, bad names, two Unicode spellings of one
 * name, unreadable folders and special files, plus a wide deep tree that is checked against a
 * plain readdir walk. Free tests cover path text storage, nanosecond times, the settled-time rule,
 * size and time lookup, SHA-256 and hex output.
 */
#include "dravik/local/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "dravik/base/hex.hpp"
#include "dravik/local/names.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/sha256.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture giving each test its own scratch folder as root_, with helpers that build entries
// relative to it and a scan wrapper that reports a failed scan without aborting the test.
class ScannerTest : public ::testing::Test {
protected:
    // TearDown runs before the members are destroyed, so the permissions are back in place before
    // the scratch folder is torn down.
    void TearDown() override {
        // Errors are collected in ec and ignored, so one entry that cannot be reached does not
        // stop the restoring walk. skip_permission_denied lets the walk pass over folders it still
        // cannot open.
        std::error_code ec;
        // Give back every permission a test took away, so the folder can go.
        for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Symlinks are skipped because fs::permissions follows them and would otherwise change
            // folders outside root_, such as the sibling folder a link points to.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }

    // Creates any missing parent folders, then writes content in binary mode. The default content
    // "x" makes every helper-made file one byte long, and the returned path is absolute.
    fs::path file(const std::string& rel, const std::string& content = "x") {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path dir(const std::string& rel) {
        fs::create_directories(root_ / rel);
        return root_ / rel;
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
    // returns a value. On failure it returns an empty LocalScan, so the later checks fail instead
    // of touching an empty result.
    LocalScan scan(const Rules& rules = {}) {
        auto result = scan_tree(root_, rules);
        EXPECT_TRUE(result) << (result ? "" : error_text(result.error()));
        return result ? std::move(*result) : LocalScan{};
    }
    // Keeps the iteration order of s.files. The tests compare the result with lists in byte order,
    // so those checks depend on that order.
    static std::vector<std::string> file_paths(const LocalScan& s) {
        std::vector<std::string> paths;
        paths.reserve(s.files.size());
        for (const auto& [p, e] : s.files) paths.push_back(p);
        return paths;
    }
    static std::vector<std::string> dir_paths(const LocalScan& s) { return {s.dirs.begin(), s.dirs.end()}; }

    // scratch_ is declared before root_, so it is constructed first and root_ can take its path.
    test::ScratchFolder scratch_;
    fs::path root_ = scratch_.path();
};

// An empty root gives an empty result in every part of the scan, while a top path that is missing
// or is not a folder makes the whole scan fail.
TEST_F(ScannerTest, EmptyFolderAndMissingFolder) {
    const auto empty = scan();
    EXPECT_TRUE(empty.files.empty());
    EXPECT_TRUE(empty.dirs.empty());
    EXPECT_TRUE(empty.unreadable.empty());
    EXPECT_TRUE(empty.scan_problems.empty());

    // A missing top folder is an Io error that carries the system error code.
    auto missing = scan_tree(root_ / "nowhere", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);

    file("plain.txt");
    // Only the kind of error is checked for a plain file given as the top folder; its error code
    // is left open.
    auto not_a_folder = scan_tree(root_ / "plain.txt", {});
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().kind, ErrorKind::Io);
}

TEST_F(ScannerTest, FilesAndFoldersWithSizesAndTimes) {
    const auto a = file("a.txt", "hello");
    file("docs/deep/b.bin", std::string(3000, 'b'));
    dir("empty");
    // The two timespecs set access and modification time. The expected mtime is seconds times 10^9
    // plus nanoseconds: 1'700'000'000 s and 123'456'789 ns give 1'700'000'000'123'456'789.
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);

    const auto s = scan();
    EXPECT_EQ(file_paths(s), (std::vector<std::string>{"a.txt", "docs/deep/b.bin"}));
    // Folders in the middle of a path (docs) and folders with nothing in them (empty) are both
    // listed, each by its path relative to root_.
    EXPECT_EQ(dir_paths(s), (std::vector<std::string>{"docs", "docs/deep", "empty"}));
    EXPECT_TRUE(s.unreadable.empty());
    // An entry holds the absolute path as a string, the size in bytes (5 for "hello") and the
    // mtime in nanoseconds.
    EXPECT_EQ(s.entry("a.txt"), (LocalEntry{(root_ / "a.txt").string(), 5, 1'700'000'000'123'456'789}));
    EXPECT_EQ(s.files.at("docs/deep/b.bin").size, 3000u);
    EXPECT_EQ(s.abs_path("docs/deep/b.bin"), root_ / "docs" / "deep" / "b.bin");
}

// dirs_with_files counts a folder when any file lies below it. a holds no file of its own but a/b
// does; z holds only junk, and ab shares a prefix with a but holds nothing.
TEST_F(ScannerTest, ShapeKnowsWhichFoldersHoldFiles) {
    file("a/b/c.txt");
    file("a/b/d.txt");
    file("top.txt");
    dir("a/empty");
    dir("ab");
    dir("x/y");
    file("z/.DS_Store");  // junk is not a file of the folder

    const auto shape = shape_of(scan());
    // The root itself has no relative name, so top.txt adds no folder to either set.
    EXPECT_EQ(shape.dirs, (std::set<std::string>{"a", "a/b", "a/empty", "ab", "x", "x/y", "z"}));
    EXPECT_EQ(shape.dirs_with_files, (std::set<std::string>{"a", "a/b"}));
    EXPECT_TRUE(shape.unreadable.empty());
}

// Whatever order the walk meets files and folders in (files of a folder on
// both sides of its subfolders, more files in one folder than are kept at
// once, folders with files only deep down, a folder spelled two ways), the
// folders that hold files are exactly the folders on the way to a scanned file.
TEST_F(ScannerTest, FoldersHoldingFilesAreThoseOnTheWayToAFile) {
    // 300 files in one folder test a folder whose files are met in more than one batch.
    for (int i = 0; i < 300; ++i) file("big/" + std::to_string(i) + ".txt");
    file("big/sub/x.txt");
    dir("big/empty/inner");
    file("deep/a/b/c/d.txt");
    dir("deep/a/other");
    dir("only/folders/here");
    file("caf\xc3\xa9/n.txt");   // NFC
    file("cafe\xcc\x81/m.txt");  // the same name in NFD
    file("top.txt");

    const auto s = scan();
    std::set<std::string> on_the_way;
    // Builds every proper prefix that ends before a slash. For example, deep/a/b/c/d.txt gives
    // deep, deep/a, deep/a/b and deep/a/b/c, and top.txt gives nothing.
    for (const std::string& path : file_paths(s))
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            on_the_way.insert(path.substr(0, slash));
    // The two spellings of café give a single folder key, in composed form.
    EXPECT_EQ(on_the_way,
              (std::set<std::string>{"big", "big/sub", "caf\xc3\xa9", "deep", "deep/a", "deep/a/b", "deep/a/b/c"}));
    EXPECT_EQ(shape_of(s).dirs_with_files, on_the_way);
}

// Junk entries are dropped without a trace: none appears in files, unreadable or scan_problems. A
// junk folder such as .git is skipped together with everything under it.
TEST_F(ScannerTest, JunkNamesAreNowhere) {
    file(".git/config");
    file(".git/objects/ab/cdef");
    file(".DS_Store");
    file("~$report.docx");
    file("docs/Thumbs.db");
    file("docs/desktop.ini");
    file("docs/Icon\r");
    file("docs/keep.txt");
    const auto s = scan();
    EXPECT_EQ(file_paths(s), std::vector<std::string>{"docs/keep.txt"});
    EXPECT_EQ(dir_paths(s), std::vector<std::string>{"docs"});
    EXPECT_TRUE(s.unreadable.empty());
    EXPECT_TRUE(s.scan_problems.empty());
}

// Links of every kind are listed by name in others and never walked into. That covers a link to a
// folder outside root_, a link back into its own parent (which would recurse without end if
// followed), a link to a file and a dangling link.
TEST_F(ScannerTest, SymbolicLinksAreNeverFollowedButHoldTheirNames) {
    file("real/inner.txt");
    // The outside folder is a sibling of root_, so the scratch folder's cleanup does not reach it;
    // it is removed by hand right after the scan.
    const fs::path outside = root_.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_directory_symlink(outside, root_ / "out");
    fs::create_directory_symlink(root_ / "real", root_ / "real/loop");
    fs::create_symlink(root_ / "real/inner.txt", root_ / "link.txt");
    fs::create_symlink(root_ / "gone", root_ / "dangling");

    const auto s = scan();
    fs::remove_all(outside);
    EXPECT_EQ(file_paths(s), std::vector<std::string>{"real/inner.txt"});
    EXPECT_EQ(dir_paths(s), std::vector<std::string>{"real"});
    EXPECT_TRUE(s.unreadable.empty());
    std::vector<std::string> others = s.others;
    // The order of others is not fixed in this test, so it is sorted before the comparison.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"dangling", "link.txt", "out", "real/loop"}));
}

// A link given as the top folder is followed. Absolute paths are then built on the link's own
// path, not on its target.
TEST_F(ScannerTest, TheTopFolderMayBeALink) {
    file("a.txt");
    const fs::path link = root_.string() + "-link";
    fs::create_directory_symlink(root_, link);
    // The link is removed before the ASSERT, so a failed scan does not leave it behind.
    auto s = scan_tree(link, {});
    fs::remove(link);
    ASSERT_TRUE(s);
    EXPECT_EQ(file_paths(*s), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(s->abs_path("a.txt"), link / "a.txt");
}

// Rule names drop folders whose name matches without regard to case (build drops Build,
// NODE_MODULES drops node_modules). Types drop files whose extension matches without regard to
// case (pdf drops paper.PDF). Excluded folders are missing from dirs as well and are not reported
// as unreadable.
TEST_F(ScannerTest, RulesExcludeFoldersAndFileTypes) {
    file("src/Build/out.o");
    file("src/main.c");
    file("paper.PDF");
    file("a.pdf/inside.txt");  // a folder named like a type is not excluded
    file("node_modules/x/y.js");
    Rules rules;
    rules.names = {"build", "NODE_MODULES"};
    rules.types = {"pdf"};
    const auto s = scan(rules);
    EXPECT_EQ(file_paths(s), (std::vector<std::string>{"a.pdf/inside.txt", "src/main.c"}));
    EXPECT_EQ(dir_paths(s), (std::vector<std::string>{"a.pdf", "src"}));
    EXPECT_TRUE(s.unreadable.empty());
}

TEST_F(ScannerTest, NamesThatCannotBeUsed) {
    // Folders of 200 bytes, then a file name that makes the path exactly 1000 or 1001 bytes.
    std::string folders;
    // Four folders of 200 bytes plus their slashes take 804 bytes. at_limit then adds 196 x bytes
    // to reach 1000, and over adds 197 y bytes to reach 1001.
    for (int i = 0; i < 4; ++i) folders += std::string(200, static_cast<char>('a' + i)) + "/";
    const std::string at_limit = folders + std::string(1000 - folders.size(), 'x');
    const std::string over = folders + std::string(1001 - folders.size(), 'y');
    ASSERT_EQ(at_limit.size(), 1000u);
    ASSERT_EQ(over.size(), 1001u);
    file(at_limit);
    file(over);
    file("back\\slash.txt");
    file("tab\there.txt");
    file(std::string("caf\xE9.txt"));  // Latin-1, not UTF-8

    const auto s = scan();
    // Only the 1000-byte path is accepted, so 1000 bytes is the longest relative path allowed.
    EXPECT_EQ(file_paths(s), std::vector<std::string>{at_limit});
    const std::string bad = "This name can't be used in dravik.";
    // Each rejected name is recorded twice: in scan_problems with a message, and in unreadable.
    // Both are sorted here because their order is not fixed in this test.
    auto problems = s.scan_problems;
    std::sort(problems.begin(), problems.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {over, bad}, {"back\\slash.txt", bad}, {"caf\xEF\xBF\xBD.txt", bad}, {"tab\there.txt", bad}};
    EXPECT_EQ(problems, expected);
    auto unreadable = s.unreadable;
    std::sort(unreadable.begin(), unreadable.end());
    EXPECT_EQ(unreadable, (std::vector<std::string>{over, "back\\slash.txt", "caf\xEF\xBF\xBD.txt", "tab\there.txt"}));
}

// Both the folder and the file name are keyed in composed form. The file name mixes a composed é
// with a decomposed one, and the key has both composed.
TEST_F(ScannerTest, DecomposedNamesAreKeyedComposed) {
    const std::string decomposed = "Cafe\xCC\x81";  // e + U+0301
    const std::string composed = "Caf\xC3\xA9";
    file(decomposed + "/r\xC3\xA9sume\xCC\x81.txt");
    const auto s = scan();
    const std::string key = composed + "/r\xC3\xA9sum\xC3\xA9.txt";
    EXPECT_EQ(file_paths(s), std::vector<std::string>{key});
    EXPECT_EQ(dir_paths(s), std::vector<std::string>{composed});
    // The absolute path is the file as it is named on disk.
    EXPECT_EQ(s.abs_path(key), root_ / decomposed / "r\xC3\xA9sume\xCC\x81.txt");
    // The file must be reachable through the on-disk path that abs_path returns.
    EXPECT_TRUE(fs::exists(s.abs_path(key)));
}

// Every file's absolute path is the one on disk, whichever of its names on
// the way is listed in another form than its NFC path, at any depth.
TEST_F(ScannerTest, AbsolutePathsFollowTheNamesAsListed) {
    const std::string e_decomposed = "e\xCC\x81";
    const std::string e_composed = "\xC3\xA9";
    // A case pairs a relative path as written on disk with the key the scan should give it.
    struct Case {
        std::string listed;  // relative path on disk
        std::string key;     // its NFC path
    };
    const std::vector<Case> cases = {
        {"top.txt", "top.txt"},
        {"plain/inner.txt", "plain/inner.txt"},
        {"plain/r" + e_decomposed + ".txt", "plain/r" + e_composed + ".txt"},
        {"d" + e_decomposed + "/nfc.txt", "d" + e_composed + "/nfc.txt"},
        {"d" + e_decomposed + "/sub/deeper/nfc.txt", "d" + e_composed + "/sub/deeper/nfc.txt"},
        {"plain/sub/x" + e_decomposed + "/nfc.txt", "plain/sub/x" + e_composed + "/nfc.txt"},
        {"plain/sub/file.txt", "plain/sub/file.txt"},
    };
    // Each file's content is its own listed path, so its size is c.listed.size(), as checked
    // below.
    for (const Case& c : cases) file(c.listed, c.listed);
    const auto s = scan();
    ASSERT_EQ(s.files.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        EXPECT_EQ(s.abs_path(c.key), (root_ / c.listed).string());
        // The mtime is not set by the test, so it is taken from the scan itself; only the path and
        // the size are checked.
        EXPECT_EQ(s.entry(c.key), (LocalEntry{(root_ / c.listed).string(), c.listed.size(), s.files.at(c.key).mtime}));
        // scanned_entry rebuilds the same entry from root_, the key and the stored file record.
        EXPECT_EQ(scanned_entry(root_, c.key, s.files.at(c.key)), s.entry(c.key));
    }
}

// A path held behind one pointer keeps its bytes exactly, through copies
// and moves; only the empty text holds nothing.
TEST(PathTextTest, KeepsEveryByteThroughCopiesAndMoves) {
    // The cases include an embedded NUL, which the length-taking constructor keeps, and a
    // 5000-byte path.
    const std::vector<std::string> texts = {"",
                                            "/",
                                            "/a",
                                            std::string("/with\0nul", 9),
                                            std::string(5000, 'p'),
                                            "/tmp/Cafe\xCC\x81/r\xC3\xA9sum\xC3\xA9.txt"};
    for (const std::string& text : texts) {
        // The size is traced rather than the text, since the text may hold NUL or non-printing
        // bytes.
        SCOPED_TRACE(text.size());
        const PathText held(text);
        EXPECT_EQ(held.empty(), text.empty());
        EXPECT_EQ(held.view(), text);
        EXPECT_EQ(held.str(), text);
        PathText copy = held;
        EXPECT_EQ(copy, held);
        PathText moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        PathText assigned("/something else");
        assigned = held;
        EXPECT_EQ(assigned.view(), text);
        // Assignment from a temporary replaces the content held before.
        assigned = PathText("/x");
        EXPECT_EQ(assigned, "/x");
        EXPECT_EQ(held.view(), text);  // copies are their own
    }
}

// Two names that normalise to the same key give one entry. Which spelling wins is left open, but
// the sizes differ (10 and 9 bytes), so the check confirms that the path and the size come from
// the same file.
TEST_F(ScannerTest, TwoSpellingsOfOneNameGiveOneEntry) {
    file("Cafe\xCC\x81.txt", "decomposed");
    file("Caf\xC3\xA9.txt", "composed!");
    const auto s = scan();
    ASSERT_EQ(s.files.size(), 1u);
    const auto entry = s.entry("Caf\xC3\xA9.txt");
    const fs::path abs(entry.abs_path.view());
    EXPECT_TRUE(abs == root_ / "Cafe\xCC\x81.txt" || abs == root_ / "Caf\xC3\xA9.txt");
    EXPECT_EQ(entry.size, fs::file_size(abs));
}

// What a plain walk in listing order finds: the links in the order it meets
// them, the folders, the files with their sizes, and of two spellings of one
// name the one listed last.
struct PlainWalk {
    std::vector<std::string> links;
    std::set<std::string> dirs;
    std::map<std::string, std::pair<std::string, std::uint64_t>> files;  // NFC path -> as listed, size

    void walk(const fs::path& top, const std::string& rel) {
        DIR* dir = ::opendir((rel.empty() ? top : top / rel).c_str());
        ASSERT_NE(dir, nullptr);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string listed = rel;
            if (!listed.empty()) listed += '/';
            listed += name;
            const std::string key = nfc(listed);
            // symlink_status does not follow links, so a link to a folder is recorded as a link
            // and never walked into.
            const fs::file_status status = fs::symlink_status(top / listed);
            if (fs::is_symlink(status)) {
                links.push_back(key);
            } else if (fs::is_directory(status)) {
                dirs.insert(key);
                walk(top, listed);
            } else {
                files[key] = {listed, fs::file_size(top / listed)};
            }
        }
        ::closedir(dir);
    }
};

TEST_F(ScannerTest, AWideDeepTreeIsScannedAsAPlainWalkFindsIt) {
    // More folders than are ever listed ahead at once, folders in folders, a
    // folder listed in several runs, links met in listing order, and chains
    // of folders that each hold one subfolder (with a file or a link on the
    // way), deeper than a listing thread lists down at once.
    for (int top = 0; top < 70; ++top) {
        const std::string folder = "f" + std::to_string(top);
        std::string chain = folder + "/chain";
        for (int level = 0; level < 3 + top % 9; ++level) {
            chain += "/c" + std::to_string(level);
            if (level % 4 == 1) file(chain + "/on the way.txt", std::string(static_cast<std::size_t>(level), 'c'));
            if (level % 5 == 2) {
                // The level folder is created first because the link is made inside it, and no
                // file may yet exist at that level.
                dir(chain);
                fs::create_symlink("nowhere", root_ / chain / "link");
            }
        }
        file(chain + "/end.txt", "end");
        // s0, s1 and s2 hold 1, 2 and 3 files under deeper, with sizes top + n so that most sizes
        // differ between folders.
        for (int sub = 0; sub < 3; ++sub) {
            for (int n = 0; n <= sub; ++n) {
                file(folder + "/s" + std::to_string(sub) + "/deeper/x" + std::to_string(n) + ".txt",
                     std::string(static_cast<std::size_t>(top + n), 'x'));
            }
        }
        fs::create_symlink("nowhere", root_ / folder / "link");
        fs::create_symlink("nowhere", root_ / folder / "s1" / "link");
    }
    // 2500 files in one folder, sized n % 7, along with two spellings of one name and a link named
    // to sort last.
    for (int n = 0; n < 2500; ++n) file("big/file" + std::to_string(n) + ".txt", std::string(n % 7, 'y'));
    file("big/Cafe\xCC\x81.txt", "decomposed");
    file("big/Caf\xC3\xA9.txt", "composed!");
    fs::create_symlink("nowhere", root_ / "big" / "zlink");

    PlainWalk plain;
    plain.walk(root_, "");
    std::map<std::string, std::pair<std::string, std::uint64_t>> expected_files;
    for (const auto& [key, found] : plain.files) expected_files[key] = found;

    // The scan is repeated five times; each run must match the plain walk exactly, so an
    // order-dependent result would show up as a mismatch.
    for (int round = 0; round < 5; ++round) {
        const auto s = scan();
        // others is compared without sorting, so links must come out in the plain walk's
        // depth-first listing order.
        EXPECT_EQ(s.others, plain.links);
        EXPECT_EQ(s.dirs, plain.dirs);
        EXPECT_TRUE(s.unreadable.empty());
        std::map<std::string, std::pair<std::string, std::uint64_t>> files;
        for (const auto& [key, entry] : s.files) {
            // Removing root_ and the slash after it leaves the path as listed on disk. This checks
            // that the kept spelling is the one the plain walk listed last.
            files[key] = {s.abs_path(key).substr(root_.string().size() + 1), entry.size};
        }
        EXPECT_EQ(files, expected_files);
    }
}

// A named pipe and a bound Unix socket are neither scanned as files nor reported as unreadable.
TEST_F(ScannerTest, PipesAndSocketsAreIgnored) {
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // addr is zero-filled, so the copied path stays NUL-terminated; the length check above keeps
    // it within sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root_ / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    file("real.txt");
    const auto s = scan();
    ::close(sock);
    EXPECT_EQ(file_paths(s), std::vector<std::string>{"real.txt"});
    EXPECT_TRUE(s.unreadable.empty());
}

// Runs `check` in a child process without root's power to read everything;
// gives the child's verdict. Without root, it runs here.
bool as_ordinary_user(const fs::path& root, const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    // Lets other users read and enter root_, so the child can reach the tree after giving up root.
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups, then gid, then uid are dropped, in that order, because after setuid the process
        // can no longer change its groups. _exit ends the child without running the exit handlers
        // it shares with the test process.
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && check();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Success only on a normal exit with status 0, so a crash or a failed privilege drop counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ScannerTest, UnreadableFolderIsReportedAndNotListed) {
    file("open/a.txt");
    file("closed/hidden.txt");
    file("closed/sub/deeper.txt");
    // Other users may read and enter open and read a.txt.
    fs::permissions(root_ / "open", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    fs::permissions(root_ / "open" / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // closed gives rights to its owner only, so a non-root user other than the owner is refused
    // when opening it.
    fs::permissions(root_ / "closed", fs::perms::owner_all);
    const bool ok = as_ordinary_user(root_, [&] {
        auto s = scan_tree(root_, {});
        if (!s) return false;
        // closed is reported once as a problem and as unreadable. It is neither in dirs nor is
        // anything under it in files.
        const std::vector<std::pair<std::string, std::string>> problems = {{"closed", "This folder can't be opened."}};
        return s->scan_problems == problems && s->unreadable == std::vector<std::string>{"closed"} &&
               s->dirs == std::set<std::string>{"open"} && s->files.size() == 1 && s->files.contains("open/a.txt");
    });
    EXPECT_TRUE(ok);
}

TEST_F(ScannerTest, TimesBeforeTheEpochAndFarAhead) {
    const auto old = file("old.txt");
    const auto far = file("far.txt");
    const timespec before[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before, 0), 0);
    // The year 2400: beyond what 64-bit nanoseconds can hold.
    const std::int64_t year_2400 = 13'569'465'600;
    const timespec ahead[2] = {{year_2400, 0}, {year_2400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, far.c_str(), ahead, 0), 0);

    const auto s = scan();
    // A time before the epoch is stored as 0.
    EXPECT_EQ(s.files.at("old.txt").mtime, 0);
    struct stat st{};
    ASSERT_EQ(::stat(far.c_str(), &st), 0);
    // The saturated value is checked only when the file system kept the seconds that were set.
    if (st.st_mtim.tv_sec == year_2400) {  // some file systems cannot store it
        EXPECT_EQ(s.files.at("far.txt").mtime, std::numeric_limits<std::int64_t>::max());
    }
}

// mtime_ns gives seconds times 10^9 plus nanoseconds, returns 0 for a negative result or for
// nanoseconds outside 0..999'999'999, and caps at int64 max. For example, 9'223'372'036 s and
// 854'775'807 ns is exactly int64 max, and one nanosecond more stays at max.
TEST(MtimeNs, SecondsAndNanoseconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* label;
        std::int64_t seconds, nanoseconds, expected;
    } cases[] = {
        {"epoch", 0, 0, 0},
        {"ordinary", 1'700'000'000, 5, 1'700'000'000'000'000'005},
        {"last nanosecond of a second", 1, 999'999'999, 1'999'999'999},
        {"before the epoch", -1, 0, 0},
        {"half a second before the epoch", -1, 500'000'000, 0},
        {"nanoseconds too large", 5, 1'000'000'000, 0},
        {"negative nanoseconds", 5, -1, 0},
        {"largest that fits", 9'223'372'036, 854'775'807, max},
        {"one past the largest", 9'223'372'036, 854'775'808, max},
        {"far ahead", 9'223'372'037, 0, max},
        {"largest seconds", max, 999'999'999, max},
        {"smallest seconds", min, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(mtime_ns(c.seconds, c.nanoseconds), c.expected) << c.label;
}

// A time counts as settled when it is at least 2 s old, more than 2 s ahead, at or before the
// epoch, or at either int64 extreme. Exactly 2 s old is settled; exactly 2 s ahead is not.
TEST(MtimeSettled, TwoSecondsPassOrFarAhead) {
    test::FakeClock clock;
    // now is the fake clock's wall time in nanoseconds, the unit mtime values use.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
    const struct {
        const char* label;
        std::int64_t mtime;
        bool settled;
    } cases[] = {
        {"now", now, false},
        {"1 second ago", now - 1'000'000'000, false},
        {"1.5 seconds ago", now - 1'500'000'000, false},
        {"just under 2 seconds", now - 1'999'999'999, false},
        {"exactly 2 seconds", now - 2'000'000'000, true},
        {"2.5 seconds ago", now - 2'500'000'000, true},
        {"3 seconds ago", now - 3'000'000'000, true},
        // Being written now, or dated ahead on purpose and not held back for ever.
        {"1 second ahead", now + 1'000'000'000, false},
        {"exactly 2 seconds ahead", now + 2'000'000'000, false},
        {"10 seconds ahead", now + 10'000'000'000, true},
        {"a minute ahead", now + 60'000'000'000, true},
        {"the epoch", 0, true},
        {"before the epoch", -5, true},
        {"smallest value", std::numeric_limits<std::int64_t>::min(), true},
        {"largest value", std::numeric_limits<std::int64_t>::max(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(mtime_settled(c.mtime, clock), c.settled) << c.label;

    // A clock before the epoch: every time counts as the epoch at least, far ahead of it.
    test::FakeClock early(Clock::Wall::time_point{} - 10s);
    EXPECT_TRUE(mtime_settled(0, early));
    EXPECT_TRUE(mtime_settled(-2'000'000'000, early));

    // The real clock by default.
    const auto real_now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::Wall::now().time_since_epoch()).count();
    // With no clock given, the real wall clock is used: a time read just now is not settled, while
    // one 10 s old is.
    EXPECT_FALSE(mtime_settled(real_now));
    EXPECT_TRUE(mtime_settled(real_now - 10'000'000'000));
}

// file_size_mtime follows links, so the link gives its target's size and time; folders and missing
// paths give nullopt. 1'600'000'000 s and 7 ns give 1'600'000'000'000'000'007.
TEST_F(ScannerTest, FileSizeMtimeOnlyForRegularFiles) {
    const auto f = file("f.txt", "12345");
    const timespec times[2] = {{1'600'000'000, 7}, {1'600'000'000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    fs::create_symlink(f, root_ / "link");
    dir("d");

    EXPECT_EQ(file_size_mtime(f), (SizeMtime{5, 1'600'000'000'000'000'007}));
    EXPECT_EQ(file_size_mtime(root_ / "link"), (SizeMtime{5, 1'600'000'000'000'000'007}));  // followed
    EXPECT_EQ(file_size_mtime(root_ / "d"), std::nullopt);
    EXPECT_EQ(file_size_mtime(root_ / "missing"), std::nullopt);
}

TEST_F(ScannerTest, FileSha256) {
    // The expected values are the standard SHA-256 digests of the empty input and of abc, written
    // as lowercase hex.
    EXPECT_EQ(file_sha256(file("empty", "")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(file_sha256(file("abc", "abc")).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than the buffer, and not a whole number of buffers.
    std::string big(3 * 1048576 + 5, '\0');
    // Fills the content with a pattern derived from each index, so it is not one repeated byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    EXPECT_EQ(file_sha256(file("big", big)).value(), test::sha256_hex(big));
    // A length of exactly 1048576 bytes checks an input with no trailing partial block of that
    // size.
    const std::string exactly(1048576, 'z');
    EXPECT_EQ(file_sha256(file("exact", exactly)).value(), test::sha256_hex(exactly));

    auto missing = file_sha256(root_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    // A folder cannot be hashed and gives an Io error, like a missing file.
    auto folder = file_sha256(dir("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

// Each byte gives two lowercase digits, keeping a leading zero (0x0f gives 0f). The byte \xAB held
// in a char must still print as ab, and empty input gives an empty string.
TEST(HexLower, TwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x12};
    EXPECT_EQ(hex_lower(std::span<const unsigned char>(bytes)), "000fa0ff12");
    EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

}  // namespace
}  // namespace dravik
