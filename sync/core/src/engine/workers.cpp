/*
 * Decides which job errors make every transfer worker stop taking further jobs.
 */
#include "engine/workers.hpp"

namespace dravik {

bool stops_workers(const SyncError& error) {
    return error.is(ErrorKind::Network) || error.is(ErrorKind::SignedOut) || error.is(ErrorKind::Full) ||
           error.is(ErrorKind::Message);
}

}  // namespace dravik
