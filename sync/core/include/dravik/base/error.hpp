// The one error type of the sync core. Every fallible operation returns
// `Result<T>` (a std::expected carrying a SyncError); each kind has exactly one
// text for the person, produced by `error_text` and shown by the shell unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <system_error>

namespace dravik {

enum class ErrorKind : std::uint8_t {
    Network,    // the service could not be reached, or the answer was not the service's
    SignedOut,  // no tokens, or the service refused them and a refresh did not help
    Full,       // the service's storage is full
    Server,     // the service answered with an error status
    Io,         // a file-system operation failed
    Db,         // a state-database operation failed
    Message,    // a failure with a text of its own
};

struct SyncError {
    ErrorKind kind = ErrorKind::Message;
    // Network: the transport's description; Server: the service's reason;
    // Db: the database's own error text; Message: the whole text.
    std::string text;
    std::uint16_t status = 0;  // Server only
    std::error_code io;        // Io only; keeps the system's kind (e.g. cross-device)
    int db_code = 0;           // Db only: the SQLite result code

    static SyncError network(std::string text);
    static SyncError signed_out();
    static SyncError full();
    static SyncError server(std::uint16_t status, std::string text);
    static SyncError from_io(std::error_code code);
    static SyncError from_errno(int err);  // an Io error from an errno value
    static SyncError db(int code, std::string text);
    static SyncError message(std::string text);

    bool is(ErrorKind k) const { return kind == k; }
};

// The person's text of an error; never fails.
std::string error_text(const SyncError& error);

// The error for an exception caught where a thread's work ends (a transfer
// worker, a runner cycle): a Message the status can show. Never throws.
SyncError error_from_exception(std::exception_ptr thrown) noexcept;

template <class T>
using Result = std::expected<T, SyncError>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<SyncError> fail(SyncError error) { return std::unexpected(std::move(error)); }

}  // namespace dravik
