#include "dravik/service/tokens.hpp"

#include "dravik/local/file_io.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace dravik {
namespace {

using nlohmann::json;

constexpr const char* kTokensName = "tokens.json";

// nlohmann keeps the last of two equal keys; a file that names a key twice is
// damaged and must not load, so the keys of the outer object are watched while parsing.
std::optional<json> parse_without_duplicate_keys(const std::string& text) {
    bool duplicate = false;
    bool outer_is_object = false;
    std::set<std::string> seen;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::object_start) outer_is_object = true;
        if (outer_is_object && depth == 1 && event == json::parse_event_t::key) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    json value = json::parse(text, watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

std::optional<Tokens> tokens_from_json(const json& value) {
    if (value.is_array()) {
        if (value.size() != 3) return std::nullopt;
        for (const auto& element : value)
            if (!element.is_string()) return std::nullopt;
        return Tokens{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
    }
    if (!value.is_object()) return std::nullopt;
    const char* keys[] = {"client_id", "access", "refresh"};
    for (const char* key : keys) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
    }
    return Tokens{value["client_id"].get<std::string>(), value["access"].get<std::string>(),
                  value["refresh"].get<std::string>()};
}

// Keys in the fixed order client_id, access, refresh; a std::map-backed json
// object would sort them, so the text is put together here.
Result<std::string> stored_form(const Tokens& tokens) {
    try {
        return "{\"client_id\":" + json(tokens.client_id).dump() + ",\"access\":" + json(tokens.access).dump() +
               ",\"refresh\":" + json(tokens.refresh).dump() + "}";
    } catch (const json::exception&) {
        // Only invalid UTF-8 gets here; the writer's text names no token content.
        return fail(SyncError::message("the tokens could not be written: invalid text"));
    }
}

}  // namespace

std::optional<Tokens> load_tokens(const std::filesystem::path& folder) {
    auto text = read_whole_file(folder / kTokensName);
    if (!text) return std::nullopt;
    auto value = parse_without_duplicate_keys(*text);
    if (!value) return std::nullopt;
    return tokens_from_json(*value);
}

Result<void> save_tokens(const Tokens& tokens, const std::filesystem::path& folder) {
    if (auto made = make_private_folder(folder); !made) return made;
    auto text = stored_form(tokens);
    if (!text) return fail(text.error());
    // Created fresh with mode 0600 under a name of its own, flushed, renamed
    // into place and the folder flushed: the secrets never land in a file of
    // wider permissions or behind a link, and a power cut cannot lose them.
    return replace_file(folder / kTokensName, *text, 0600);
}

}  // namespace dravik
