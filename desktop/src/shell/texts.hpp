// The shell's own words: the tray menu, the status line and the
// notifications, in English, Spanish and Korean. The page has texts of its
// own; these are used only by the tray and the notifications.
#pragma once

#include "dravik/runner/status.hpp"

#include <string_view>

namespace dravik::shell {

// The text of `key` in the table of `lang`: exactly "ko" Korean, exactly "es"
// Spanish, any other code English. A key in no table gives the empty text.
// The view points into constant data; callable from any thread.
std::string_view tr(std::string_view lang, std::string_view key);

// The text key of a status's state: "syncing", "up", "offline", "paused",
// "signedout", "attention" or "waiting".
std::string_view status_key(SyncState state);

}  // namespace dravik::shell
