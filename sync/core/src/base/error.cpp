/*
 * Builds SyncError values through one factory per kind, each filling only the fields its kind
 * uses, and turns them into text for the user. error_text picks the wording by kind, and
 * error_from_exception turns anything a sync step threw into a Message error saying the work will
 * be tried again.
 */
#include "dravik/base/error.hpp"

#include <new>
#include <string>
#include <utility>

#include "dravik/base/notices.hpp"

namespace dravik {

SyncError SyncError::network(std::string text) { return {ErrorKind::Network, std::move(text), 0, {}, 0}; }
SyncError SyncError::signed_out() { return {ErrorKind::SignedOut, {}, 0, {}, 0}; }
SyncError SyncError::full() { return {ErrorKind::Full, {}, 0, {}, 0}; }
SyncError SyncError::server(std::uint16_t status, std::string text) {
    return {ErrorKind::Server, std::move(text), status, {}, 0};
}
SyncError SyncError::from_io(std::error_code code) { return {ErrorKind::Io, {}, 0, code, 0}; }
// Wraps errno in the generic category, so the Io error's message is the system's text for that
// number and it compares equal to the matching std::errc condition.
SyncError SyncError::from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
SyncError SyncError::db(int code, std::string text) { return {ErrorKind::Db, std::move(text), 0, {}, code}; }
SyncError SyncError::message(std::string text) { return {ErrorKind::Message, std::move(text), 0, {}, 0}; }

std::string error_text(const SyncError& error) {
    switch (error.kind) {
        case ErrorKind::Network:
            return "No connection to dravik (" + error.text + ").";
        case ErrorKind::SignedOut:
            // The SignedOut wording comes from the shared notice text, so any stored text is
            // ignored for this kind.
            return std::string(kSignedOutText);
        case ErrorKind::Full:
            return "Your dravik is full.";
        case ErrorKind::Server:
            return "dravik answered " + std::to_string(error.status) + ": " + error.text;
        case ErrorKind::Io:
            return error.io.message();
        case ErrorKind::Db:
            return "The app's own notes could not be read or written: " + error.text;
        case ErrorKind::Message:
            return error.text;
    }
    // Reached only when kind holds a value outside the enumeration; the stored text is then shown
    // as it is.
    return error.text;
}

SyncError error_from_exception(std::exception_ptr thrown) noexcept {
    static constexpr const char* kAgain = " It will be tried again.";
    try {
        // The inner try rethrows so the wording can be picked by type, with bad_alloc caught
        // before std::exception because it derives from it. The outer try catches a throw while
        // the text itself is built, such as another bad_alloc, so nothing escapes this noexcept
        // function.
        try {
            std::rethrow_exception(std::move(thrown));
        } catch (const std::bad_alloc&) {
            return SyncError::message(std::string("There was not enough memory to finish syncing.") + kAgain);
        } catch (const std::exception& error) {
            return SyncError::message("Something went wrong while syncing (" + std::string(error.what()) + ")." +
                                      kAgain);
        } catch (...) {
            return SyncError::message(std::string("Something went wrong while syncing.") + kAgain);
        }
    } catch (...) {
        // Not even the text could be made: an error without one still ends the work cleanly.
        return SyncError{};
    }
}

}  // namespace dravik
