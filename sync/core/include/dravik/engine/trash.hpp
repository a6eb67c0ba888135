// Where files removed here go: the system Trash (on Linux the freedesktop
// trash), or the state folder's own trash, one folder per local date with the
// file's relative path below it and numbered names on clashes. Nothing removed
// because of the service is ever deleted outright, and what is moved is always
// the entry of the open folder that was checked, never a path walked again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/local/local_files.hpp"

namespace dravik {

// The system Trash seam.
class SystemTrash {
public:
    virtual ~SystemTrash() = default;
    // Moves the file `entry.name` of the open folder `entry.dir` to the
    // person's Trash; `original` is where it was, for the person to put it
    // back. False when that did not happen, for any reason (the caller then
    // keeps it in the local trash).
    virtual bool move_to_trash(const ParentAt& entry, const std::filesystem::path& original) = 0;
};

// The freedesktop trash: the home trash ($XDG_DATA_HOME/Trash) for a file on
// its file system, else the trash at the top of the file's own file system
// ($topdir/.Trash/$uid or $topdir/.Trash-$uid). The file is renamed from its
// open folder into the trash's "files", after its record in "info" was made.
// Safe from any thread.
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
[[nodiscard]] Result<std::filesystem::path> move_to_local_trash(const std::filesystem::path& root, std::string_view rel,
                                                                const std::filesystem::path& state_dir,
                                                                const LocalDate& date, std::string_view trash_rel);

}  // namespace dravik
