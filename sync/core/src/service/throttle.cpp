/*
 * Paces byte transfers to a shared rate. throttle_consume books each batch's time in the
 * Throttle's next slot, under its mutex, then sleeps until that booking begins. ThrottledBody
 * hands out at most kThrottleBlock bytes per read and pays the throttle before copying them from
 * its source, so all bodies sharing one Throttle share its rate.
 */
#include "dravik/service/throttle.hpp"

#include <algorithm>
#include <cstring>

namespace dravik {

std::optional<Clock::Monotonic::time_point> Throttle::next_slot() const {
    std::lock_guard lock(mutex_);
    return next_slot_;
}

void throttle_consume(Throttle& throttle, std::uint64_t bytes) {
    const std::uint64_t rate = throttle.rate();
    if (bytes == 0 || rate == 0) return;

    const auto now = throttle.clock_->now();
    Clock::Monotonic::time_point start;
    {
        std::lock_guard lock(throttle.mutex_);
        // An idle limiter grants at most half a second of credit, however long it idled.
        const auto floor = now - std::chrono::nanoseconds(500'000'000);
        // Example at 1000 bytes per second, idle: three 500-byte calls start at now-0.5s, now and
        // now+0.5s; only the third sleeps, for half a second.
        start = (throttle.next_slot_ && *throttle.next_slot_ > floor) ? *throttle.next_slot_ : floor;
        const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
        throttle.next_slot_ = start + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    }
    // The sleep happens outside the lock, so other callers can book later slots meanwhile.
    if (start > now) throttle.clock_->sleep_for(start - now);
}

ThrottledBody::ThrottledBody(std::string_view bytes, std::shared_ptr<Throttle> throttle)
    : source_([rest = bytes](char* buffer, std::size_t size) mutable {
          // Asking for more than remains fails, and read turns that into kBodyBroken.
          if (size > rest.size()) return false;
          std::memcpy(buffer, rest.data(), size);
          rest.remove_prefix(size);
          return true;
      }),
      left_(bytes.size()),
      throttle_(std::move(throttle)) {}

std::size_t ThrottledBody::read(char* buffer, std::size_t space) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({space, left_, kThrottleBlock}));
    if (n == 0) return 0;
    // Paid before the copy, so a failed copy still uses up its slot.
    if (throttle_) throttle_consume(*throttle_, n);
    if (!source_(buffer, n)) return kBodyBroken;
    left_ -= n;
    return n;
}

bool ThrottledBody::read_exact(char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = read(buffer + done, size - done);
        if (n == 0 || n == kBodyBroken) return false;
        done += n;
    }
    return true;
}

void ThrottledBody::read_to_end(std::string& out) {
    std::size_t at = out.size();
    // Sized for every byte still expected, then cut back to what arrived.
    out.resize(at + static_cast<std::size_t>(left_));
    while (at < out.size()) {
        const std::size_t n = read(out.data() + at, out.size() - at);
        if (n == 0 || n == kBodyBroken) break;
        at += n;
    }
    out.resize(at);
}

}  // namespace dravik
