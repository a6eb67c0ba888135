// The native folder picker.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dravik::platform {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;

    // Shows the picker with the system's defaults (no title, no filters),
    // opened on the home folder. Callable from any thread; `done` runs on the main
    // thread with the chosen folder's local path as UTF-8 text (bytes that are
    // not UTF-8 replaced), or nothing when the person cancelled or chose
    // something that is not a local folder.
    virtual void choose(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace dravik::platform
