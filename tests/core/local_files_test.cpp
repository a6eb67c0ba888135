// Paths inside a synced folder resolved below its top: what stands at a path
// and the folders a walk opens or makes, in either Unicode spelling of a name,
// never through a link. Each walk is checked twice: with the kernel's
// one-call walk, and with the walk name by name used where a filter refuses it.
#include "dravik/local/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace dravik
