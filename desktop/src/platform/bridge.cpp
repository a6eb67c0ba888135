/*
 * Every copy of a Reply points at one State. The sink is taken out under the lock, so only the
 * first answer reaches it.
 */
#include "platform/bridge.hpp"

#include <mutex>
#include <utility>

namespace dravik::platform {

struct Reply::State {
    std::mutex mutex;  // guards `sink`
    Sink sink;

    // Runs when the last copy goes; a sink still held means nobody answered, so the call is
    // rejected.
    ~State() {
        if (sink) sink(std::unexpected(std::string("the command ended without an answer")));
    }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::operator()(CommandAnswer answer) const {
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        sink = std::exchange(state_->sink, nullptr);
    }
    // Called after the lock is released, so a sink that calls answered() does not deadlock.
    if (sink) sink(std::move(answer));
}

bool Reply::answered() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sink;
}

std::string command_not_found(const std::string& name) { return "command " + name + " not found"; }

}  // namespace dravik::platform
