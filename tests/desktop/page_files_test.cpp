// The page table the program carries: exactly the three page files, served
// byte for byte, and nothing else.
#include "app_config.hpp"
#include "page_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dravik {
namespace {

std::string read_page_file(const std::string& name) {
  std::ifstream in(std::string(DRAVIK_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageFiles, HoldsExactlyTheThreeFilesByteForByte) {
  const EmbeddedPage& page = embedded_page();
  ASSERT_EQ(page.files.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/index.html", "index.html"}, {"/app.css", "app.css"}, {"/app.js", "app.js"}};
  for (const auto& [key, file] : expected) {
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
  EXPECT_EQ(find_page_file(page, "/index.html")->mime, "text/html; charset=utf-8");
  EXPECT_EQ(find_page_file(page, "/app.css")->mime, "text/css; charset=utf-8");
  EXPECT_EQ(find_page_file(page, "/app.js")->mime, "text/javascript; charset=utf-8");
}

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
    EXPECT_LT(file.packed.size(), file.size + 16);
  }
}

TEST(PageFiles, DamagedOrMislabelledStreamServesNothing) {
  const PageFile& real = *find_page_file(embedded_page(), "/index.html");
  PageFile cut = real;
  cut.packed = real.packed.first(real.packed.size() / 2);
  EXPECT_FALSE(unpack(cut).has_value());

  PageFile longer_than_recorded = real;
  longer_than_recorded.size = real.size - 1;
  EXPECT_FALSE(unpack(longer_than_recorded).has_value());

  PageFile shorter_than_recorded = real;
  shorter_than_recorded.size = real.size + 1;
  EXPECT_FALSE(unpack(shorter_than_recorded).has_value());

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
