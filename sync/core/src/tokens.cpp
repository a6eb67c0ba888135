#include "dravik/tokens.hpp"
#include "dravik/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace dravik {
namespace {

using nlohmann::json;

constexpr const char* kTokensName = "tokens.json";
constexpr const char* kTempName = "tokens.json.tmp";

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

Result<void> write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SyncError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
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
    std::ifstream in(folder / kTokensName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto value = parse_without_duplicate_keys(text);
    if (!value) return std::nullopt;
    return tokens_from_json(*value);
}

Result<void> save_tokens(const Tokens& tokens, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(SyncError::from_io(ec));

    auto text = stored_form(tokens);
    if (!text) return fail(text.error());

    const std::string temp = (folder / kTempName).string();
    const std::string target = (folder / kTokensName).string();
    // A stale temporary file may carry wider permissions or be a symbolic link
    // planted elsewhere; it is removed and the new one created exclusively, so
    // the secrets land only in a fresh file of mode 0600.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(SyncError::from_errno(errno));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(SyncError::from_errno(errno));

    if (auto written = write_all(fd.get(), *text); !written) return written;
    // Flushed before the rename, so a crash cannot leave an empty tokens.json behind.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return fail(SyncError::from_errno(errno));
    }
    if (::close(fd.release()) != 0) return fail(SyncError::from_errno(errno));

    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(SyncError::from_errno(errno));
    return {};
}

}  // namespace dravik
