/*
 * Loads and saves the app's settings file, config.json, kept in the state folder. Loading walks
 * the text with the hand-written Reader, and read_record drives a table of Field lambdas that fill
 * Config, Pair, When and Rules as their keys appear. Any fault is thrown as a ReadFault carrying a
 * byte offset, which load_config turns into an error naming the line and column. Saving builds
 * key-ordered JSON with nlohmann and writes it owner-only into a private state folder. same_path
 * and config_for_pair are helpers on loaded settings: one compares paths by name, the other
 * derives a per-pair Config.
 */
#include "dravik/local/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <string_view>

#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// Returned by load_config both when the file can't be read and when its bytes are not valid UTF-8.
constexpr const char* kNotSetUp = "This app is not set up yet. Run: dravik-sync setup --folder <path>";
constexpr const char* kConfigFile = "config.json";

// ---- Reading ---------------------------------------------------------------------
//
// The settings file is read by a small strict JSON reader that fills the records
// as it goes. A general JSON library would quietly keep the last of two equal
// keys and would not say where in the file a record went wrong; this reader
// refuses repeated keys, accepts a record written as an array of its values in
// key order, and names the line and column of every fault.

// A fault in the text, thrown inside this file only and turned into the
// "can't be read" error by `load_config`.
struct ReadFault {
    // Becomes the part of the message after "config.json can't be read: ", followed by the
    // position.
    std::string description;
    std::size_t at;  // byte offset; the text's size for its end
};

// Deeper nesting than this is refused rather than risking the stack on a
// hostile file; the settings themselves nest three levels.
constexpr int kMaxDepth = 128;

// A forward-only cursor over a view of the text, which it does not own, so the text must outlive
// it. Every fault leaves through an exception, after which the reader is not used again. depth_
// counts the containers that are open now.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Takes an explicit offset so a fault can point at the start of a token rather than where
    // reading stopped.
    [[noreturn]] void fault(std::string description, std::size_t at) const {
        throw ReadFault{std::move(description), at};
    }
    [[noreturn]] void fault_here(std::string description) const { fault(std::move(description), pos_); }

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // Skips white space and gives the next character, or -1 at the end.
    int peek() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
        // The cast makes bytes 0x80 and above come back as 128 to 255, so they can never be
        // mistaken for the -1 end marker.
        return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]);
    }
    // Moves past exactly one byte and skips no white space, so callers use it only right after
    // peek has shown that byte.
    void advance() { ++pos_; }

    // Counts before checking, so the 129th nested container faults. Each successful enter is
    // matched by leave once its closing bracket is consumed.
    void enter() {
        if (++depth_ > kMaxDepth) fault_here("recursion limit exceeded");
    }
    void leave() { --depth_; }

    // Precondition: pos_ is on the opening quote, which callers check with peek. Bytes that are
    // not escapes are copied unchanged; load_config has already checked the whole text as UTF-8.
    std::string read_string() {
        // At the opening quote.
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fault_here("EOF while parsing a string");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Casting matters where char is signed: UTF-8 bytes above 0x7F would otherwise compare
            // below 0x20 and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fault_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) fault_here("EOF while parsing a string");
            // The escape letter is consumed here, so pos_ - 1 in the default case points at it.
            // For "\x" the fault names the x, not the backslash.
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    append_utf8(out, read_unicode_escape());
                    break;
                default:
                    fault("invalid escape", pos_ - 1);
            }
        }
    }

    // text views the reader's input, so it stays valid only as long as that input does.
    struct Number {
        std::string_view text;
        bool negative;
        bool fraction;  // has a fraction or an exponent
    };

    // Precondition: peek has just shown '-' or a digit, which is why the first index needs no end
    // check. Only JSON's number grammar is accepted and nothing is converted here. "-0" passes,
    // "01" faults at the 1, and "1." or "1e" fault where the missing digit should be. For
    // "-12.5e3" it returns that whole text with negative and fraction both true.
    Number read_number() {
        const std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end()) fault_here("EOF while parsing a value");
        if (text_[pos_] == '0') {
            ++pos_;
            if (!at_end() && is_digit(text_[pos_])) fault_here("invalid number");
        } else if (is_digit(text_[pos_])) {
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        } else {
            fault_here("invalid number");
        }
        bool fraction = false;
        if (!at_end() && text_[pos_] == '.') {
            ++pos_;
            fraction = true;
            if (at_end() || !is_digit(text_[pos_])) fault_here("invalid number");
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            fraction = true;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (at_end() || !is_digit(text_[pos_])) fault_here("invalid number");
            while (!at_end() && is_digit(text_[pos_])) ++pos_;
        }
        return {text_.substr(start, pos_ - start), negative, fraction};
    }

    // One of the literals true, false, null.
    void read_literal(std::string_view word) {
        for (char expected : word) {
            if (at_end()) fault_here("EOF while parsing a value");
            // Faults at the first byte that differs. For "tru e" that is the space; text ending
            // inside the word gives the EOF fault instead.
            if (text_[pos_] != expected) fault_here("expected ident");
            ++pos_;
        }
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Reads four hex digits in either case, most significant first. "00e9" gives 0xE9; any other
    // byte faults where it stands.
    unsigned read_hex4() {
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fault_here("EOF while parsing a string");
            const char h = text_[pos_];
            unsigned digit;
            if (h >= '0' && h <= '9')
                digit = static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                digit = static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                digit = static_cast<unsigned>(h - 'A' + 10);
            else
                fault_here("invalid escape");
            value = value * 16 + digit;
            ++pos_;
        }
        return value;
    }

    char32_t read_unicode_escape() {
        const std::size_t start = pos_;
        const unsigned first = read_hex4();
        if (first >= 0xDC00 && first <= 0xDFFF) fault("lone trailing surrogate in hex escape", start);
        if (first < 0xD800 || first > 0xDBFF) return first;
        // substr at the very end yields an empty view rather than throwing, since pos_ never
        // passes the text's size.
        if (text_.substr(pos_, 2) != "\\u") fault("lone leading surrogate in hex escape", start);
        pos_ += 2;
        const unsigned second = read_hex4();
        if (second < 0xDC00 || second > 0xDFFF) fault("lone leading surrogate in hex escape", start);
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Any JSON value, checked for well-formedness and thrown away (unknown keys).
void skip_value(Reader& r) {
    // Dispatches on the first non-space byte. Containers recurse through enter, so the depth limit
    // covers skipped values too.
    const int c = r.peek();
    switch (c) {
        // fault_here never returns, so no case falls through into the next one; the same holds in
        // wrong_type.
        case -1:
            r.fault_here("EOF while parsing a value");
        case '"':
            r.read_string();
            return;
        case 't':
            r.read_literal("true");
            return;
        case 'f':
            r.read_literal("false");
            return;
        case 'n':
            r.read_literal("null");
            return;
        case '[':
        case '{': {
            const char close = c == '[' ? ']' : '}';
            const char* eof = c == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
            r.enter();
            r.advance();
            bool first = true;
            for (;;) {
                int n = r.peek();
                if (n == -1) r.fault_here(eof);
                if (n == close) {
                    if (!first) r.fault_here("trailing comma");
                    break;
                }
                // Object keys must be strings followed by ':'. Repeated keys inside a skipped
                // object are not looked for, since no Field list exists for them.
                if (c == '{') {
                    if (n != '"') r.fault_here("key must be a string");
                    r.read_string();
                    n = r.peek();
                    if (n == -1) r.fault_here("EOF while parsing an object");
                    if (n != ':') r.fault_here("expected `:`");
                    r.advance();
                }
                skip_value(r);
                n = r.peek();
                if (n == -1) r.fault_here(eof);
                if (n == close) break;
                if (n != ',') r.fault_here(c == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                r.advance();
                first = false;
                // Catches "[1,]" and "{"a":1,}" at the closing bracket.
                if (r.peek() == close) r.fault_here("trailing comma");
            }
            r.advance();
            r.leave();
            return;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                r.read_number();
                return;
            }
            r.fault_here("expected value");
    }
}

// Fails at the value under the reader: it is not what the record expects.
[[noreturn]] void wrong_type(Reader& r, std::string_view expected) {
    // The offending scalar is read only to quote it, and the fault points at its start. Containers
    // are not read and are named "sequence" or "map". For "max_mb": "10" the message reads:
    // invalid type: string "10", expected u64.
    const std::size_t at = r.pos();
    std::string found;
    switch (r.peek()) {
        case -1:
            r.fault_here("EOF while parsing a value");
        case '"':
            found = "string \"" + r.read_string() + "\"";
            break;
        case 't':
            r.read_literal("true");
            found = "boolean `true`";
            break;
        case 'f':
            r.read_literal("false");
            found = "boolean `false`";
            break;
        case 'n':
            r.read_literal("null");
            found = "null";
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            const auto c = r.peek();
            // Anything that cannot start a value faults here instead of being described as a wrong
            // type.
            if (c != '-' && (c < '0' || c > '9')) r.fault_here("expected value");
            const auto number = r.read_number();
            found = std::string(number.fraction ? "floating point `" : "integer `") + std::string(number.text) + "`";
        }
    }
    r.fault("invalid type: " + found + ", expected " + std::string(expected), at);
}

std::string read_text(Reader& r) {
    if (r.peek() != '"') wrong_type(r, "a string");
    return r.read_string();
}

fs::path read_path(Reader& r) {
    if (r.peek() != '"') wrong_type(r, "path string");
    return fs::path(r.read_string());
}

// Only the bare literals count. 1 or "true" fault as wrong types.
bool read_flag(Reader& r) {
    const int c = r.peek();
    if (c == 't') {
        r.read_literal("true");
        return true;
    }
    if (c == 'f') {
        r.read_literal("false");
        return false;
    }
    wrong_type(r, "a boolean");
}

// max bounds the result and type names it in messages. For u32: 1.0 gives "invalid type: floating
// point", while -1 and 4294967296 give "invalid value: integer". A text too large for u64 makes
// from_chars report out of range and gives the same invalid-value fault.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view type) {
    const int c = r.peek();
    // Checked before read_number, which assumes it starts on '-' or a digit.
    if (c != '-' && (c < '0' || c > '9')) wrong_type(r, type);
    const std::size_t at = r.pos();
    const auto number = r.read_number();
    if (number.fraction) {
        r.fault("invalid type: floating point `" + std::string(number.text) + "`, expected " + std::string(type), at);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    if (number.negative || ec != std::errc{} || end != number.text.data() + number.text.size() || value > max) {
        r.fault("invalid value: integer `" + std::string(number.text) + "`, expected " + std::string(type), at);
    }
    return value;
}

std::uint64_t read_u64(Reader& r) { return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"); }
std::uint32_t read_u32(Reader& r) {
    return static_cast<std::uint32_t>(read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

// A JSON array whose elements are read one by one.
void read_list(Reader& r, const std::function<void(Reader&)>& element) {
    // element must consume exactly one value and leave the reader just after it. "[]" makes no
    // calls.
    if (r.peek() != '[') wrong_type(r, "a sequence");
    r.enter();
    r.advance();
    if (r.peek() == -1) r.fault_here("EOF while parsing a list");
    if (r.peek() != ']') {
        for (;;) {
            element(r);
            const int n = r.peek();
            if (n == -1) r.fault_here("EOF while parsing a list");
            if (n == ']') break;
            if (n != ',') r.fault_here("expected `,` or `]`");
            r.advance();
            if (r.peek() == ']') r.fault_here("trailing comma");
        }
    }
    r.advance();
    r.leave();
}

std::vector<std::string> read_text_list(Reader& r) {
    std::vector<std::string> list;
    read_list(r, [&](Reader& rr) { list.push_back(read_text(rr)); });
    return list;
}

// One key of a record: its name, whether the file must hold it, and how its
// value is read into the record being filled.
struct Field {
    std::string_view key;
    bool required;
    // Called at most once per record: by position in the array form, and guarded by the duplicate
    // check in the object form.
    std::function<void(Reader&)> read;
};

// A record, as an object of its keys or as an array of its values in key order.
void read_record(Reader& r, std::string_view name, std::span<const Field> fields) {
    // Used in messages such as "expected struct Pair". In the array form the values bind to fields
    // by position and a surplus value faults "trailing characters". A shorter array is checked
    // only at the first field left out. In every table in this file the required fields come
    // first, so that one check covers all of them. For a Pair given one value, the fault reads
    // "invalid length 1, expected struct Pair with 4 elements".
    const std::string expected = "struct " + std::string(name);
    const int c = r.peek();
    if (c != '{' && c != '[') wrong_type(r, expected);
    r.enter();
    r.advance();

    if (c == '[') {
        std::size_t given = 0;
        for (bool first = true;; first = false) {
            int n = r.peek();
            if (n == -1) r.fault_here("EOF while parsing a list");
            if (n == ']') break;
            if (!first) {
                if (n != ',') r.fault_here("expected `,` or `]`");
                r.advance();
                n = r.peek();
                if (n == ']') r.fault_here("trailing comma");
            }
            // A Pair array with five values faults at the fifth.
            if (given == fields.size()) r.fault_here("trailing characters");
            fields[given++].read(r);
        }
        if (given < fields.size() && fields[given].required) {
            r.fault("invalid length " + std::to_string(given) + ", expected " + expected + " with " +
                        std::to_string(fields.size()) + " elements",
                    r.pos());
        }
        r.advance();
        r.leave();
        return;
    }

    // Unknown keys are skipped, though still checked to be well formed. Known keys are matched
    // exactly and case-sensitively.
    std::vector<bool> seen(fields.size(), false);
    for (bool first = true;; first = false) {
        int n = r.peek();
        if (n == -1) r.fault_here("EOF while parsing an object");
        if (n == '}') {
            if (!first) r.fault_here("trailing comma");
            break;
        }
        if (n != '"') r.fault_here("key must be a string");
        const std::size_t key_at = r.pos();
        const std::string key = r.read_string();
        n = r.peek();
        if (n == -1) r.fault_here("EOF while parsing an object");
        if (n != ':') r.fault_here("expected `:`");
        r.advance();

        std::size_t index = 0;
        while (index < fields.size() && fields[index].key != key) ++index;
        if (index == fields.size()) {
            skip_value(r);
        } else {
            // Faults at the repeated key's opening quote, before its value is read, instead of
            // letting the later value win.
            if (seen[index]) r.fault("duplicate field `" + key + "`", key_at);
            seen[index] = true;
            fields[index].read(r);
        }

        n = r.peek();
        if (n == -1) r.fault_here("EOF while parsing an object");
        if (n == '}') break;
        if (n != ',') r.fault_here("expected `,` or `}`");
        r.advance();
        if (r.peek() == '}') r.fault_here("trailing comma");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Reported at the closing brace, where the last peek left the reader.
        if (fields[i].required && !seen[i]) r.fault("missing field `" + std::string(fields[i].key) + "`", r.pos());
    }
    r.advance();
    r.leave();
}

Rules read_rules(Reader& r) {
    Rules rules;
    const Field fields[] = {
        {"types", false, [&](Reader& rr) { rules.types = read_text_list(rr); }},
        {"names", false, [&](Reader& rr) { rules.names = read_text_list(rr); }},
        {"max_mb", false, [&](Reader& rr) { rules.max_mb = read_u64(rr); }},
    };
    read_record(r, "Rules", fields);
    return rules;
}

When read_when(Reader& r) {
    // Starts from default_when so every, from and to keep their defaults when the file leaves them
    // out. For {"mode":"x"} the result is x, 60, 1, 6.
    When when = default_when();
    const Field fields[] = {
        {"mode", true, [&](Reader& rr) { when.mode = read_text(rr); }},
        {"every", false, [&](Reader& rr) { when.every = read_u32(rr); }},
        {"from", false, [&](Reader& rr) { when.from = read_u32(rr); }},
        {"to", false, [&](Reader& rr) { when.to = read_u32(rr); }},
    };
    read_record(r, "When", fields);
    return when;
}

Pair read_pair(Reader& r) {
    Pair pair;
    const Field fields[] = {
        {"id", true, [&](Reader& rr) { pair.id = read_text(rr); }},
        {"local", true, [&](Reader& rr) { pair.local = read_path(rr); }},
        {"there", true, [&](Reader& rr) { pair.there = read_text(rr); }},
        {"backup", false, [&](Reader& rr) { pair.backup = read_flag(rr); }},
    };
    read_record(r, "Pair", fields);
    return pair;
}

Config read_config(Reader& r) {
    Config config;
    // Set before reading so a file without a "when" record still gets the defaults.
    config.when = default_when();
    const Field fields[] = {
        {"root", true, [&](Reader& rr) { config.root = read_path(rr); }},
        {"server", true, [&](Reader& rr) { config.server = read_text(rr); }},
        {"account", true, [&](Reader& rr) { config.account = read_text(rr); }},
        {"device", true, [&](Reader& rr) { config.device = read_text(rr); }},
        {"lang", true, [&](Reader& rr) { config.lang = read_text(rr); }},
        {"system_trash", true, [&](Reader& rr) { config.system_trash = read_flag(rr); }},
        {"skip", false, [&](Reader& rr) { config.skip = read_text_list(rr); }},
        {"up_kbps", false, [&](Reader& rr) { config.up_kbps = read_u64(rr); }},
        {"down_kbps", false, [&](Reader& rr) { config.down_kbps = read_u64(rr); }},
        {"folders", false,
         [&](Reader& rr) {
             // Cleared so the list holds exactly the file's pairs, in file order.
             config.folders.clear();
             read_list(rr, [&](Reader& rrr) { config.folders.push_back(read_pair(rrr)); });
         }},
        {"rules", false, [&](Reader& rr) { config.rules = read_rules(rr); }},
        {"when", false, [&](Reader& rr) { config.when = read_when(rr); }},
        {"battery", false, [&](Reader& rr) { config.battery = read_flag(rr); }},
        {"alerts", false, [&](Reader& rr) { config.alerts = read_flag(rr); }},
        {"keep", false, [&](Reader& rr) { config.keep = read_text_list(rr); }},
        {"on_demand", false, [&](Reader& rr) { config.on_demand = read_flag(rr); }},
    };
    read_record(r, "Config", fields);
    // Only white space may follow the top record; "{...} x" faults at the x.
    if (r.peek() != -1) r.fault_here("trailing characters");
    return config;
}

// " at line L column C" of a byte offset: lines count from 1; the column is the
// offending byte's place on its line, or, at the end of the text, the number of
// bytes on the last line.
std::string position_text(std::string_view text, std::size_t at) {
    // Clamped so that an offset past the end is reported as the end.
    at = std::min(at, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = at < text.size() ? at - line_start + 1 : at - line_start;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- Writing -------------------------------------------------------------------------

nlohmann::ordered_json pair_json(const Pair& pair) {
    nlohmann::ordered_json j;
    j["id"] = pair.id;
    j["local"] = pair.local.string();
    j["there"] = pair.there;
    j["backup"] = pair.backup;
    return j;
}

std::optional<std::string> config_text(const Config& config) {
    // A path that is not valid UTF-8 is refused outright. Dumping with replacement characters
    // would otherwise save a path naming a different folder.
    if (!utf8_valid(config.root.native())) return std::nullopt;
    for (const auto& pair : config.folders) {
        if (!utf8_valid(pair.local.native())) return std::nullopt;
    }
    auto list = [](const std::vector<std::string>& items) {
        // Ensures each text list is written as a JSON array, [] when empty, which read_text_list
        // accepts.
        return items.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(items);
    };
    nlohmann::ordered_json j;
    j["root"] = config.root.string();
    j["server"] = config.server;
    j["account"] = config.account;
    j["device"] = config.device;
    j["lang"] = config.lang;
    j["system_trash"] = config.system_trash;
    j["skip"] = list(config.skip);
    j["up_kbps"] = config.up_kbps;
    j["down_kbps"] = config.down_kbps;
    // Written as [] when there are no pairs, so the key is always present.
    j["folders"] = nlohmann::ordered_json::array();
    for (const auto& pair : config.folders) j["folders"].push_back(pair_json(pair));
    j["rules"]["types"] = list(config.rules.types);
    j["rules"]["names"] = list(config.rules.names);
    j["rules"]["max_mb"] = config.rules.max_mb;
    j["when"]["mode"] = config.when.mode;
    j["when"]["every"] = config.when.every;
    j["when"]["from"] = config.when.from;
    j["when"]["to"] = config.when.to;
    j["battery"] = config.battery;
    j["alerts"] = config.alerts;
    j["keep"] = list(config.keep);
    j["on_demand"] = config.on_demand;
    // Other texts are always valid in a file this app wrote; should one not
    // be, it is written with replacement characters rather than not at all.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The values a When takes for every key the file leaves out.
When default_when() { return When{"now", 60, 1, 6}; }

// A missing file and one that is not valid UTF-8 both report the app as not set up. state_dir
// comes from the argument, not the file, and the per-pair fields are reset, so a loaded Config
// always describes the main folder.
Result<Config> load_config(const fs::path& state_dir) {
    const auto text = read_whole_file(state_dir / kConfigFile);
    if (!text || !utf8_valid(*text)) return fail(SyncError::message(kNotSetUp));
    Reader reader(*text);
    try {
        Config config = read_config(reader);
        config.state_dir = state_dir;
        config.state_base.clear();
        config.computers.clear();
        config.pair.reset();
        return config;
    } catch (const ReadFault& fault) {
        return fail(
            SyncError::message("config.json can't be read: " + fault.description + position_text(*text, fault.at)));
    } catch (const std::bad_alloc&) {
        return fail(SyncError::from_errno(ENOMEM));
    } catch (const std::exception& e) {
        return fail(SyncError::message(std::string("config.json can't be read: ") + e.what()));
    }
}

Result<void> save_config(const Config& config) {
    // The text is made first, so that a record that cannot be written changes nothing on disk.
    std::optional<std::string> text;
    try {
        text = config_text(config);
    } catch (const std::exception&) {
        return fail(SyncError::from_errno(ENOMEM));  // the JSON library throws only when memory runs out
    }
    // Reached only when config_text refused a path that is not valid UTF-8.
    if (!text) return fail(SyncError::message("path contains invalid UTF-8 characters"));
    // The state folder holds the list of the person's files: owner-only.
    if (!config.state_dir.empty()) {
        // Skipped when state_dir is empty; the file is then written as config.json relative to the
        // working directory.
        if (auto made = make_private_folder(config.state_dir); !made) return made;
    }
    // Mode 0600 gives the owner read and write access only.
    return replace_file(config.state_dir / kConfigFile, *text, 0600);
}

// Compares name by name with no filesystem access, skipping empty elements, so "a/b/" equals
// "a/b". "." and ".." are compared as names, and "/a" differs from "a" because the root is an
// element.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
        while (it != end && it->empty()) ++it;
        return it;
    };
    auto ia = next(a.begin(), a.end());
    auto ib = next(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (ia->native() != ib->native()) return false;
        ia = next(++ia, a.end());
        ib = next(++ib, b.end());
    }
    return ia == a.end() && ib == b.end();
}

// Builds a Config for one pair, rooted at its local folder.
Config config_for_pair(const Config& config, const Pair& pair) {
    Config copy = config;
    copy.root = pair.local;
    // A copy of a copy still derives from the main state folder.
    copy.state_base = config.state_base.empty() ? config.state_dir : config.state_base;
    // With state_dir "/s" and id "p1" this gives "/s/folders/p1". Deriving again from that copy
    // with id "p2" gives "/s/folders/p2", not a nested folder.
    copy.state_dir = copy.state_base / "folders" / pair.id;
    copy.skip.clear();  // the cloud-only list belongs to the dravik folder
    copy.pair = pair;
    return copy;
}

}  // namespace dravik
