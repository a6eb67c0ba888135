/*
 * Tests the text and path helpers behind local file names. These cover UTF-8 checking and lossy
 * reading, NFC composition and its short cut, full Unicode lower-casing, junk and valid names and
 * relative paths, containment, exclusion rules, skipped paths, device folder names, Windows name
 * rules, and respelling new paths into the service's folder spellings. Most tests walk a table of
 * cases in a loop and stream each row's label into the failure message, so a failing row names
 * itself. library_nfc gives an NFC reference made by utf8proc, against which nfc and its nfc_as_is
 * short cut are compared. ScopedEnv runs the Windows-name checks with the variable set or unset
 * and puts the environment back afterwards.
 */
#include "dravik/local/names.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dravik {
namespace {

// Sets an environment variable for one test and restores the former state.
class ScopedEnv {
public:
    // The former value is recorded before anything changes so the destructor can restore it. A
    // null value unsets the variable instead of setting it empty, which matters because an empty
    // value still counts as set.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The pointer getenv returns may be overwritten by the setenv below, so the old value is
        // copied into a string at once.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A recorded value means the variable existed, even if it was empty, so it is set again rather
    // than unset.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Copying is removed so one object alone restores a given variable; two copies would each
    // restore it on destruction.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the caller's pointer is kept, not a copy, so the name must outlive the object; the
    // tests pass string literals.
    const char* name_;
    // Empty when the variable was unset at construction.
    std::optional<std::string> old_;
};

// Each row checks both functions on the same bytes. utf8_valid says whether the whole text is
// well-formed, and utf8_lossy replaces each ill-formed part with the replacement character and
// copies the rest byte for byte.
TEST(Text, Utf8ValidityAndLossyReading) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The UTF-8 bytes of U+FFFD, the replacement character that lossy reading puts in place of bad
    // bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    // Replacement counts follow the rows. A sequence that can never be valid, such as the overlong
    // C0 AF or the surrogate ED A0 80, gets one replacement per byte. A valid start cut short,
    // such as E2 82 before x, gets one replacement for all its bytes. The long rows put bad bytes
    // after the first eight bytes and at the ends of eight-byte runs, including a lone lead byte
    // at the very end.
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"lone continuation",
         "a\x80"
         "b",
         false, "a" + fffd + "b"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"truncated three-byte is one subpart",
         "\xE2\x82"
         "x",
         false, fffd + "x"},
        {"latin-1 e acute", "caf\xE9", false, "caf" + fffd},
        {"long ascii", "0123456789abcdef0123", true, "0123456789abcdef0123"},
        {"a stray byte after eight",
         "01234567\x80"
         "9abcdef0123",
         false, "01234567" + fffd + "9abcdef0123"},
        {"a stray byte at the end of a long text", "0123456789abcdef012\xFF", false, "0123456789abcdef012" + fffd},
        {"letters across eight-byte runs",
         "0123456\xC3\xA9"
         "9abcdef\xEC\x82\xAC\xEC",
         false,
         "0123456\xC3\xA9"
         "9abcdef\xEC\x82\xAC" +
             fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.name;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    }
}

// nfc composes canonically only, so compatibility forms such as the ligature stay, and text that
// is not valid UTF-8 comes back unchanged rather than repaired.
TEST(Text, NfcComposes) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                     // e + combining acute -> e acute
    EXPECT_EQ(nfc("\xE1\x84\x92\xE1\x85\xA1"), "\xED\x95\x98");  // Hangul jamo -> syllable
    EXPECT_EQ(nfc("\xC3\x85\xCC\x81"), "\xC7\xBA");              // A ring + combining acute -> U+01FA
    EXPECT_EQ(nfc("caf\xC3\xA9"), "caf\xC3\xA9");                // already composed
    EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");              // a ligature is not folded (that is NFKC)
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_EQ(nfc("bad\xFF"), "bad\xFF");  // not text: unchanged
}

// The text's NFC form, composed by the library itself (never the short cut).
std::string library_nfc(const std::string& text) {
    // utf8proc_map allocates the result with malloc and stores it here; the caller owns it, hence
    // the std::free below.
    utf8proc_uint8_t* composed = nullptr;
    // UTF8PROC_STABLE together with UTF8PROC_COMPOSE asks utf8proc for NFC.
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative count is a utf8proc error code, as for invalid UTF-8; the input is then returned
    // as is, matching how nfc leaves non-text unchanged.
    if (n < 0) return text;
    std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
    std::free(composed);
    return out;
}

// Encodes one code point as UTF-8. n is the byte count, 1 to 4, so only the first n buffer bytes
// are used; the caller never passes a surrogate.
std::string utf8_of(char32_t cp) {
    utf8proc_uint8_t bytes[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Names taken as their own NFC form without composing them are so: every
// character of the plane alone and after a letter of each script, and the
// names people give in Korean and Japanese take the short cut.
TEST(Text, NfcShortCutIsOnlyTakenForTextThatIsNfc) {
    // Composition can depend on the character before, as with kana followed by a voiced mark or a
    // Hangul syllable followed by a trailing jamo, so each character is also tried after these
    // letters.
    const std::vector<std::string> before = {"", "e", utf8_of(U'か'), utf8_of(U'가'), utf8_of(U'一'), utf8_of(U'ア')};
    // Code point 0 is left out. ASSERT stops at the first wrong text instead of printing thousands
    // of failures.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        // Surrogate code points cannot be encoded in UTF-8, so they are skipped.
        if (cp >= 0xD800 && cp < 0xE000) continue;
        const std::string ch = utf8_of(cp);
        for (const std::string& first : before) {
            const std::string text = first + ch;
            // The check runs one way. nfc_as_is may decline text that is in fact NFC, but whenever
            // it accepts, the library must agree the text is already NFC.
            if (!nfc_as_is(text)) continue;
            ASSERT_EQ(library_nfc(text), text) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
        }
    }
    struct Case {
        const char* name;
        std::string text;
        bool as_is;
    };
    // The false rows are what the short cut must decline. These are sequences that compose, a
    // compatibility ideograph that NFC maps to another character, and bytes that stop inside or
    // break a multi-byte character.
    const Case cases[] = {
        {"Korean", "사진 보관함 2019", true},
        {"Japanese", "会議メモ_プロジェクト資料.txt", true},
        {"Spanish", "Reunión año", true},
        {"kana and a combining voiced mark", utf8_of(U'か') + utf8_of(0x3099), false},
        {"syllable and a final jamo", utf8_of(U'가') + utf8_of(0x11A8), false},
        {"leading jamo and vowel", utf8_of(0x1100) + utf8_of(0x1161), false},
        {"compatibility ideograph", utf8_of(0xF900), false},
        {"cut short", std::string("\xEC\x82"), false},
        {"a continuation byte for a lead", std::string("\xEC\x82\xC3"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nfc_as_is(c.text), c.as_is) << c.name;
        // Whatever nfc_as_is answers, nfc must give the library's result, so the short cut never
        // changes the output.
        EXPECT_EQ(nfc(c.text), library_nfc(c.text)) << c.name;
    }
}

// lowercase applies the full default mapping, which can change length, as İ becoming two
// characters shows. It also applies the Greek final-sigma rule. Invalid bytes are copied through
// while the ASCII letters around them are still lowered.
TEST(Text, LowercaseIsTheFullDefaultMapping) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Capital sigma becomes final ς only after a cased letter with no cased letter following it.
    // Case-ignorable characters such as the dot are looked past, so ΑΣ.txt keeps σ, while a space
    // or the end of text ends the word; a sigma alone is σ.
    const Case cases[] = {
        {"ascii", "Build.TXT", "build.txt"},
        {"latin", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                   // ÉTÉ -> été
        {"dotted capital I becomes two characters", "\xC4\xB0", "i\xCC\x87"},  // İ -> i + U+0307
        {"sharp s stays",
         "STRA\xC3\x9F"
         "E",
         "stra\xC3\x9F"
         "e"},
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"inner sigma", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
        {"lone sigma is not final", "\xCE\xA3", "\xCF\x83"},
        {"a dot is case-ignorable: a letter after it continues the word", "\xCE\x91\xCE\xA3.txt",
         "\xCE\xB1\xCF\x83.txt"},
        {"sigma before a space ends the word", "\xCE\x91\xCE\xA3 1", "\xCE\xB1\xCF\x82 1"},
        {"cyrillic", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
        {"invalid bytes copied",
         "A\xFF"
         "B",
         "a\xFF"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.out) << c.name;
}

// Junk names match exactly and with case, so thumbs.db, Desktop.ini and plain Icon are kept while
// Icon followed by a carriage return is junk. Names starting with a dot or with ~$ are junk, but
// the empty name is not.
TEST(Names, JunkNames) {
    const struct {
        const char* name;
        bool junk;
    } cases[] = {
        {".DS_Store", true}, {".git", true},       {"~$report.docx", true},
        {"Icon\r", true},    {"Thumbs.db", true},  {"desktop.ini", true},
        {".", true},         {"..", true},         {"", false},
        {"Icon", false},     {"thumbs.db", false}, {"Desktop.ini", false},
        {"~report", false},  {"a.txt", false},     {"$~x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_junk_name(c.name), c.junk) << c.name;
}

// The 255 limit counts bytes, not characters. Backslash and control characters are refused, spaces
// and colons are allowed, and a junk name or bytes that are not UTF-8 make a name invalid.
TEST(Names, ValidNames) {
    const struct {
        const char* label;
        std::string name;
        bool valid;
    } cases[] = {
        {"255 bytes", std::string(255, 'a'), true},
        {"256 bytes", std::string(256, 'a'), false},
        {"255 bytes of two-byte characters and one more", std::string(127 * 2, 'a') + "b", true},
        {"backslash", "a\\b", false},
        {"tab", "a\tb", false},
        {"carriage return", "a\rb", false},
        {"inner space", "my file.txt", true},
        {"only a space", " ", true},
        {"empty", "", false},
        {"junk", ".hidden", false},
        {"dot", ".", false},
        {"non-ascii", "\xED\x95\x9C\xEA\xB8\x80", true},
        {"not UTF-8", "caf\xE9", false},
        {"colon is fine here", "a:b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.valid) << c.label;
}

// A relative path must be 1 to 1000 bytes, with no leading, trailing or doubled slash, and each
// part must be a valid name, so .., .git and a backslash inside a part all fail.
TEST(Names, ValidRelPaths) {
    // 1000 bytes made of 4 names of 249 bytes and 4 slashes... built exactly.
    std::string exact;
    while (exact.size() + 201 <= 1000) exact += std::string(200, 'x') + "/";
    // The loop above adds 200 x's and a slash while 201 more bytes still fit, stopping at 804
    // bytes; 196 y's then bring the path to exactly 1000 bytes with no name over 255.
    exact += std::string(1000 - exact.size(), 'y');
    ASSERT_EQ(exact.size(), 1000u);
    const struct {
        const char* label;
        std::string path;
        bool valid;
    } cases[] = {
        {"1000 bytes", exact, true},
        {"1001 bytes", exact + "z", false},
        {"one name", "a", true},
        {"nested", "a/b/c.txt", true},
        {"empty", "", false},
        {"leading slash", "/a", false},
        {"trailing slash", "a/", false},
        {"doubled slash", "a//b", false},
        {"junk part", "a/.git/b", false},
        {"dot dot", "a/../b", false},
        {"backslash part", "a/b\\c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_rel_path(c.path), c.valid) << c.label;
}

// Each proper ancestor is listed from the top down, without the path itself; a single name or the
// empty path has none.
TEST(Names, AncestorFolders) {
    EXPECT_EQ(ancestor_folders("a/b/c.txt"), (std::vector<std::string>{"a", "a/b"}));
    EXPECT_TRUE(ancestor_folders("c.txt").empty());
    EXPECT_TRUE(ancestor_folders("").empty());
}

// The split is at the last slash. last_component is what follows it and folder_part keeps
// everything up to and including it, so joining them gives the path back, whatever leading,
// trailing or doubled slashes it has.
TEST(Names, LastComponentAndFolderPart) {
    const struct {
        const char* path;
        const char* last;
        const char* folder;
    } cases[] = {
        {"a/b/c.txt", "c.txt", "a/b/"}, {"c.txt", "c.txt", ""}, {"", "", ""}, {"a/", "", "a/"}, {"/c", "c", "/"},
        {"a//c", "c", "a//"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(last_component(c.path), c.last) << c.path;
        EXPECT_EQ(folder_part(c.path), c.folder) << c.path;
    }
}

// trim_ascii removes the given bytes from both ends only and leaves inner runs. kAsciiSpace covers
// the six ASCII white-space bytes, and non-ASCII spaces stay.
TEST(Text, TrimAsciiTrimsOnlyTheBytesAsked) {
    const struct {
        std::string_view text;
        std::string_view space;
        std::string_view trimmed;
    } cases[] = {
        {" \t\n\r\f\vword \v\f", kAsciiSpace, "word"},
        {"  two  words  ", kAsciiSpace, "two  words"},
        {" \t\n ", kAsciiSpace, ""},
        {"", kAsciiSpace, ""},
        // No-break space and ideographic space are not ASCII: they stay.
        {"\u00a0name\u3000", kAsciiSpace, "\u00a0name\u3000"},
        // A caller may ask for fewer bytes: form feed and vertical tab stay then.
        {"\f value \r\n", " \t\r\n", "\f value"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text, c.space), c.trimmed) << c.text;
}

// path_within holds when the path equals the base or continues it after a slash, so ab is not
// inside a, and an empty base contains nothing. path_in_folders treats an empty folder entry as
// covering every path and an empty list as covering none.
TEST(Names, Containment) {
    const struct {
        const char* path;
        const char* base;
        bool within;
    } cases[] = {
        {"a", "a", true},    {"a/b", "a", true}, {"a/b/c", "a/b", true}, {"ab/c", "a", false}, {"ab", "a", false},
        {"a", "a/b", false}, {"a", "", false},   {"", "", false},        {"b/a", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;

    EXPECT_FALSE(path_in_folders({}, "a"));
    EXPECT_TRUE(path_in_folders({""}, "anything/at/all"));
    EXPECT_TRUE(path_in_folders({"x", "a"}, "a/b"));
    EXPECT_TRUE(path_in_folders({"a/b"}, "a/b"));
    EXPECT_FALSE(path_in_folders({"a/b"}, "a"));
    EXPECT_FALSE(path_in_folders({"a"}, "ab"));
}

// A names entry matches a whole path component, folder or file, ignoring the path's case, even
// with final sigma. A type entry matches only a file's own name by the suffix after a dot, again
// ignoring the path's case, yet an entry written with capitals never matches.
TEST(Rules, ComponentsAndPaths) {
    Rules build;
    build.names = {"Build"};
    Rules pdf;
    pdf.types = {"pdf", "tar.gz"};
    Rules capital;
    capital.types = {"PDF"};
    Rules greek;
    greek.names = {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"};  // ΟΔΟΣ
    const Rules none;

    const struct {
        const char* label;
        // Held by reference; the Rules objects above outlive the table.
        const Rules& rules;
        const char* path;
        bool is_file;
        bool excluded;
    } cases[] = {
        {"names entry on a folder part, any case", build, "src/build/x.o", true, true},
        {"names entry on the file itself", build, "src/BUILD", true, true},
        {"names entry on a folder", build, "BuIlD", false, true},
        {"names entry is a whole name", build, "src/builder/x.o", true, false},
        {"type on a file, any case", pdf, "a.PDF", true, true},
        {"type on a folder", pdf, "a.pdf", false, false},
        {"type on a folder part", pdf, "a.pdf/b.txt", true, false},
        {"two-part type", pdf, "x/backup.TAR.GZ", true, true},
        {"type needs the dot", pdf, "apdf", true, false},
        {"type entry with capitals never matches", capital, "a.pdf", true, false},
        {"final sigma compared ignoring case", greek, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/x", true, true},
        {"no rules", none, "anything", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rules_exclude(c.rules, c.path, c.is_file), c.excluded) << c.label;
    // rules_component_match checks one name, and false marks it a folder, so the names entry
    // matches while the type entry does not.
    EXPECT_TRUE(rules_component_match(build, "BUILD", false));
    EXPECT_FALSE(rules_component_match(pdf, "a.pdf", false));
}

// A path is skipped under another listed computer's folder, under a skip entry, or at a pair's
// target. The device's own folder is not skipped, and a keep entry lifts the other-computer rule.
TEST(PathSkipped, DravikFolderAndPairs) {
    Config config;
    config.device = "Laptop";
    config.computers = {"Office Mac", "Laptop"};
    config.skip = {"Archive/Old"};
    config.folders = {Pair{"0123456789ab", "/home/p/Music", "Laptop/Music", false}};

    EXPECT_TRUE(path_skipped(config, "Office Mac/x"));
    EXPECT_TRUE(path_skipped(config, "Office Mac"));
    EXPECT_FALSE(path_skipped(config, "Laptop/x"));
    EXPECT_FALSE(path_skipped(config, "Photos/x"));
    EXPECT_TRUE(path_skipped(config, "Archive/Old/a.txt"));
    EXPECT_FALSE(path_skipped(config, "Archive/Older"));
    EXPECT_TRUE(path_skipped(config, "Laptop/Music/song.mp3"));  // the pair's place

    config.keep = {"Office Mac"};
    EXPECT_FALSE(path_skipped(config, "Office Mac/x"));

    // A pair's copy: only its own skip list counts, which is empty.
    Config pair_copy = config_for_pair(config, config.folders[0]);
    config.keep.clear();
    pair_copy.keep.clear();
    EXPECT_FALSE(path_skipped(pair_copy, "Office Mac/x"));
    EXPECT_FALSE(path_skipped(pair_copy, "Archive/Old/a.txt"));
    EXPECT_FALSE(path_skipped(pair_copy, "Laptop/Music/song.mp3"));
}

// The own computer's folder is found by the cleaned device name, so "  My/Mac " matches the listed
// "My Mac" and the other computer is still skipped.
TEST(PathSkipped, OwnFolderByItsCleanedName) {
    Config config;
    config.device = "  My/Mac ";
    config.computers = {"My Mac", "Other"};
    EXPECT_FALSE(path_skipped(config, "My Mac/a"));
    EXPECT_TRUE(path_skipped(config, "Other/a"));
}

// Cleaning trims ASCII and no-break spaces and strips leading dots in one round only, so a later
// dot survives. It turns slash, backslash and control characters into spaces, composes to NFC, and
// falls back to "This computer" when nothing is left.
TEST(DeviceFolderName, CleansTheDeviceName) {
    const struct {
        const char* label;
        std::string device;
        std::string folder;
    } cases[] = {
        {"leading spaces and dots, inner slash, trailing dot and spaces", "  ..My/Mac.  ", "My Mac."},
        {"only dots", "...", "This computer"},
        {"empty", "", "This computer"},
        {"only white space", " \t\n", "This computer"},
        {"backslash and control",
         "a\\b\x01"
         "c",
         "a b c"},
        {"non-breaking spaces trimmed", "\xC2\xA0Mac\xC2\xA0", "Mac"},
        {"decomposed becomes composed", "Ame\xCC\x81lie", "Am\xC3\xA9lie"},
        {"one round of dots only", " . .Mac", ".Mac"},
        {"inner dots kept", "my.mac", "my.mac"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_folder_name(c.device), c.folder) << c.label;
}

TEST(ReplaceUnsafeChars, TurnsUnsafeCharactersIntoSpaces) {
    EXPECT_EQ(replace_unsafe_chars("a:b|c"), "a b c");
    EXPECT_EQ(replace_unsafe_chars("/\\:*?\"<>|"), "         ");
    EXPECT_EQ(replace_unsafe_chars(" x\ty\n"), " x y ");
    EXPECT_EQ(replace_unsafe_chars("Am\xC3\xA9lie's Mac"), "Am\xC3\xA9lie's Mac");
}

// Reserved device names are refused in any case, with or without an extension and even with a
// space before the dot. COM and LPT count only with 1 to 9, and a part ending in a dot or space or
// holding < > : " | ? * is refused.
TEST(WindowsNames, PartsRefusedAndAllowed) {
    const struct {
        const char* part;
        bool refused;
    } cases[] = {
        {"con.txt", true},     {"Aux", true},          {"LPT1.log", true}, {"COM9", true},  {"nul .txt", true},
        {"a<b", true},         {"a>b", true},          {"a:b", true},      {"a\"b", true},  {"a|b", true},
        {"a?b", true},         {"a*b", true},          {"name.", true},    {"name ", true}, {"prn", true},
        {"COM10", false},      {"CONSOLE.txt", false}, {"LPT0", false},    {"COM", false},  {"a.con", false},
        {"report.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_name_refused(c.part), c.refused) << c.part;
}

// Windows rules apply only while DRAVIK_SYNC_WINNAMES is present, even with an empty value.
// General path rules, such as doubled slashes and the 1000-byte limit, give the same refusal
// either way.
TEST(LocalNameProblem, WindowsRulesOnlyWithTheVariable) {
    const CaseMap none;
    const std::string refused = "This name can't be used on this computer.";
    {
        ScopedEnv off("DRAVIK_SYNC_WINNAMES", nullptr);
        EXPECT_EQ(local_name_problem(false, "docs/con.txt", none, none), std::nullopt);
        EXPECT_EQ(local_name_problem(false, "a//b", none, none), refused);
        EXPECT_EQ(local_name_problem(false, std::string(1001, 'a'), none, none), refused);
    }
    {
        ScopedEnv on("DRAVIK_SYNC_WINNAMES", "");
        EXPECT_EQ(local_name_problem(false, "docs/con.txt", none, none), refused);
        EXPECT_EQ(local_name_problem(false, "Aux/readme", none, none), refused);
        EXPECT_EQ(local_name_problem(false, "a/b?/c", none, none), refused);
        EXPECT_EQ(local_name_problem(false, "COM10/CONSOLE.txt", none, none), std::nullopt);
    }
}

// With true the folder ignores case. A path clashes when its lower-cased form is a key in the file
// map, or an ancestor's is a key in the folder map, with a different stored spelling. With false
// nothing is checked.
TEST(LocalNameProblem, CapitalsOnACaseInsensitiveFolder) {
    ScopedEnv off("DRAVIK_SYNC_WINNAMES", nullptr);
    const CaseMap files = {{"photos/cat.jpg", "Photos/Cat.jpg"}};
    const CaseMap folders = {{"photos", "Photos"}, {"photos/2024", "Photos/2024"}};
    const CaseMap none;

    // The file map is checked before the ancestors, so this path, whose folder also clashes,
    // reports the file with its stored spelling.
    EXPECT_EQ(local_name_problem(true, "photos/cat.jpg", files, folders),
              "A file here has the same name in other capitals (Photos/Cat.jpg). This computer can't hold both.");
    EXPECT_EQ(local_name_problem(true, "photos/dog.jpg", files, folders),
              "A folder here has the same name in other capitals (Photos). This computer can't hold both.");
    EXPECT_EQ(local_name_problem(true, "Photos/Cat.jpg", files, folders), std::nullopt);  // the same spelling
    EXPECT_EQ(local_name_problem(true, "Photos/2024/x.jpg", files, folders), std::nullopt);
    EXPECT_EQ(local_name_problem(true, "Other/cat.jpg", files, folders), std::nullopt);  // other folder, other path
    EXPECT_EQ(local_name_problem(false, "photos/cat.jpg", files, folders), std::nullopt);
    EXPECT_EQ(local_name_problem(false, "photos/dog.jpg", files, folders), std::nullopt);
    // Only ancestors are tested against the folder map, not the path itself.
    EXPECT_EQ(local_name_problem(true, "photos", none, folders), std::nullopt);

    // Keys are full lower-cased paths, with the Unicode mapping.
    const CaseMap greek_files = {{lowercase("\xC3\x89T\xC3\x89.txt"), "\xC3\x89T\xC3\x89.txt"}};
    // The key is built with lowercase, so the lower-case path finds the entry stored in capitals.
    EXPECT_EQ(
        local_name_problem(true, "\xC3\xA9t\xC3\xA9.txt", greek_files, none),
        "A file here has the same name in other capitals (\xC3\x89T\xC3\x89.txt). This computer can't hold both.");
}

// The service's spelling of folders: a path made here (NFC) goes into the
// folder the service has, in the service's spelling; where the service has
// both spellings of one folder, the NFC one.
TEST(ServiceSpellings, NewPathsGoIntoTheServicesFolders) {
    // The same name composed and decomposed.
    const std::string nfc_cafe = "caf\xC3\xA9";
    const std::string nfd_cafe = "cafe\xCC\x81";
    // add_folders_of records each folder on a path but not the last name, so only the two
    // decomposed folders are known here.
    ServiceSpellings only_nfd;
    only_nfd.add_folders_of(nfd_cafe + "/" + nfd_cafe + "/x.txt");
    ServiceSpellings both;
    both.add_folders_of(nfd_cafe + "/x.txt");
    both.add_folders_of(nfc_cafe + "/y.txt");
    both.add_folders_of(nfd_cafe + "/sub/z.txt");
    const ServiceSpellings none;

    // respell swaps the longest known folder prefix, matched by its NFC form, for the service's
    // spelling. It leaves the last name and any unknown folders after the prefix as given.
    const struct {
        const char* name;
        const ServiceSpellings& spellings;
        std::string path;
        std::string spelled;
    } cases[] = {
        {"no folders known", none, nfc_cafe + "/new.txt", nfc_cafe + "/new.txt"},
        {"folder spelled otherwise", only_nfd, nfc_cafe + "/new.txt", nfd_cafe + "/new.txt"},
        {"the longest folder decides", only_nfd, nfc_cafe + "/" + nfc_cafe + "/new.txt",
         nfd_cafe + "/" + nfd_cafe + "/new.txt"},
        {"the last name stays as given", only_nfd, nfc_cafe + "/" + nfc_cafe, nfd_cafe + "/" + nfc_cafe},
        {"a new folder on the way", only_nfd, nfc_cafe + "/other/new.txt", nfd_cafe + "/other/new.txt"},
        {"both spellings: NFC", both, nfc_cafe + "/new.txt", nfc_cafe + "/new.txt"},
        {"both spellings: the one holding the sub-folder", both, nfc_cafe + "/sub/new.txt", nfd_cafe + "/sub/new.txt"},
        {"unrelated path", only_nfd, "plain/new.txt", "plain/new.txt"},
        {"a top-level name", only_nfd, nfc_cafe, nfc_cafe},
    };
    for (const auto& c : cases) EXPECT_EQ(c.spellings.respell(c.path), c.spelled) << c.name;
    // folder looks up one folder by its NFC form: the service's spelling, the NFC one when both
    // exist, or nullopt when none is known.
    EXPECT_EQ(only_nfd.folder(nfc_cafe), nfd_cafe);
    EXPECT_EQ(both.folder(nfc_cafe), nfc_cafe);
    EXPECT_EQ(none.folder(nfc_cafe), std::nullopt);
}

}  // namespace
}  // namespace dravik
