// Paths inside a synced folder resolved below its top: what stands at a path
// and the folders a walk opens or makes, in either Unicode spelling of a name,
// never through a link. Each walk is checked twice: with the kernel's
// one-call walk, and with the walk name by name used where a filter refuses it.
#include "dravik/local/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "dravik_test/no_one_call_walk.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::write_bytes;

// "café" in its two spellings.
const std::string kCafeNfc = "caf\xc3\xa9";
const std::string kCafeNfd = "cafe\xcc\x81";

// A synced folder with a file, a folder, a folder spelled in NFD, links to a
// folder and to a file outside, and a pipe.
struct Tree : test::RootAndOutside {
    Tree() {
        write_bytes(root / "file", "f");
        write_bytes(root / "sub" / "inner", "i");
        write_bytes(root / kCafeNfd / "menu", "m");
        write_bytes(outside / "secret", "s");
        fs::create_directory_symlink(outside, root / "away");
        fs::create_symlink(outside / "secret", root / "points");
        ::mkfifo((root / "pipe").c_str(), 0600);
    }
};

const char* type_name(EntryType type) {
    switch (type) {
        case EntryType::None:
            return "none";
        case EntryType::File:
            return "file";
        case EntryType::Folder:
            return "folder";
        case EntryType::Link:
            return "link";
        case EntryType::Other:
            return "other";
    }
    return "?";
}

std::string check_what_stands() {
    Tree tree;
    const struct {
        std::string rel;
        EntryType type;
        bool on_the_way;
    } cases[] = {
        {"", EntryType::Folder, false},
        {"file", EntryType::File, false},
        {"sub", EntryType::Folder, false},
        {"sub/inner", EntryType::File, false},
        {"missing", EntryType::None, false},
        {"sub/missing", EntryType::None, false},
        {"gone/missing", EntryType::None, true},  // a folder missing on the way
        {"file/inner", EntryType::File, true},    // a file where a folder should be
        {"away", EntryType::Link, false},         // the link itself, not followed
        {"away/secret", EntryType::Link, true},   // never walked through
        {"points", EntryType::Link, false},
        {"pipe", EntryType::Other, false},
        {kCafeNfc + "/menu", EntryType::File, false},  // the folder as spelled on disk
        {kCafeNfd + "/menu", EntryType::File, false},
        {"../root/file", EntryType::Other, true},
        {"sub/../file", EntryType::Other, true},
        {"sub//inner", EntryType::Other, true},
    };
    std::string failures;
    for (const auto& c : cases) {
        const Standing got = what_stands_at(tree.root, c.rel);
        if (got.type != c.type || got.on_the_way != c.on_the_way)
            failures += "[" + c.rel + "]=" + type_name(got.type) + (got.on_the_way ? ",on the way " : " ");
    }
    if (const Standing none = what_stands_at(tree.root / "absent", "x"); none.type != EntryType::None)
        failures += "absent-root ";
    return failures;
}

TEST(WhatStandsAt, TheEntryOrWhatIsInTheWay) { EXPECT_EQ(check_what_stands(), ""); }

TEST(WhatStandsAt, TheSameWhereTheOneCallWalkIsRefused) {
    EXPECT_EXIT(test::exit_with_failures_without_one_call_walk(check_what_stands), ::testing::ExitedWithCode(0),
                "failures: \\[\\]");
}

std::string check_walks() {
    Tree tree;
    std::string failures;
    // Found in the spelling on disk, whichever spelling is asked for.
    for (const std::string& rel : {kCafeNfc + "/menu", kCafeNfd + "/menu"}) {
        auto parent = open_parent_inside(tree.root, rel, false);
        if (!parent || parent->name != "menu" || entry_type_at(*parent) != EntryType::File)
            failures += "parent:" + rel + " ";
        if (!open_folder_inside(tree.root, rel.substr(0, rel.find('/')), false)) failures += "folder:" + rel + " ";
    }
    // Missing folders are made, new names in NFC, a name on disk kept as spelled there.
    if (!open_parent_inside(tree.root, "new/" + kCafeNfd + "/x", true)) failures += "create ";
    if (!fs::is_directory(tree.root / "new" / kCafeNfc) || fs::exists(tree.root / "new" / kCafeNfd)) failures += "nfc ";
    if (!open_folder_inside(tree.root, kCafeNfc + "/more", true) || !fs::is_directory(tree.root / kCafeNfd / "more") ||
        fs::exists(tree.root / kCafeNfc))
        failures += "kept-spelling ";
    // Never through a link or a file, made or not; nothing appears outside.
    for (const bool create : {false, true}) {
        for (const std::string rel : {"away/secret", "away/new/x", "points/x", "file/x", "pipe/x"}) {
            if (open_parent_inside(tree.root, rel, create)) failures += "through:" + rel + " ";
            if (open_folder_inside(tree.root, rel, create)) failures += "folder-through:" + rel + " ";
        }
        if (open_folder_inside(tree.root, "away", create)) failures += "link-as-folder ";
    }
    if (fs::exists(tree.outside / "new") || fs::exists(tree.outside / "x")) failures += "made-outside ";
    for (const std::string rel : {"", "..", "../outside/secret", "sub/../file", "/etc", "sub/"}) {
        auto parent = open_parent_inside(tree.root, rel, true);
        if (parent || parent.error().io != std::errc::invalid_argument) failures += "usable:" + rel + " ";
    }
    return failures;
}

TEST(WalkInside, OwnSpellingNewNamesInNfcNeverThroughALink) { EXPECT_EQ(check_walks(), ""); }

TEST(WalkInside, TheSameWhereTheOneCallWalkIsRefused) {
    EXPECT_EXIT(test::exit_with_failures_without_one_call_walk(check_walks), ::testing::ExitedWithCode(0),
                "failures: \\[\\]");
}

// The snapshot of the file at `rel` as it is now.
LocalEntry snapshot_of(const fs::path& root, const std::string& rel) {
    struct stat st{};
    ::lstat((root / rel).c_str(), &st);
    return LocalEntry{(root / rel).string(), static_cast<std::uint64_t>(st.st_size),
                      mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

TEST(FileMatchesSnapshot, OnlyTheRegularFileTheScanSawEveryWayItIsReached) {
    Tree tree;
    write_bytes(tree.root / "sub" / "edited", "before");
    write_bytes(tree.root / "sub" / "swapped", "x");
    const LocalEntry inner = snapshot_of(tree.root, "sub/inner");
    const LocalEntry edited = snapshot_of(tree.root, "sub/edited");
    const LocalEntry swapped = snapshot_of(tree.root, "sub/swapped");
    const LocalEntry menu = snapshot_of(tree.root, kCafeNfd + "/menu");
    write_bytes(tree.root / "sub" / "edited", "after, longer");  // another size
    fs::remove(tree.root / "sub" / "swapped");
    fs::create_symlink(tree.root / "sub" / "inner", tree.root / "sub" / "swapped");
    const auto older = [](LocalEntry e) {
        e.mtime -= 1;
        return e;
    };
    const auto at = [&](LocalEntry e, const std::string& rel) {
        e.abs_path = (tree.root / rel).string();
        return e;
    };
    const struct {
        const char* label;
        LocalEntry snapshot;
        bool matches;
    } cases[] = {
        {"as scanned", inner, true},
        {"another size", edited, false},
        {"another time", older(inner), false},
        {"a link now", swapped, false},
        {"gone", at(inner, "sub/gone"), false},
        {"a folder now", at(inner, "sub"), false},
        {"through a link", at(snapshot_of(tree.outside, "secret"), "away/secret"), false},
        {"other spelling on disk", at(menu, kCafeNfc + "/menu"), true},
        {"outside the root", snapshot_of(tree.outside, "secret"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_matches_snapshot(tree.root, c.snapshot), c.matches) << c.label;
        if (const auto rel = relative_inside(tree.root, c.snapshot.abs_path)) {
            if (auto entry = open_parent_inside(tree.root, *rel, false)) {
                EXPECT_EQ(file_matches_snapshot(*entry, c.snapshot), c.matches) << "entry: " << c.label;
            }
        }
        auto opened = open_snapshot(tree.root, c.snapshot);
        ASSERT_TRUE(opened) << c.label;
        EXPECT_EQ(opened->has_value(), c.matches) << "opened: " << c.label;
        if (opened->has_value()) {
            EXPECT_TRUE(file_matches_snapshot((*opened)->get(), c.snapshot)) << c.label;
        }
    }
    // Planned with nothing there: still nothing, not even a link.
    for (const auto& [rel, empty] : {std::pair<std::string, bool>{"sub/none", true},
                                     {"sub/inner", false},
                                     {"sub", false},
                                     {"away", false},
                                     {"gone/none", true}}) {
        EXPECT_EQ(file_matches_snapshot(tree.root, rel, std::nullopt), empty) << rel;
    }
    EXPECT_TRUE(file_matches_snapshot(tree.root, "sub/inner", inner));
}

}  // namespace
}  // namespace dravik
