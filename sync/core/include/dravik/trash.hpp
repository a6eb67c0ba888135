// Where files removed here go: the system Trash (on Linux the freedesktop
// trash, through GIO), or the state folder's own trash, one folder per local
// date with the file's relative path below it and numbered names on clashes.
// Nothing removed because of the service is ever deleted outright.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dravik/clock.hpp"
#include "dravik/error.hpp"

namespace dravik {

// The system Trash seam.
class SystemTrash {
public:
    virtual ~SystemTrash() = default;
    // Moves the file to the person's Trash; false when that did not happen,
    // for any reason (the caller then keeps it in the local trash).
    virtual bool move_to_trash(const std::filesystem::path& absolute) = 0;
};

// The freedesktop trash through GIO's g_file_trash. Safe from any thread.
SystemTrash& real_system_trash();

// A calendar day in the computer's local time zone.
struct LocalDate {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31

    bool operator==(const LocalDate&) const = default;
};

// The local date of the clock's wall time (the TZ rules of the process).
LocalDate local_date(Clock& clock);

// "YYYY-MM-DD", four, two and two digits.
std::string date_folder_name(const LocalDate& date);

// Moves the file at `rel` inside `root` (reached without following links)
// into `<state_dir>/trash/<date>/<trash_rel>`, making the folders on the way.
// When that name is taken by anything, the last name becomes "name (2)",
// "name (3)" and so on until one is free. When the rename is refused for any
// other reason (across file systems, for one), the file is copied, flushed
// and then removed. Gives where the file went.
[[nodiscard]] Result<std::filesystem::path> move_to_local_trash(const std::filesystem::path& root,
                                                                std::string_view rel,
                                                                const std::filesystem::path& state_dir,
                                                                const LocalDate& date, std::string_view trash_rel);

}  // namespace dravik
