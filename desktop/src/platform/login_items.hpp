// Opening the application when the person logs in. The registration itself
// is the setting: nothing else remembers it.
#pragma once

#include <expected>
#include <string>

namespace dravik::platform {

class LoginItems {
public:
    virtual ~LoginItems() = default;

    virtual std::expected<bool, std::string> is_enabled() const = 0;
    // Writes the registration anew for the program's present place.
    virtual std::expected<void, std::string> enable() = 0;
    // Succeeds also when nothing was registered.
    virtual std::expected<void, std::string> disable() = 0;
};

}  // namespace dravik::platform
