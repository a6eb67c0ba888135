// The person's languages as the page sees them (navigator.language), taken
// from the locale variables as GLib lists them ("ko_KR.UTF-8", "ko_KR", "ko",
// "C"). The webview would otherwise follow only an installed, active locale.
#pragma once

#include <string>
#include <vector>

namespace dravik::platform {

// Language tags ("ko-KR", "ko"), most preferred first, without duplicates and
// without the "C" and "POSIX" locales.
std::vector<std::string> language_tags(const std::vector<std::string>& locale_names);

}  // namespace dravik::platform
