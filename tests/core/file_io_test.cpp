// The one module of file operations: whole files written in one step and
// read without blocking, and opens relative to a checked folder that never
// follow a link, never leave the folder and open nothing but regular files.
// The opens are checked twice: with the kernel's one-call walk, and with the
// name-by-name walk used where a filter in front of the kernel refuses it.
#include "dravik/local/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "dravik_test/file_size_limit.hpp"
#include "dravik_test/no_one_call_walk.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ReplaceFile, WritesAFreshOwnerOnlyFileAndLeavesNothingBeside) {
    test::ScratchFolder scratch;
    const fs::path file = scratch.path() / "config.json";
    ASSERT_TRUE(replace_file(file, "first", 0600));
    EXPECT_EQ(read_bytes(file), "first");
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_TRUE(replace_file(file, "second, longer", 0600));
    EXPECT_EQ(read_bytes(file), "second, longer");
    EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"config.json"});
}

TEST(ReplaceFile, ALinkInThePlaceIsReplacedNotWrittenThrough) {
    test::ScratchFolder scratch;
    const fs::path outside = scratch.path() / "outside.txt";
    write_bytes(outside, "keep me");
    fs::create_directories(scratch.path() / "state");
    fs::create_symlink(outside, scratch.path() / "state" / "tokens.json");
    ASSERT_TRUE(replace_file(scratch.path() / "state" / "tokens.json", "secret", 0600));
    EXPECT_EQ(read_bytes(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(scratch.path() / "state" / "tokens.json"));
    EXPECT_EQ(read_bytes(scratch.path() / "state" / "tokens.json"), "secret");
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    test::ScratchFolder scratch;
    const fs::path file = scratch.path() / "entry.desktop";
    ASSERT_TRUE(replace_file(file, "old", 0644));
    auto written = test::with_file_size_limit(10, [&] { return replace_file(file, std::string(100, 'n'), 0644); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().io, std::errc::file_too_large);
    EXPECT_EQ(read_bytes(file), "old");
    EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"entry.desktop"});
}

TEST(ReadWholeFile, ReadsRegularFilesAndRefusesPipesWithoutWaiting) {
    test::ScratchFolder scratch;
    write_bytes(scratch.path() / "plain", "text");
    ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_whole_file(scratch.path() / "plain").value_or("?"), "text");
    auto pipe = read_whole_file(scratch.path() / "pipe");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind, ErrorKind::Io);
    auto too_large = read_whole_file(scratch.path() / "plain", 3);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().io, std::errc::file_too_large);
    EXPECT_FALSE(read_whole_file(scratch.path() / "missing"));
}

// The descriptor-relative reader: what `open_file_at` opens, read whole.
TEST(ReadWholeFileAt, ReadsOnlyARegularFileInTheFolderWithinTheLimit) {
    test::ScratchFolder scratch;
    write_bytes(scratch.path() / "plain", "text");
    write_bytes(scratch.path() / "outside", "secret");
    fs::create_directory(scratch.path() / "box");
    write_bytes(scratch.path() / "box" / "inner", "in");
    fs::create_symlink("plain", scratch.path() / "link");
    ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
    UniqueFd top(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);

    EXPECT_EQ(read_whole_file_at(top.get(), "plain").value_or("?"), "text");
    EXPECT_EQ(read_whole_file_at(top.get(), "plain", 4).value_or("?"), "text") << "a file of exactly the limit";
    const struct {
        const char* name;
        std::size_t limit;
        std::errc io;
    } refused[] = {
        {"plain", 3, std::errc::file_too_large},           {"link", 1024, std::errc::too_many_symbolic_link_levels},
        {"box", 1024, std::errc::not_supported},           {"missing", 1024, std::errc::no_such_file_or_directory},
        {"../outside", 1024, std::errc::invalid_argument}, {"box/inner", 1024, std::errc::invalid_argument},
    };
    for (const auto& c : refused) {
        auto read = read_whole_file_at(top.get(), c.name, c.limit);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().io, c.io) << c.name;
    }
    EXPECT_FALSE(read_whole_file_at(top.get(), "pipe")) << "a pipe is refused without waiting";
}

TEST(ChildFolder, MadeWithTheModeAskedForAndNeverThroughALink) {
    test::ScratchFolder scratch;
    UniqueFd top(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
    const mode_t old_mask = ::umask(022);
    auto own = open_folder_beneath(top.get(), "own", true, 0700);
    auto plain = open_folder_beneath(top.get(), "plain", true);
    ::umask(old_mask);
    ASSERT_TRUE(own);
    ASSERT_TRUE(plain);
    EXPECT_EQ(mode_of(scratch.path() / "own"), 0700u);
    EXPECT_EQ(mode_of(scratch.path() / "plain"), 0755u);

    fs::create_directory(scratch.path() / "elsewhere");
    fs::create_directory_symlink("elsewhere", scratch.path() / "link");
    EXPECT_FALSE(open_folder_beneath(top.get(), "link", true, 0700));
    EXPECT_FALSE(open_folder_beneath(top.get(), "absent", false));
    EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
}

TEST(PrivateFolder, MadeOwnerOnlyAndAWiderOneOfOursNarrowed) {
    test::ScratchFolder scratch;
    const fs::path state = scratch.path() / "a" / "state";
    ASSERT_TRUE(make_private_folder(state));
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(scratch.path() / "a"), 0700u);

    ::chmod(state.c_str(), 0755);
    ASSERT_TRUE(make_private_folder(state));
    EXPECT_EQ(mode_of(state), 0755u) << "creating leaves an existing folder alone";
    ASSERT_TRUE(narrow_to_owner(state));
    EXPECT_EQ(mode_of(state), 0700u);

    write_bytes(scratch.path() / "file", "x");
    EXPECT_FALSE(make_private_folder(scratch.path() / "file"));
    EXPECT_FALSE(narrow_to_owner(scratch.path() / "file"));
}

// ---- Opening relative to a checked folder -----------------------------------------

// A folder with a file, a folder, a link to a file outside, a link to a folder
// outside, a pipe and the outside folder next to it.
struct Tree {
    test::ScratchFolder scratch;
    fs::path root = scratch.path() / "root";
    fs::path outside = scratch.path() / "outside";
    UniqueFd dir;

    Tree() {
        write_bytes(root / "sub" / "file.txt", "inside");
        write_bytes(outside / "secret.txt", "outside");
        fs::create_symlink(outside / "secret.txt", root / "sub" / "link.txt");
        fs::create_directory_symlink(outside, root / "away");
        ::mkfifo((root / "sub" / "pipe").c_str(), 0600);
        dir = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
};

struct OpenCase {
    const char* rel;
    int access;
    bool opens;
};

// Every case of opening below the folder, as text: empty when all went as expected.
std::string check_opens() {
    Tree tree;
    const OpenCase cases[] = {
        {"sub/file.txt", O_RDONLY, true},
        {"sub/file.txt", O_RDWR | O_APPEND, true},
        {"sub/link.txt", O_RDONLY, false},     // a link at the end
        {"away/secret.txt", O_RDONLY, false},  // a link on the way
        {"sub/pipe", O_RDONLY, false},         // a pipe: refused at once
        {"sub/pipe", O_WRONLY, false},         // also for writing, with nobody reading
        {"sub", O_RDONLY, false},              // a folder is no file
        {"sub/../sub/file.txt", O_RDONLY, false},
        {"../outside/secret.txt", O_RDONLY, false},
        {"/etc/passwd", O_RDONLY, false},
        {"sub//file.txt", O_RDONLY, false},
        {"", O_RDONLY, false},
    };
    std::string failures;
    for (const auto& c : cases) {
        auto opened = open_file_beneath(tree.dir.get(), c.rel, c.access);
        if (opened.has_value() != c.opens) failures += std::string(c.rel) + " ";
    }
    auto folder = open_folder_beneath(tree.dir.get(), "sub", false);
    if (!folder) return failures + "folder:sub";
    if (open_folder_beneath(tree.dir.get(), "away", false)) failures += "folder:away ";

    // Creating, named at once or made first and named after: never over
    // anything that is there, a link included; what is written through the
    // descriptor is the file at the name.
    using Create = Result<UniqueFd> (*)(int, const std::string&, int, mode_t);
    for (const auto& [how, create] : {std::pair<std::string, Create>{"create", &create_file_at},
                                      std::pair<std::string, Create>{"linked", &create_file_linked_at}}) {
        const std::string name = how + ".part";
        if (auto made = create(folder->get(), name, O_RDWR, 0600); !made || ::write(made->get(), "part", 4) != 4)
            failures += how + " ";
        if (read_bytes(tree.root / "sub" / name) != "part") failures += how + ":content ";
        for (const std::string& taken : {name, std::string("link.txt"), std::string("pipe"), std::string("file.txt")}) {
            auto again = create(folder->get(), taken, O_WRONLY, 0600);
            if (again || again.error().io != std::errc::file_exists)
                failures.append(how).append(":").append(taken) += " ";
        }
    }
    if (!open_file_at(folder->get(), "file.txt", O_RDONLY)) failures += "at:file ";
    if (open_file_at(folder->get(), "link.txt", O_WRONLY)) failures += "at:link ";
    if (open_file_at(folder->get(), "pipe", O_RDONLY)) failures += "at:pipe ";
    if (read_bytes(tree.outside / "secret.txt") != "outside") failures += "outside-changed ";
    return failures;
}

TEST(OpenBeneath, NeverALinkNeverOutsideOnlyRegularFiles) { EXPECT_EQ(check_opens(), ""); }

// The walk name by name gives the same answers as the kernel's one call.
TEST(OpenBeneath, TheSameWhereTheOneCallWalkIsRefused) {
    EXPECT_EXIT(test::exit_with_failures_without_one_call_walk(check_opens), ::testing::ExitedWithCode(0),
                "failures: \\[\\]");
}

}  // namespace
}  // namespace dravik
