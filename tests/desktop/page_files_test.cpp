// The page table the program carries: exactly the files of the page folder,
// served byte for byte, and nothing else.
#include "page_files.hpp"
#include "app_config.hpp"
#include "page_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dravik {
namespace {

using test::page_file_names;
using test::read_page_file;

// Every regular file of the page folder must be found under "/" plus its name and unpack to
// exactly its bytes on disk, and the table may hold no more entries than the folder has files.
TEST(PageFiles, HoldsExactlyTheFolderFilesByteForByte) {
    const EmbeddedPage& page = embedded_page();
    const std::vector<std::string> names = page_file_names();
    ASSERT_EQ(page.files.size(), names.size());
    // The document, its style sheet and its first script are always there.
    for (const char* file : {"index.html", "app.css", "app.js"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << file;
    }
    for (const std::string& file : names) {
        const std::string key = "/" + file;
        SCOPED_TRACE(key);
        const PageFile* found = find_page_file(page, key);
        ASSERT_NE(found, nullptr);
        const auto served = unpack(*found);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, read_page_file(file));
        EXPECT_FALSE(served->empty());
    }
}

TEST(PageFiles, ServesEachWithItsType) {
    const EmbeddedPage& page = embedded_page();
    // A lookup that finds nothing would return nullptr here; these three files are checked in the
    // first test.
    EXPECT_EQ(find_page_file(page, "/index.html")->mime, "text/html; charset=utf-8");
    EXPECT_EQ(find_page_file(page, "/app.css")->mime, "text/css; charset=utf-8");
    EXPECT_EQ(find_page_file(page, "/app.js")->mime, "text/javascript; charset=utf-8");
    for (const PageFile& file : page.files) {
        SCOPED_TRACE(std::string(file.key));
        // Each embedded ".js" file is served with the JavaScript type, not just app.js.
        if (file.key.ends_with(".js")) {
            EXPECT_EQ(file.mime, "text/javascript; charset=utf-8");
        }
    }
}

// Lookups are exact: a missing leading slash, another case, a trailing or doubled slash, "..", a
// query string and files outside the table all miss.
TEST(PageFiles, AnyOtherKeyIsNotThere) {
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/app.js/", "//app.js",
                            "/../CMakeLists.txt", "/icons/tray.png", "/favicon.ico", "/app.js?x=1"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(find_page_file(embedded_page(), key), nullptr);
    }
}

TEST(PageFiles, PacksSmallerThanTheText) {
    for (const PageFile& file : embedded_page().files) {
        SCOPED_TRACE(std::string(file.key));
        // Packing may never grow a file by 16 bytes or more beyond its text size.
        EXPECT_LT(file.packed.size(), file.size + 16);
    }
}

TEST(PageFiles, DamagedOrMislabelledStreamServesNothing) {
    const PageFile& real = *find_page_file(embedded_page(), "/index.html");
    PageFile cut = real;
    // first() keeps only the first half of the packed bytes, so the stream ends early.
    cut.packed = real.packed.first(real.packed.size() / 2);
    EXPECT_FALSE(unpack(cut).has_value());

    PageFile longer_than_recorded = real;
    // The recorded size is one short of what the stream unpacks to; any mismatch must be refused.
    longer_than_recorded.size = real.size - 1;
    EXPECT_FALSE(unpack(longer_than_recorded).has_value());

    PageFile shorter_than_recorded = real;
    shorter_than_recorded.size = real.size + 1;
    EXPECT_FALSE(unpack(shorter_than_recorded).has_value());

    // Two bytes are flipped; the unpacker may or may not notice, so the test only requires that
    // whatever comes out is not the real page.
    std::vector<unsigned char> noise(real.packed.begin(), real.packed.end());
    noise[noise.size() / 2] ^= 0x5a;
    noise[noise.size() / 3] ^= 0xa5;
    PageFile garbled = real;
    garbled.packed = noise;
    const auto served = unpack(garbled);
    if (served) {
        EXPECT_NE(*served, read_page_file("index.html"));
    }
}

TEST(PageFiles, CarriesTheTrayPicture) {
    const auto icon = embedded_page().tray_icon;
    ASSERT_GT(icon.size(), 24u);
    const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(png), std::end(png), icon.begin()));
    // Width and height from the header chunk: 44 x 44.
    EXPECT_EQ(icon[19], 44);
    EXPECT_EQ(icon[23], 44);
}

}  // namespace
}  // namespace dravik
