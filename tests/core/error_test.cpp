/*
 * Checks that error_text gives exactly one fixed sentence for each SyncError kind, and that the
 * I/O constructors keep the system error code as a std::errc value that can be compared.
 */
#include "dravik/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace dravik {
namespace {

// One expectation per row: name is streamed on a failed check, so the output tells which kind
// broke.
struct TextCase {
    const char* name;
    SyncError error;
    const char* text;
};

TEST(ErrorText, EachKindHasItsOneText) {
    const TextCase cases[] = {
        {"network ends with parenthesis then stop", SyncError::network("timed out"),
         "No connection to dravik (timed out)."},
        {"signed out", SyncError::signed_out(), "This computer is signed out of dravik. Sign in again."},
        {"full", SyncError::full(), "Your dravik is full."},
        {"server status in decimal, colon, one space", SyncError::server(503, "busy"), "dravik answered 503: busy"},
        {"io adds nothing", SyncError::from_errno(ENOENT), "No such file or directory"},
        {"db", SyncError::db(11, "database disk image is malformed"),
         "The app's own notes could not be read or written: database disk image is malformed"},
        {"message adds nothing", SyncError::message("The folder is locked."), "The folder is locked."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.text) << c.name;
}

TEST(ErrorText, IoKeepsTheSystemKind) {
    std::error_code ec;
    // The error_code overload reports the missing paths through ec instead of throwing, which
    // gives a real filesystem error to convert.
    std::filesystem::rename("/definitely/not/here", "/nor/here", ec);
    auto e = SyncError::from_io(ec);
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.io, std::errc::no_such_file_or_directory);
    // from_errno maps a raw errno value the same way; here EXDEV becomes cross_device_link.
    EXPECT_EQ(SyncError::from_errno(EXDEV).io, std::errc::cross_device_link);
}

}  // namespace
}  // namespace dravik
