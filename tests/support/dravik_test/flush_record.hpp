// Which files were flushed, and whether each file put in place by a rename
// had been flushed before it. A test program that uses this gets its own
// `fsync`, which every flush of the core in that program goes through; until
// a test starts recording it does exactly what the system's does.
#pragma once

#include <cstddef>

namespace dravik::test {

// Forgets what was recorded and starts recording every flush and every rename
// that puts a file in place (a rename without replacing, or an exchange).
void record_flushes();

// Stops recording (what was recorded stays readable).
void stop_recording_flushes();

// Files put in place while recording, and how many of them had not been
// flushed before their rename.
std::size_t files_placed();
std::size_t files_placed_unflushed();
// Of those flushed, how many had another time when they were placed than when
// they were flushed (their time would not outlast a crash).
std::size_t files_placed_with_time_unflushed();

// Flushes of folders while recording.
std::size_t folders_flushed();

// From now on, every flush of a regular file of exactly `size` bytes fails
// (EIO) without reaching the system; 0 ends that.
void fail_flushes_of_size(std::size_t size);

}  // namespace dravik::test
