// The fixed application configuration: identity, the one window, the
// content policy with the script's hash, and the commands the page may call.
#include "app_config.hpp"
#include "dravik_test/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace dravik {
namespace {

std::string read_page_file(const std::string& name) {
  std::ifstream in(std::string(DRAVIK_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Computed here on its own, from the file on disk.
std::string sha256_base64(const std::string& bytes) {
  const auto digest = test::sha256_digest(bytes);
  unsigned char text[64];
  const int length = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

TEST(AppConfig, Identity) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.product_name, "dravik");
  EXPECT_EQ(config.version, "0.2.0");
  EXPECT_EQ(config.package_name, "dravik-app");
  EXPECT_EQ(config.description, "dravik for the desktop: keeps the dravik folder on this computer in sync.");
  EXPECT_FALSE(config.identifier.empty());
}

TEST(AppConfig, TheOneWindow) {
  const WindowConfig& window = app_config().window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "dravik");
  EXPECT_EQ(window.width, 440);
  EXPECT_EQ(window.height, 620);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.maximizable);
  EXPECT_FALSE(window.visible);
}

TEST(ContentPolicy, ScriptHashIsTheHashOfTheServedScript) {
  const std::string expected = "sha256-" + sha256_base64(read_page_file("app.js"));
  EXPECT_EQ(app_config().page->script_hash, expected);
  EXPECT_EQ(expected.size(), 7u + 44u);
}

TEST(ContentPolicy, ServedPolicyIsTheConfiguredOneWithTheScriptDirective) {
  const AppConfig& config = app_config();
  const std::string policy = served_content_policy(config.content_policy, config.page->script_hash);
  EXPECT_EQ(policy,
            "default-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
            "script-src 'self' '" + std::string(config.page->script_hash) + "'");
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(ContentPolicy, AddsTheScriptDirectiveWhateverTheConfiguredEnding) {
  const std::string expected = "default-src 'self'; script-src 'self' 'sha256-abc='";
  for (const char* configured : {"default-src 'self'", "default-src 'self';", "default-src 'self'; ",
                                 "default-src 'self' ;  "}) {
    SCOPED_TRACE(configured);
    EXPECT_EQ(served_content_policy(configured, "sha256-abc="), expected);
  }
}

TEST(PageCommands, ExactlyTheTwentyEightByteForByte) {
  const std::set<std::string_view> unique(kPageCommands.begin(), kPageCommands.end());
  EXPECT_EQ(unique.size(), 28u);
  for (const char* name : {"view", "sync_now", "choose_folder", "set_folder_mode", "move_to_apps"}) {
    EXPECT_TRUE(is_page_command(name)) << name;
  }
  for (const char* name : {"", "Sync_now", "sync_now ", "sync-now", "plugin:dialog|open",
                           "plugin:notification|notify", "plugin:autostart|enable", "view\n"}) {
    EXPECT_FALSE(is_page_command(name)) << name;
  }
  EXPECT_FALSE(is_page_command(std::string_view("view\0x", 6)));
}

}  // namespace
}  // namespace dravik
