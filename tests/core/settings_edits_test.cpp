/*
 * Exercises the helpers behind editing settings: cleaning typed-in lists of file types and names,
 * deciding whether a folder overlaps another locally or in the cloud, telling whether a folder
 * holds anything, and walking a folder list for entries nested under others. Most tests are tables
 * whose rows carry a label, streamed into each failure so the failing row is named. Disk tests
 * build folders and directory links in a scratch folder, which gets back any permissions a test
 * took before it is removed.
 */
#include "dravik/local/settings_edits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// Pieces split at commas, semicolons and newlines, then are trimmed, lose their leading stars and
// dots, and are lower-cased. So " *.PDF " becomes "pdf", and "jpg" and "JPG" merge into one entry.
// The empty piece between the two commas is dropped, and the result comes out sorted.
TEST(CleanRuleList, TypesAreCleanedSortedAndMerged) {
    EXPECT_EQ(clean_rule_list(" *.PDF ; jpg,,JPG\n.tar.gz ", RuleField::Types), (List{"jpg", "pdf", "tar.gz"}));
}

// Names are not lower-cased, and slashes come off only at their ends, so "/Build/" becomes "Build"
// and then merges with the later "Build".
TEST(CleanRuleList, NamesKeepTheirCase) {
    EXPECT_EQ(clean_rule_list("/Build/ , node_modules; Build", RuleField::Names), (List{"Build", "node_modules"}));
}

TEST(CleanRuleList, Cases) {
    struct Case {
        const char* name;
        const char* text;
        RuleField field;
        List result;
    };
    const Case cases[] = {
        {"empty text", "", RuleField::Types, {}},
        {"only separators and spaces", " ,;\n , ", RuleField::Names, {}},
        {"stars, dots, stars then dots are dropped", "***, ..., **.., *.", RuleField::Types, {}},
        {"only the leading stars and dots go", "*.*.PDF, pdf*, tar.", RuleField::Types, {"*.pdf", "pdf*", "tar."}},
        {"no trimming after the dots", ". pdf", RuleField::Types, {" pdf"}},
        {"unicode lower-casing", "ÄRZTE, İ", RuleField::Types, {"i\u0307", "ärzte"}},
        {"unicode white space trimmed", "\u3000Photos\u00a0; \tmp3\r", RuleField::Types, {"mp3", "photos"}},
        {"byte-wise order, capitals first", "beta, Zeta, alpha", RuleField::Names, {"Zeta", "alpha", "beta"}},
        {"names that differ in case both stay", "Build, build", RuleField::Names, {"Build", "build"}},
        {"a carriage return alone does not split", "a\rb", RuleField::Names, {"a\rb"}},
        {"slashes only at the ends go", "//a/b//, /", RuleField::Names, {"a/b"}},
        {"stars are kept in names", "*.tmp", RuleField::Names, {"*.tmp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_rule_list(c.text, c.field), c.result) << c.name;
}

// The single-entry cleaners apply the same rules to one piece. An entry that cleans down to
// nothing comes back as an empty string.
TEST(CleanEntries, OnePiece) {
    EXPECT_EQ(clean_type_entry("*.PDF"), "pdf");
    EXPECT_EQ(clean_type_entry(".tar.gz"), "tar.gz");
    EXPECT_EQ(clean_type_entry("**..*"), "*");
    EXPECT_EQ(clean_type_entry(""), "");
    EXPECT_EQ(clean_name_entry("/Build/"), "Build");
    EXPECT_EQ(clean_name_entry("///"), "");
}

// A scratch folder that gives back the permissions a test took from its "locked" folder, so it can go.
class TempDir : public test::ScratchFolder {
public:
    // The error_code overload keeps the destructor from throwing in tests that never made
    // "locked". The base destructor runs after this one, so the folder is writable again before it
    // is removed.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path() / "locked", fs::perms::owner_all, ec);
    }
};

// Paths are compared by whole components after normalising dots and trailing slashes and following
// links. So "a/bc" does not lie inside "a/b", and "real/inside" lies inside "link" because the
// link resolves to "real". Paths that do not exist yet, such as "new", still compare.
TEST(PathsOverlap, ByWholeComponents) {
    TempDir dir;
    const fs::path& t = dir.path();
    fs::create_directories(t / "a" / "b");
    fs::create_directories(t / "real" / "inside");
    fs::create_directory_symlink(t / "real", t / "link");
    struct Case {
        const char* name;
        fs::path candidate;
        fs::path existing;
        bool overlap;
    };
    const Case cases[] = {
        {"the same folder", t / "a", t / "a", true},
        {"candidate inside", t / "a" / "b", t / "a", true},
        {"existing inside", t / "a", t / "a" / "b", true},
        {"a longer name is not inside", t / "a" / "bc", t / "a" / "b", false},
        {"siblings", t / "x", t / "a", false},
        {"a trailing slash", fs::path((t / "a").string() + "/"), t / "a" / "b", true},
        {"an inner dot", t / "a" / "." / "b", t / "a" / "b", true},
        {"a new folder around a missing one", t / "new", t / "new" / "inside", true},
        {"existing through a link", t / "real" / "inside", t / "link", true},
        {"candidate through a link", t / "link" / "inside" / "new", t / "real", true},
        {"through a link, not overlapping", t / "link", t / "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.candidate, c.existing), c.overlap) << c.name;
}

// Cloud paths are compared by components and with case kept, so "docs" misses "Docs". "Photos"
// contains the pair's "Photos/2024", while "Photos/2025" is only a sibling. An empty path, or an
// empty pair list, overlaps nothing.
TEST(ThereOverlapsPair, CloudPlacesWithinEachOther) {
    const std::vector<Pair> pairs = {{"0123456789ab", "/home/a/Work", "Docs", false},
                                     {"ba9876543210", "/home/a/Pics", "Photos/2024", true}};
    struct Case {
        const char* there;
        bool overlap;
    };
    const Case cases[] = {
        {"Docs/Work", true},    {"Docs2", false}, {"Docs", true},  {"Photos", true},
        {"Photos/2025", false}, {"", false},      {"docs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(there_overlaps_pair(pairs, c.there), c.overlap) << c.there;
    EXPECT_FALSE(there_overlaps_pair({}, "Docs"));
}

// The pair folders under "/home/a" need not exist. The second pair does exist, so
// "link/pair/dravik" resolves through the link into it, while "link/other" resolves to a sibling.
TEST(LocalOverlapsPair, LocalFoldersWithinEachOther) {
    TempDir dir;
    fs::create_directories(dir.path() / "real" / "pair");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    const std::vector<Pair> pairs = {{"0123456789ab", "/home/a/Work", "Docs", false},
                                     {"ba9876543210", dir.path() / "real" / "pair", "Pics", false}};
    EXPECT_TRUE(local_overlaps_pair(pairs, "/home/a/Work/dravik"));
    EXPECT_TRUE(local_overlaps_pair(pairs, "/home/a"));
    EXPECT_TRUE(local_overlaps_pair(pairs, "/home/a/Work"));
    EXPECT_FALSE(local_overlaps_pair(pairs, "/home/a/Workshop"));
    EXPECT_FALSE(local_overlaps_pair(pairs, "/home/b"));
    EXPECT_TRUE(local_overlaps_pair(pairs, dir.path() / "link" / "pair" / "dravik"));
    EXPECT_FALSE(local_overlaps_pair(pairs, dir.path() / "link" / "other"));
}

// Anything other than a listable, empty folder counts as not empty: a hidden file, a missing path,
// a plain file, or a folder that cannot be read.
TEST(DirNotEmpty, AnyEntryOrAnUnlistableFolder) {
    TempDir dir;
    fs::create_directories(dir.path() / "empty");
    fs::create_directories(dir.path() / "hidden");
    std::ofstream(dir.path() / "hidden" / ".DS_Store") << "x";
    fs::create_directories(dir.path() / "folders" / "sub");
    std::ofstream(dir.path() / "file") << "x";

    EXPECT_FALSE(dir_not_empty(dir.path() / "empty"));
    EXPECT_TRUE(dir_not_empty(dir.path() / "hidden"));
    EXPECT_TRUE(dir_not_empty(dir.path() / "folders"));
    EXPECT_TRUE(dir_not_empty(dir.path() / "missing"));
    EXPECT_TRUE(dir_not_empty(dir.path() / "file"));
    if (::geteuid() != 0) {  // root lists any folder
        fs::create_directories(dir.path() / "locked");
        // Permissions are taken away entirely here. The TempDir destructor gives them back.
        fs::permissions(dir.path() / "locked", fs::perms::none);
        EXPECT_TRUE(dir_not_empty(dir.path() / "locked"));
    }
}

// Each call returns the next entry at or after position that lies strictly under some entry of the
// second list, and leaves position just past it. For example, "a" itself is skipped, "a/b" is
// returned with position 2, and then "a/b/c" is returned. After that, "ab" and "b" match nothing,
// position ends at the list size, and later calls keep returning nullopt.
TEST(NextNestedFolder, WalksTheEntriesUnderOthers) {
    const List folders = {"a", "a/b", "a/b/c", "ab", "b"};
    std::size_t position = 0;
    EXPECT_EQ(next_nested_folder(folders, position, folders), std::optional<std::string>("a/b"));
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(next_nested_folder(folders, position, folders), std::optional<std::string>("a/b/c"));
    EXPECT_EQ(next_nested_folder(folders, position, folders), std::nullopt);
    EXPECT_EQ(position, folders.size());
    EXPECT_EQ(next_nested_folder(folders, position, folders), std::nullopt);

    const List others = {"Photos"};
    // Only "Photos/2024" qualifies: an equal entry, the "Photos2" prefix and a deeper "Photos"
    // component all fail the component test.
    const List skip = {"Photos", "Photos/2024", "Photos2/x", "Music/Photos/x"};
    position = 0;
    List nested;
    while (auto entry = next_nested_folder(skip, position, others)) nested.push_back(*entry);
    EXPECT_EQ(nested, (List{"Photos/2024"}));
}

}  // namespace
}  // namespace dravik
