/*
 * Tests loading and saving config.json in a state folder. It covers what a minimal file defaults
 * to, the exact error text with line and column for malformed input, the positional array form,
 * and the exact saved text and round trips. It also checks that a failed save leaves the earlier
 * file in place with nothing beside it. Deriving a per-folder config and the megabyte size limit
 * are covered as well. The fixture writes raw bytes to config.json in a scratch folder and reads
 * them back unchanged. Tests that remove permissions rely on TearDown to return them.
 */
#include "dravik/local/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dravik_test/file_size_limit.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    // Gives back the permissions a test took, so the scratch folder can go.
    void TearDown() override {
        std::error_code ec;
        // Adding the owner bits, rather than setting them, leaves any other bits alone. The
        // error_code overload keeps TearDown from throwing. Without this step the scratch folder
        // could not delete a folder a test made read-only.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    }

    void write(const std::string& text) { write_at(dir_, text); }
    static void write_at(const fs::path& dir, const std::string& text) {
        // Binary mode and truncation write the text byte for byte, including invalid UTF-8, in
        // place of any earlier contents.
        std::ofstream out(dir / "config.json", std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read_at(const fs::path& dir) {
        std::ifstream in(dir / "config.json", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The error text of loading `text`, or "loaded" when it loads.
    std::string load_error(const std::string& text) {
        write(text);
        auto loaded = load_config(dir_);
        if (loaded) return "loaded";
        // A parse failure must be reported as a message, never as an I/O error.
        EXPECT_EQ(loaded.error().kind, ErrorKind::Message);
        return loaded.error().text;
    }
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no set order, so names are sorted before comparing.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Gives a value to every saved field but leaves state_dir unset. Each test picks its own
    // state_dir.
    static Config full_config() {
        Config c;
        c.root = "/home/p/dravik";
        c.server = "https://dravik.example";
        c.account = "https://account.dravik.example";
        c.device = "Laptop";
        c.lang = "en";
        c.system_trash = false;
        c.skip = {"Archive"};
        c.up_kbps = 100;
        c.down_kbps = 0;
        c.folders = {Pair{"0123456789ab", "/home/p/Music", "Laptop/Music", true}};
        c.rules.types = {"pdf"};
        c.rules.max_mb = 0;
        c.when = default_when();
        c.battery = true;
        c.alerts = true;
        c.on_demand = false;
        return c;
    }

    test::ScratchFolder scratch_;
    // dir_ is initialised from scratch_, so it must stay declared after it, because members
    // initialise in declaration order.
    fs::path dir_ = scratch_.path();
};

// Holds only the six keys the loader requires, so every other field shows its default.
constexpr const char* kMinimal =
    R"({"root": "/r", "server": "https://s", "account": "https://a", "device": "d", "lang": "ko", "system_trash": true})";

// state_dir is not read from the file: it becomes the folder the file was loaded from. alerts
// defaults to true, and battery and on_demand default to false.
TEST_F(SettingsTest, MinimalFileTakesTheDefaults) {
    write(kMinimal);
    auto loaded = load_config(dir_);
    ASSERT_TRUE(loaded) << error_text(loaded.error());
    const Config& c = *loaded;
    EXPECT_EQ(c.root, fs::path("/r"));
    EXPECT_EQ(c.server, "https://s");
    EXPECT_EQ(c.account, "https://a");
    EXPECT_EQ(c.device, "d");
    EXPECT_EQ(c.lang, "ko");
    EXPECT_TRUE(c.system_trash);
    EXPECT_TRUE(c.alerts);
    EXPECT_FALSE(c.battery);
    EXPECT_FALSE(c.on_demand);
    EXPECT_TRUE(c.skip.empty());
    EXPECT_TRUE(c.folders.empty());
    EXPECT_TRUE(c.keep.empty());
    EXPECT_EQ(c.up_kbps, 0u);
    EXPECT_EQ(c.down_kbps, 0u);
    EXPECT_EQ(c.rules, Rules{});
    EXPECT_EQ(c.when, (When{"now", 60, 1, 6}));
    EXPECT_EQ(c.when, default_when());
    EXPECT_EQ(c.state_dir, dir_);
    EXPECT_TRUE(c.state_base.empty());
    EXPECT_FALSE(c.pair.has_value());
}

// A missing file, bytes that are not UTF-8, and a folder in the file's place all give the setup
// hint instead of a parse error.
TEST_F(SettingsTest, NotSetUpWhenTheFileCannotBeRead) {
    const std::string not_set_up = "This app is not set up yet. Run: dravik-sync setup --folder <path>";
    auto missing = load_config(dir_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Message);
    EXPECT_EQ(error_text(missing.error()), not_set_up);

    EXPECT_EQ(load_error(std::string("{\"root\": \"caf\xE9\"}")), not_set_up);  // not UTF-8

    fs::remove(dir_ / "config.json");
    fs::create_directory(dir_ / "config.json");  // a folder where the file should be
    auto folder = load_config(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, not_set_up);
}

// Columns are counted from 1 along the line, and a missing field is reported at the closing brace.
// For example, head plus "}" reports system_trash at head.size()+1, and the missing-root row's
// closing brace is character 46. Required fields are named in declaration order, so root is named
// even though lang is also missing. Depth is limited even inside a value under an unknown key, and
// an empty file reports column 0.
TEST_F(SettingsTest, FaultsAreNamedWithTheirPlace) {
    const std::string prefix = "config.json can't be read: ";
    const std::string minimal = kMinimal;
    const std::string head = R"({"root": "/r", "server": "s", "account": "a", "device": "d", "lang": "en")";
    struct Case {
        const char* label;
        std::string text;
        std::string error;  // the whole text after the prefix
    };
    const Case cases[] = {
        {"missing system_trash, at the closing brace", head + "}",
         "missing field `system_trash` at line 1 column " + std::to_string(head.size() + 1)},
        {"root named first when root and lang are missing", R"({"server": "s", "account": "a", "device": "d"})",
         "missing field `root` at line 1 column 46"},
        {"wrong type, on its own line", "{\n  \"root\": 5\n}",
         "invalid type: integer `5`, expected path string at line 2 column 11"},
        {"string for a limit", head + R"(, "system_trash": false, "up_kbps": "100"})",
         "invalid type: string \"100\", expected u64 at line 1 column " + std::to_string(head.size() + 37)},
        {"every beyond 32 bits", head + R"(, "system_trash": false, "when": {"mode": "every", "every": 4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column " + std::to_string(head.size() + 61)},
        {"negative limit", head + R"(, "system_trash": false, "down_kbps": -1})",
         "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(head.size() + 39)},
        {"fraction for a limit", head + R"(, "system_trash": false, "down_kbps": 1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column " + std::to_string(head.size() + 39)},
        {"null for an optional flag", head + R"(, "system_trash": false, "battery": null})",
         "invalid type: null, expected a boolean at line 1 column " + std::to_string(head.size() + 37)},
        {"repeated key", head + R"(, "system_trash": false, "lang": "es"})",
         "duplicate field `lang` at line 1 column " + std::to_string(head.size() + 26)},
        {"trailing characters", minimal + " x",
         "trailing characters at line 1 column " + std::to_string(minimal.size() + 2)},
        {"two objects", minimal + minimal,
         "trailing characters at line 1 column " + std::to_string(minimal.size() + 1)},
        {"a string, not a record", "\"settings\"",
         "invalid type: string \"settings\", expected struct Config at line 1 column 1"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"truncated", minimal.substr(0, 40), "EOF while parsing a string at line 1 column 40"},
        {"truncated after a value", "{\"root\": \"/r\"", "EOF while parsing an object at line 1 column 13"},
        {"trailing comma", head + ",}", "trailing comma at line 1 column " + std::to_string(head.size() + 2)},
        {"pair missing there", minimal.substr(0, minimal.size() - 1) + R"(, "folders": [{"id": "a", "local": "/l"}]})",
         "missing field `there` at line 1 column " + std::to_string(minimal.size() + 39)},
        {"when without mode", minimal.substr(0, minimal.size() - 1) + R"(, "when": {"every": 5}})",
         "missing field `mode` at line 1 column " + std::to_string(minimal.size() + 21)},
        {"lone surrogate", R"({"root": "\ud800"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"bad escape", R"({"root": "\x"})", "invalid escape at line 1 column 12"},
        {"raw control character", "{\"root\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"deep nesting under an unknown key", "{\"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
         "recursion limit exceeded at line 1 column 134"},
        {"foreign JSON", R"({"name": "dravik", "version": 2})", "missing field `root` at line 1 column 32"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(c.text), prefix + c.error) << c.label;
}

// Unknown keys are skipped with their whole values, at the top level and inside nested records
// such as "when". A "when" that gives only its mode takes the default every, from and to.
TEST_F(SettingsTest, UnknownKeysAreSkippedWhateverTheirValue) {
    const std::string text = R"({"future": {"a": [1, 2.5e3, {"b": null}], "c": "\u00e9"}, "root": "/r", "server": "s",
        "account": "a", "device": "d", "lang": "en", "system_trash": false, "when": {"mode": "hours", "color": true}})";
    EXPECT_EQ(load_error(text), "loaded");
    auto c = load_config(dir_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->when, (When{"hours", 60, 1, 6}));
}

// The array form lists the sixteen fields in declaration order, and nested records are arrays too:
// Pair has four elements, Rules three and When four. This array matches full_config field for
// field.
TEST_F(SettingsTest, ArrayFormLoadsLikeTheObjectForm) {
    const std::string array =
        R"(["/home/p/dravik", "https://dravik.example", "https://account.dravik.example", "Laptop",
        "en", false, ["Archive"], 100, 0, [["0123456789ab", "/home/p/Music", "Laptop/Music", true]],
        [["pdf"], [], 0], ["now", 60, 1, 6], true, true, [], false])";
    write(array);
    auto from_array = load_config(dir_);
    ASSERT_TRUE(from_array) << error_text(from_array.error());
    Config expected = full_config();
    expected.state_dir = dir_;
    EXPECT_EQ(*from_array, expected);

    // Shorter arrays take the defaults of the optional values.
    write(R"(["/r", "s", "a", "d", "en", true, [], 1, 2, [], [["iso"]], ["every"]])");
    auto short_form = load_config(dir_);
    ASSERT_TRUE(short_form) << error_text(short_form.error());
    EXPECT_EQ(short_form->rules.types, std::vector<std::string>{"iso"});
    EXPECT_EQ(short_form->when, (When{"every", 60, 1, 6}));
    EXPECT_TRUE(short_form->alerts);

    const std::string prefix = "config.json can't be read: ";
    // Five elements are too few because the sixth, system_trash, is required. Seventeen elements
    // are refused as trailing characters. A Pair must have all four elements, and a When needs at
    // least its mode.
    EXPECT_EQ(load_error(R"(["/r", "s", "a", "d", "en"])"),
              prefix + "invalid length 5, expected struct Config with 16 elements at line 1 column 27");
    EXPECT_EQ(load_error(R"(["/r", "s", "a", "d", "en", true, [], 0, 0, [], [], ["now"], false, true, [], false, 1])"),
              prefix + "trailing characters at line 1 column 86");
    EXPECT_EQ(load_error(R"(["/r", "s", "a", "d", "en", true, [], 0, 0, [["id", "/l"]]])"),
              prefix + "invalid length 2, expected struct Pair with 4 elements at line 1 column 57");
    EXPECT_EQ(load_error(R"(["/r", "s", "a", "d", "en", true, [], 0, 0, [], [], []])"),
              prefix + "invalid length 0, expected struct When with 4 elements at line 1 column 54");
}

// The saved text uses two-space indents, keys in declaration order, and "[]" for an empty list.
// There is no final newline, and state_dir is not written.
TEST_F(SettingsTest, SavedTextIsExact) {
    Config c = full_config();
    c.state_dir = dir_;
    ASSERT_TRUE(save_config(c));
    const std::string expected = R"({
  "root": "/home/p/dravik",
  "server": "https://dravik.example",
  "account": "https://account.dravik.example",
  "device": "Laptop",
  "lang": "en",
  "system_trash": false,
  "skip": [
    "Archive"
  ],
  "up_kbps": 100,
  "down_kbps": 0,
  "folders": [
    {
      "id": "0123456789ab",
      "local": "/home/p/Music",
      "there": "Laptop/Music",
      "backup": true
    }
  ],
  "rules": {
    "types": [
      "pdf"
    ],
    "names": [],
    "max_mb": 0
  },
  "when": {
    "mode": "now",
    "every": 60,
    "from": 1,
    "to": 6
  },
  "battery": true,
  "alerts": true,
  "keep": [],
  "on_demand": false
})";
    EXPECT_EQ(read_at(dir_), expected);
}

TEST_F(SettingsTest, EmptyListsAndEscapes) {
    Config c = full_config();
    c.state_dir = dir_;
    c.skip.clear();
    c.folders.clear();
    c.rules = Rules{};
    c.device = "Ana's \"Mac\"\t\x01 \xC3\xA9";
    ASSERT_TRUE(save_config(c));
    const std::string text = read_at(dir_);
    EXPECT_NE(text.find("\n  \"skip\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"folders\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"types\": [],\n    \"names\": [],\n"), std::string::npos);
    EXPECT_NE(text.find(R"("device": "Ana's \"Mac\"\t\u0001 )"
                        "\xC3\xA9\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
}

// The largest 64-bit value survives the round trip. state_base, computers and pair are never
// written, so they load empty.
TEST_F(SettingsTest, SaveAndLoadGiveTheSameRecord) {
    Config c = full_config();
    c.state_dir = dir_;
    c.root = "/home/p/Caf\xC3\xA9 \xED\x95\x9C";
    c.when = When{"hours", 15, 22, 7};
    c.rules = Rules{{"iso", "tar.gz"}, {"node_modules", "Build"}, 4096};
    c.keep = {"Office Mac"};
    c.down_kbps = 18446744073709551615ull;
    c.on_demand = true;
    c.alerts = false;
    // Never saved: these come back reset.
    c.state_base = "/elsewhere";
    c.computers = {"Laptop"};
    c.pair = c.folders[0];
    ASSERT_TRUE(save_config(c));

    auto loaded = load_config(dir_);
    ASSERT_TRUE(loaded) << error_text(loaded.error());
    Config expected = c;
    expected.state_base.clear();
    expected.computers.clear();
    expected.pair.reset();
    EXPECT_EQ(*loaded, expected);
}

// Every missing level of the state folder is created with mode 0700.
TEST_F(SettingsTest, SaveCreatesAPrivateStateFolderAndLeavesNoTemporaryFile) {
    Config c = full_config();
    c.state_dir = dir_ / "deeper" / "state";
    ASSERT_TRUE(save_config(c));
    for (const auto& d : {dir_ / "deeper", dir_ / "deeper" / "state"}) {
        struct stat st{};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    // A second save replaces the first whole.
    c.lang = "es";
    ASSERT_TRUE(save_config(c));
    // Only config.json remains after the replacement, so no temporary file is left behind.
    EXPECT_EQ(entries(c.state_dir), std::vector<std::string>{"config.json"});
    auto loaded = load_config(c.state_dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->lang, "es");
}

// The UTF-8 check runs before anything touches the disk, so a refused save does not create the
// state folder either.
TEST_F(SettingsTest, InvalidPathIsRefusedAndNothingIsWritten) {
    Config c = full_config();
    c.state_dir = dir_ / "state";
    c.root = "/home/p/caf\xE9";
    auto saved = save_config(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Message);
    EXPECT_EQ(error_text(saved.error()), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(c.state_dir));

    c.state_dir = dir_;
    c.root = "/ok";
    ASSERT_TRUE(save_config(c));
    const std::string before = read_at(dir_);
    // A bad path inside a folder pair is refused too, and the lang change saved with it never
    // reaches the file.
    c.folders[0].local = "/bad\xFF";
    c.lang = "ko";
    ASSERT_FALSE(save_config(c));
    EXPECT_EQ(read_at(dir_), before);
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
    Config c = full_config();
    c.state_dir = dir_;
    ASSERT_TRUE(save_config(c));
    const std::string before = read_at(dir_);

    // A state folder that is a file cannot be made.
    Config blocked = c;
    // The state folder would have to be made under a regular file, which gives an I/O error.
    blocked.state_dir = dir_ / "config.json" / "inner";
    auto not_a_folder = save_config(blocked);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().kind, ErrorKind::Io);

    if (::geteuid() != 0) {  // permissions do not stop root
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        c.lang = "es";
        auto refused = save_config(c);
        // Permissions come back before the assertions, so a failing ASSERT cannot leave the folder
        // locked for the reads below.
        fs::permissions(dir_, fs::perms::owner_all);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Io);
        EXPECT_EQ(refused.error().io, std::errc::permission_denied);
    }
    EXPECT_EQ(read_at(dir_), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

// A disk that fills up part-way through the write: the size limit of the
// process makes the write fail the way a full disk does.
TEST_F(SettingsTest, FullDiskKeepsTheOldFile) {
    Config c = full_config();
    c.state_dir = dir_;
    ASSERT_TRUE(save_config(c));
    const std::string before = read_at(dir_);

    c.device = std::string(500, 'x');
    // A 100-byte file size limit makes writing the 500-character device fail with file_too_large
    // partway through. The old file still loads.
    auto saved = test::with_file_size_limit(100, [&] { return save_config(c); });

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    EXPECT_EQ(saved.error().io, std::errc::file_too_large);
    EXPECT_EQ(read_at(dir_), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(load_config(dir_));
}

// A pair's config takes the pair's local folder as root and the main state_dir as state_base, with
// its own state under state_base/folders/<id>. Its skip list is cleared and the other lists are
// copied. Deriving from a derived config reuses its state_base, so "/state/folders/ba9876543210"
// is not nested under the first pair's folder.
TEST(ConfigForPair, DerivesFromTheMainStateFolder) {
    Config main;
    main.root = "/home/p/dravik";
    main.state_dir = "/state";
    main.skip = {"Archive"};
    main.keep = {"Office"};
    main.computers = {"Laptop"};
    main.device = "Laptop";
    main.rules.names = {"tmp"};
    const Pair music{"0123456789ab", "/home/p/Music", "Laptop/Music", true};
    const Pair docs{"ba9876543210", "/home/p/Docs", "Docs", false};
    main.folders = {music, docs};

    const Config first = config_for_pair(main, music);
    EXPECT_EQ(first.root, fs::path("/home/p/Music"));
    EXPECT_EQ(first.state_base, fs::path("/state"));
    EXPECT_EQ(first.state_dir, fs::path("/state/folders/0123456789ab"));
    EXPECT_TRUE(first.skip.empty());
    EXPECT_EQ(first.pair, music);
    EXPECT_EQ(first.keep, main.keep);
    EXPECT_EQ(first.computers, main.computers);
    EXPECT_EQ(first.rules, main.rules);
    EXPECT_EQ(first.folders, main.folders);

    const Config second = config_for_pair(first, docs);
    EXPECT_EQ(second.state_base, fs::path("/state"));
    EXPECT_EQ(second.state_dir, fs::path("/state/folders/ba9876543210"));
    EXPECT_EQ(second.root, fs::path("/home/p/Docs"));
    EXPECT_EQ(second.pair, docs);
}

// The size limit in megabytes of 1,048,576 bytes; 0 lets every size through.
TEST(SizeLimit, MegabytesOfBinarySizeAndZeroForNone) {
    // The limit is max_mb times 1048576 bytes, and a size equal to the limit is allowed. With
    // max_mb 7, 7,000,001 bytes passes, which shows the megabytes are binary ones. With max_mb 0,
    // size_limit returns 0 and even UINT64_MAX bytes is allowed.
    const struct {
        std::uint64_t max_mb;
        std::uint64_t size;
        std::uint64_t limit;
        bool allowed;
    } cases[] = {
        {0, 0, 0, true},
        {0, UINT64_MAX, 0, true},
        {1, 1048576, 1048576, true},
        {1, 1048577, 1048576, false},
        {7, 7 * 1048576ull - 1, 7 * 1048576ull, true},
        {7, 7 * 1000000ull + 1, 7 * 1048576ull, true},
        {7, 8 * 1048576ull, 7 * 1048576ull, false},
    };
    for (const auto& c : cases) {
        Rules rules;
        rules.max_mb = c.max_mb;
        EXPECT_EQ(rules.size_limit(), c.limit) << c.max_mb;
        EXPECT_EQ(rules.size_allowed(c.size), c.allowed) << c.max_mb << " MB, " << c.size << " bytes";
    }
}

}  // namespace
}  // namespace dravik
