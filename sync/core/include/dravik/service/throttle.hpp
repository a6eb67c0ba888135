// A speed limiter in bytes per second, shared by every transfer of the runner
// in one direction. Transfers pay for each block of at most 64 KiB; an idle
// limiter grants half a second of credit, a steady stream settles at the rate,
// and threads sharing a limiter are served in the order of their reservations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "dravik/base/clock.hpp"
#include "dravik/service/http.hpp"

namespace dravik {

class Throttle {
public:
    // `bytes_per_second` 0 means no limit.
    explicit Throttle(std::uint64_t bytes_per_second, Clock& clock = real_clock())
        : clock_(&clock), rate_(bytes_per_second) {}

    // Takes effect with the next reservation; a sleep already begun runs to its end.
    void set_rate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second, std::memory_order_relaxed); }
    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

    // The moment the next reservation may start; none before the first one.
    std::optional<Clock::Monotonic::time_point> next_slot() const;

private:
    friend void throttle_consume(Throttle& throttle, std::uint64_t bytes);

    Clock* clock_;
    std::atomic<std::uint64_t> rate_;
    mutable std::mutex mutex_;  // guards next_slot_ only; never held while sleeping
    std::optional<Clock::Monotonic::time_point> next_slot_;
};

// Reserves time for `bytes` and sleeps until the reservation starts. Never fails.
void throttle_consume(Throttle& throttle, std::uint64_t bytes);

// The largest block a transfer moves between two payments to its limiter.
inline constexpr std::size_t kThrottleBlock = 65536;

// The body of one upload piece: hands the bytes over in blocks of at most
// 64 KiB, paying the limiter (when there is one) for each block before it is
// taken from its source. However large the piece, no more than one block is
// ever held.
class ThrottledBody {
public:
    // Fills exactly `size` bytes from the piece's next position; false when the
    // source cannot (it ended early or failed).
    using Source = std::function<bool(char* buffer, std::size_t size)>;

    // A piece held in memory.
    ThrottledBody(std::string_view bytes, std::shared_ptr<Throttle> throttle);
    // A piece of `length` bytes taken from `source`.
    ThrottledBody(Source source, std::uint64_t length, std::shared_ptr<Throttle> throttle)
        : source_(std::move(source)), left_(length), throttle_(std::move(throttle)) {}

    // Copies min(space, left, 64 KiB) bytes; 0 once the piece is used up;
    // kBodyBroken when the source failed (the request must then end).
    std::size_t read(char* buffer, std::size_t space);
    // Fills the whole buffer, or returns false when the piece runs out first.
    bool read_exact(char* buffer, std::size_t size);
    // Appends everything left.
    void read_to_end(std::string& out);

    std::uint64_t left() const { return left_; }

private:
    Source source_;
    std::uint64_t left_;
    std::shared_ptr<Throttle> throttle_;
};

}  // namespace dravik
