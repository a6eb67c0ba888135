// The outcome of the browser sign-in, kept between runs in `tokens.json` in the
// main state folder. Whether that file can be read is what the rest of the
// system means by "signed in". The tokens are secrets: nothing here ever puts
// them into an error text or a log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dravik/base/error.hpp"

namespace dravik {

struct Tokens {
    std::string client_id;  // from the account site's registration of this installation
    std::string access;     // the bearer token
    std::string refresh;    // traded for a new pair when the service refuses `access`

    bool operator==(const Tokens&) const = default;
};

// The record stored in `<folder>/tokens.json`, or none when the file is
// missing, unreadable or of another shape (these are not told apart).
std::optional<Tokens> load_tokens(const std::filesystem::path& folder);

// Stores the record as `<folder>/tokens.json` (mode 0600) through a temporary
// file and a rename, creating the folder when needed. A failure leaves any
// previous `tokens.json` as it was.
Result<void> save_tokens(const Tokens& tokens, const std::filesystem::path& folder);

}  // namespace dravik
