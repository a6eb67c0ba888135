/*
 * Checks how sign-in tokens are read from and written to tokens.json inside a state folder.
 * Loading is driven by a table of file texts: each one is written to a fresh scratch folder and
 * compared with the Tokens it must give, or with no value. Saving is checked for its exact compact
 * text, owner-only permissions and the absence of a leftover temporary file. It is also checked
 * for what a stale temporary file, a symbolic link at the temporary name, a write cut short by a
 * size limit or a path that is a file leaves behind.
 */
#include "dravik/service/tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "dravik_test/file_size_limit.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

using TempFolder = test::ScratchFolder;

// One row of the load table: a label printed on failure, the raw file text, and the Tokens it must
// give, or nullopt when that text must be refused.
struct LoadCase {
    const char* name;
    std::string text;
    std::optional<Tokens> expected;
};

TEST(LoadTokens, AcceptsTheTwoFormsAndNothingElse) {
    const Tokens abc{"a", "b", "c"};
    const LoadCase cases[] = {
        {"object", R"({"client_id":"a","access":"b","refresh":"c"})", abc},
        {"object in another order", R"({"refresh":"c","client_id":"a","access":"b"})", abc},
        {"white space around", " \n{\"client_id\":\"a\",\"access\":\"b\",\"refresh\":\"c\"}\n\t", abc},
        {"extra key skipped with its value", R"({"client_id":"a","x":{"y":[1]},"access":"b","refresh":"c"})", abc},
        {"array of three in field order", R"(["a","b","c"])", abc},
        {"unicode kept", R"({"client_id":"é","access":"\u00e9","refresh":"c"})", Tokens{"é", "é", "c"}},
        {"access twice", R"({"client_id":"a","access":"b","access":"b","refresh":"c"})", std::nullopt},
        {"extra key twice", R"({"client_id":"a","x":1,"x":1,"access":"b","refresh":"c"})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"text after the object", R"({"client_id":"a","access":"b","refresh":"c"} x)", std::nullopt},
        {"a number for a text", R"({"client_id":"a","access":5,"refresh":"c"})", std::nullopt},
        {"missing key", R"({"client_id":"a","access":"b"})", std::nullopt},
        {"array of two", R"(["a","b"])", std::nullopt},
        {"array of four", R"(["a","b","c","d"])", std::nullopt},
        {"array with a number", R"(["a",2,"c"])", std::nullopt},
        {"a bare string", R"("abc")", std::nullopt},
        {"bytes that are not utf-8", "{\"client_id\":\"\xff\",\"access\":\"b\",\"refresh\":\"c\"}", std::nullopt},
    };
    // A new folder for each row keeps one row's file from being read by the next.
    for (const auto& c : cases) {
        TempFolder folder;
        test::write_bytes(folder.path() / "tokens.json", c.text);
        EXPECT_EQ(load_tokens(folder.path()), c.expected) << c.name;
    }
}

// Neither an absent file nor an absent folder is treated as an error: both give no tokens.
TEST(LoadTokens, MissingFileOrFolderGivesNone) {
    TempFolder folder;
    EXPECT_EQ(load_tokens(folder.path()), std::nullopt);
    EXPECT_EQ(load_tokens(folder.path() / "nowhere"), std::nullopt);
}

TEST(SaveTokens, CreatesFolderAndWritesCompactFileOwnerOnly) {
    TempFolder folder;
    const fs::path state = folder.path() / "a" / "b";
    // The folders a and b do not exist yet, so the save must create them. The quote in the access
    // value must appear escaped as \" in the file and come back unescaped on load.
    ASSERT_TRUE(save_tokens({"id", "acc\"ess", "ref"}, state));
    EXPECT_EQ(test::read_bytes(state / "tokens.json"), R"({"client_id":"id","access":"acc\"ess","refresh":"ref"})");
    // A successful save must not leave its temporary name behind.
    EXPECT_FALSE(fs::exists(state / "tokens.json.tmp"));
    struct stat st{};
    ASSERT_EQ(::stat((state / "tokens.json").c_str(), &st), 0);
    // Only the permission bits are compared; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_tokens(state), (Tokens{"id", "acc\"ess", "ref"}));
}

TEST(SaveTokens, ExtraKeyIsGoneAfterTheNextSave) {
    TempFolder folder;
    // The file carries an unknown key that the loader skips; the save after it must write only the
    // three known keys.
    test::write_bytes(folder.path() / "tokens.json", R"({"client_id":"a","x":1,"access":"b","refresh":"c"})");
    auto loaded = load_tokens(folder.path());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(save_tokens(*loaded, folder.path()));
    EXPECT_EQ(test::read_bytes(folder.path() / "tokens.json"), R"({"client_id":"a","access":"b","refresh":"c"})");
}

TEST(SaveTokens, StaleWideTemporaryFileIsReplacedByAnOwnerOnlyOne) {
    TempFolder folder;
    // The stale file is longer than the new record and open to everyone. The saved file must take
    // neither its mode nor its trailing bytes, which the exact load at the end would catch.
    test::write_bytes(folder.path() / "tokens.json.tmp", "old junk that is longer than the new record by far ........");
    ::chmod((folder.path() / "tokens.json.tmp").c_str(), 0666);
    ASSERT_TRUE(save_tokens({"a", "b", "c"}, folder.path()));
    struct stat st{};
    ASSERT_EQ(::stat((folder.path() / "tokens.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_tokens(folder.path()), (Tokens{"a", "b", "c"}));
}

TEST(SaveTokens, TemporaryNameAsSymbolicLinkDoesNotWriteThroughIt) {
    TempFolder folder;
    const fs::path elsewhere = folder.path() / "elsewhere.txt";
    test::write_bytes(elsewhere, "keep me");
    // The link's target must keep its text, and tokens.json must not end up as a link.
    fs::create_symlink(elsewhere, folder.path() / "tokens.json.tmp");
    ASSERT_TRUE(save_tokens({"a", "b", "c"}, folder.path()));
    EXPECT_EQ(test::read_bytes(elsewhere), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "tokens.json"));
    EXPECT_EQ(load_tokens(folder.path()), (Tokens{"a", "b", "c"}));
}

TEST(SaveTokens, FailedSaveLeavesThePreviousFileAndNamesNoToken) {
    TempFolder folder;
    ASSERT_TRUE(save_tokens({"a", "old-access", "old-refresh"}, folder.path()));
    // A full disk.
    auto saved = test::with_file_size_limit(100, [&] {
        // Under a 100-byte size limit, the new access value alone is over 200 bytes, so the write
        // cannot complete. Both new values contain "secret", so the check on the error text shows
        // that neither one is named.
        return save_tokens({"a", "new-secret-access" + std::string(200, 'x'), "new-secret-refresh"}, folder.path());
    });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    EXPECT_EQ(error_text(saved.error()).find("secret"), std::string::npos);
    EXPECT_EQ(load_tokens(folder.path()), (Tokens{"a", "old-access", "old-refresh"}));
    // Nothing but the old file is left behind.
    std::vector<std::string> names;
    // Listing the folder catches any temporary file the failed save left behind.
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tokens.json"});
}

TEST(SaveTokens, FolderThatIsAFileGivesIo) {
    TempFolder folder;
    test::write_bytes(folder.path() / "file", "x");
    // A plain file stands where the folder should be, so no folder can be made there; this must be
    // reported as an Io error.
    auto saved = save_tokens({"a", "b", "c"}, folder.path() / "file");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace dravik
