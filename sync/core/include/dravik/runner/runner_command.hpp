// The channel that steers the runner: one-byte `RunnerCommand` codes, sent by
// the shell, the change watcher and the file-system event handlers, received
// by the runner thread alone.
//
// Any number of senders, one receiver. A send fails once the receiver is gone,
// which is how the change watcher learns that the runner has ended. The queue
// is unbounded, but a Changed (or ServiceChanged) arriving right behind a
// queued one of its kind is folded into it: the runner treats a burst of them
// as one anyway, and an editor writing a large file should not fill memory
// with codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace dravik {

enum class RunnerCommand : std::uint8_t {
    Changed = 0,  // a file changed in a synced folder
    Wake = 1,     // something may have changed; a normal cycle
    SyncNow = 2,  // a forced cycle
    Pause = 3,    // publish Paused and hold every pass
    Resume = 4,   // end a pause with a forced cycle
    Stop = 5,     // end the runner
    // The service's change feed has news (sent by the change watcher alone,
    // which leaves the events with the runner). Gathered like Changed; when
    // the news only repeats what this computer itself sent, no pass follows.
    ServiceChanged = 6,
};

// The byte a code travels as, and the code of a byte (none for an unknown byte).
inline std::uint8_t code_byte(RunnerCommand command) { return static_cast<std::uint8_t>(command); }
std::optional<RunnerCommand> code_from_byte(std::uint8_t code);

namespace detail {
struct RunnerChannelState;
}

struct RunnerChannel;
// A new channel: its one receiver and a first sender.
RunnerChannel make_runner_channel();

class RunnerSender {
public:
    // False when the receiver has been dropped; the code is then lost.
    bool send(RunnerCommand command) const;

private:
    friend class RunnerReceiver;
    friend RunnerChannel make_runner_channel();
    explicit RunnerSender(std::shared_ptr<detail::RunnerChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RunnerChannelState> state_;
};

class RunnerReceiver {
public:
    RunnerReceiver(RunnerReceiver&&) noexcept = default;
    RunnerReceiver& operator=(RunnerReceiver&& other) noexcept;
    RunnerReceiver(const RunnerReceiver&) = delete;
    RunnerReceiver& operator=(const RunnerReceiver&) = delete;
    ~RunnerReceiver();

    // The next code, waiting as long as it takes.
    RunnerCommand receive();
    // The next code, or none when `timeout` passes first (real time).
    std::optional<RunnerCommand> receive_for(std::chrono::nanoseconds timeout);
    // The next code when one is queued.
    std::optional<RunnerCommand> try_receive();
    // A sender of this channel.
    RunnerSender sender() const;

private:
    friend RunnerChannel make_runner_channel();
    explicit RunnerReceiver(std::shared_ptr<detail::RunnerChannelState> state) : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::RunnerChannelState> state_;
};

struct RunnerChannel {
    RunnerSender sender;
    RunnerReceiver receiver;
};

}  // namespace dravik
