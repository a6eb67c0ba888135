#include "dravik/runner/runner_command.hpp"

#include "base/bounded_queue.hpp"

namespace dravik {

namespace detail {
struct RunnerChannelState {
    // A sender never waits (the display's thread is one); folding keeps the
    // queue short. Closed when the receiver is gone.
    BoundedQueue<RunnerCommand> queue{BoundedQueue<RunnerCommand>::kNoBound};
};
}  // namespace detail

std::optional<RunnerCommand> code_from_byte(std::uint8_t code) {
    if (code > code_byte(RunnerCommand::ServiceChanged)) return std::nullopt;
    return static_cast<RunnerCommand>(code);
}

bool RunnerSender::send(RunnerCommand command) const {
    const bool gathered = command == RunnerCommand::Changed || command == RunnerCommand::ServiceChanged;
    return state_->queue.push_or_fold(command, [&](RunnerCommand last) { return gathered && last == command; });
}

RunnerReceiver& RunnerReceiver::operator=(RunnerReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

RunnerReceiver::~RunnerReceiver() { close(); }

void RunnerReceiver::close() {
    if (!state_) return;
    state_->queue.close();
    while (state_->queue.try_pop()) {}
}

// Only this receiver closes the queue, so a wait ends with a code.
RunnerCommand RunnerReceiver::receive() { return state_->queue.pop().value_or(RunnerCommand::Stop); }

std::optional<RunnerCommand> RunnerReceiver::receive_for(std::chrono::nanoseconds timeout) {
    return state_->queue.pop_for(timeout);
}

std::optional<RunnerCommand> RunnerReceiver::try_receive() { return state_->queue.try_pop(); }

RunnerSender RunnerReceiver::sender() const { return RunnerSender(state_); }

RunnerChannel make_runner_channel() {
    auto state = std::make_shared<detail::RunnerChannelState>();
    return RunnerChannel{RunnerSender(state), RunnerReceiver(state)};
}

}  // namespace dravik
