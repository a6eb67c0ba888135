// The fixed application configuration: identity, the one window, the
// content policy with the scripts' hashes, and the commands the page may call.
#include "app_config.hpp"
#include "dravik_test/sha256.hpp"
#include "page_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {
namespace {

using test::page_file_names;
using test::read_page_file;

// Computed here on its own, from the file on disk.
std::string sha256_base64(const std::string& bytes) {
    // EVP_EncodeBlock writes padded base64 followed by a NUL; a 32-byte SHA-256 digest becomes 44
    // characters plus that NUL, so 64 bytes leave room.
    const auto digest = test::sha256_digest(bytes);
    unsigned char text[64];
    // The returned length leaves out the trailing NUL, so the string built from it holds only the
    // base64 text.
    const int length = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

TEST(AppConfig, Identity) {
    const AppConfig& config = app_config();
    EXPECT_EQ(config.product_name, "dravik");
    EXPECT_EQ(config.version, "0.2.0");
    EXPECT_EQ(config.package_name, "dravik-app");
    EXPECT_EQ(config.description, "dravik for the desktop: keeps the dravik folder on this computer in sync.");
    // The identifier is only required to be non-empty; its value is not pinned.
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
    // The window is configured as not visible, so it appears only when the program shows it.
    EXPECT_FALSE(window.visible);
}

// One hash for each script of the page folder, in name order, each the hash
// of the served file.
std::vector<std::string> expected_script_hashes() {
    // The order is the order page_file_names gives, and the embedded list must match it element by
    // element; files not ending in .js are skipped.
    std::vector<std::string> hashes;
    for (const std::string& name : page_file_names()) {
        if (name.ends_with(".js")) hashes.push_back("sha256-" + sha256_base64(read_page_file(name)));
    }
    return hashes;
}

TEST(ContentPolicy, ScriptHashesAreTheHashesOfTheServedScripts) {
    const std::vector<std::string> expected = expected_script_hashes();
    // Without this guard, an empty page folder and an empty embedded list would compare equal and
    // the test would pass with nothing checked.
    ASSERT_FALSE(expected.empty());
    // Copied into a vector so EXPECT_EQ compares it with the expected vector whatever container
    // script_hashes is.
    const std::vector<std::string> embedded(app_config().page->script_hashes.begin(),
                                            app_config().page->script_hashes.end());
    EXPECT_EQ(embedded, expected);
    // 7 is the length of the "sha256-" prefix and 44 the length of padded base64 for a 32-byte
    // digest, so each entry must be 51 characters.
    for (const std::string& hash : expected) EXPECT_EQ(hash.size(), 7u + 44u);
}

TEST(ContentPolicy, ServedPolicyIsTheConfiguredOneWithTheScriptDirective) {
    const AppConfig& config = app_config();
    const std::string policy = served_content_policy(config.content_policy, config.page->script_hashes);
    std::string sources;
    // Each hash gets a leading space and single quotes, so two hashes A and B give " 'sha256-A'
    // 'sha256-B'" after "script-src 'self'".
    for (const std::string& hash : expected_script_hashes()) sources += " '" + hash + "'";
    EXPECT_EQ(policy,
              "default-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
              "script-src 'self'" +
                  sources);
    // No keyword containing "unsafe" may appear anywhere in the served policy.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(ContentPolicy, AddsTheScriptDirectiveWhateverTheConfiguredEnding) {
    const std::string_view one[] = {"sha256-abc="};
    const std::string_view two[] = {"sha256-abc=", "sha256-def="};
    // The four inputs end with nothing, a semicolon, a semicolon and a space, and a space, a
    // semicolon and two spaces; each must come out as the same text joined by one "; ".
    for (const char* configured :
         {"default-src 'self'", "default-src 'self';", "default-src 'self'; ", "default-src 'self' ;  "}) {
        // Labels any failure with the configured input that caused it.
        SCOPED_TRACE(configured);
        EXPECT_EQ(served_content_policy(configured, one), "default-src 'self'; script-src 'self' 'sha256-abc='");
        EXPECT_EQ(served_content_policy(configured, two),
                  "default-src 'self'; script-src 'self' 'sha256-abc=' 'sha256-def='");
    }
}

TEST(PageCommands, ExactlyTheTwentyEightByteForByte) {
    // The set drops duplicates, so a repeated name in kPageCommands would make the count fall
    // below 28.
    const std::set<std::string_view> unique(kPageCommands.begin(), kPageCommands.end());
    EXPECT_EQ(unique.size(), 28u);
    for (const char* name : {"view", "sync_now", "choose_folder", "set_folder_mode", "move_to_apps"}) {
        EXPECT_TRUE(is_page_command(name)) << name;
    }
    // Changed case, a trailing space, a hyphen, plugin-style names and a trailing newline are all
    // refused, so a name must match exactly.
    for (const char* name : {"", "Sync_now", "sync_now ", "sync-now", "plugin:dialog|open",
                             "plugin:notification|notify", "plugin:autostart|enable", "view\n"}) {
        EXPECT_FALSE(is_page_command(name)) << name;
    }
    // The explicit length of 6 keeps the embedded NUL and the "x", so a name that reads as "view"
    // only up to the NUL must still be refused.
    EXPECT_FALSE(is_page_command(std::string_view("view\0x", 6)));
}

}  // namespace
}  // namespace dravik
