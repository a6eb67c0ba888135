// Renames that fail, or are followed by something, on purpose. A test program
// that uses these gets its own `renameat2`, which every rename of the core in
// that program goes through; until a test arms a fault it does exactly what
// the system's does.
#pragma once

#include <functional>
#include <string>

namespace dravik::test {

// The next `count` renames made with RENAME_NOREPLACE fail with `error`
// (an errno value) without touching anything.
void fail_next_noreplace_renames(int error, int count = 1);

// Every rename to an entry of this name (the last name of the new path) fails
// with `error` until the faults are cleared.
void fail_renames_to(const std::string& name, int error);

// Right after the next successful rename whose flags include all of `flags`
// (0: any rename), `then` runs on the renaming thread: a file taken away at
// that moment, or the process killed there.
void after_next_rename(unsigned flags, std::function<void()> then);

// The same, right before the next rename whose flags include all of `flags`:
// a file changed at the last moment.
void before_next_rename(unsigned flags, std::function<void()> then);

// Drops every armed fault.
void clear_rename_faults();

// `watch(olddirfd, oldpath, flags)` runs on the renaming thread before every
// rename from now on (nullptr: no longer); it is not a fault and stays when
// the faults are cleared.
void watch_renames(void (*watch)(int, const char*, unsigned));

}  // namespace dravik::test
