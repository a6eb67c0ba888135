// Renames that fail or end the process on purpose. A test program that uses
// these gets its own `renameat2`, which every rename of the core in that
// program goes through; until a test arms a fault it does exactly what the
// system's does.
#pragma once

namespace dravik::test {

// The next `count` renames made with RENAME_NOREPLACE fail with `error`
// (an errno value) without touching anything.
void fail_next_noreplace_renames(int error, int count = 1);

// The process is killed (SIGKILL) right after its next successful
// RENAME_EXCHANGE: for a child process that must stop at that moment.
void kill_after_next_exchange();

// Drops every armed fault.
void clear_rename_faults();

}  // namespace dravik::test
