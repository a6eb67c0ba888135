#include "dravik/runner/runner_command.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace dravik {

namespace detail {
struct RunnerChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<RunnerCommand> queue;  // guarded by mutex
    bool closed = false;              // the receiver is gone; guarded by mutex
};
}  // namespace detail

std::optional<RunnerCommand> code_from_byte(std::uint8_t code) {
    if (code > code_byte(RunnerCommand::ServiceChanged)) return std::nullopt;
    return static_cast<RunnerCommand>(code);
}

bool RunnerSender::send(RunnerCommand command) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        const bool gathered = command == RunnerCommand::Changed || command == RunnerCommand::ServiceChanged;
        const bool folded = gathered && !state_->queue.empty() && state_->queue.back() == command;
        if (folded) return true;
        state_->queue.push_back(command);
    }
    state_->arrived.notify_one();
    return true;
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
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
}

RunnerCommand RunnerReceiver::receive() {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return !state_->queue.empty(); });
    RunnerCommand command = state_->queue.front();
    state_->queue.pop_front();
    return command;
}

std::optional<RunnerCommand> RunnerReceiver::receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    // Waiting against a deadline far in the future overflows inside the
    // library; a day is as good as forever to a caller that loops anyway.
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
    if (!state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); })) return std::nullopt;
    RunnerCommand command = state_->queue.front();
    state_->queue.pop_front();
    return command;
}

std::optional<RunnerCommand> RunnerReceiver::try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    RunnerCommand command = state_->queue.front();
    state_->queue.pop_front();
    return command;
}

RunnerSender RunnerReceiver::sender() const { return RunnerSender(state_); }

RunnerChannel make_runner_channel() {
    auto state = std::make_shared<detail::RunnerChannelState>();
    return RunnerChannel{RunnerSender(state), RunnerReceiver(state)};
}

}  // namespace dravik
