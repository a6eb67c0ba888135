#include "dravik/service/throttle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>

#include "dravik_test/fake_clock.hpp"

namespace dravik {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

TEST(Throttle, RateZeroNeverSleepsNorRecords) {
    FakeClock clock;
    Throttle throttle(0, clock);
    for (int i = 0; i < 10; ++i) throttle_consume(throttle, 1 << 20);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_FALSE(throttle.next_slot());
}

TEST(Throttle, ZeroBytesRecordNothing) {
    FakeClock clock;
    Throttle throttle(1024, clock);
    throttle_consume(throttle, 0);
    EXPECT_FALSE(throttle.next_slot());
}

TEST(Throttle, IdleLimiterGrantsHalfASecondThenTheRateHolds) {
    FakeClock clock;
    Throttle throttle(1024, clock);
    const auto t0 = clock.now();
    throttle_consume(throttle, 65536);
    EXPECT_TRUE(clock.sleeps().empty());
    ASSERT_TRUE(throttle.next_slot());
    EXPECT_EQ(*throttle.next_slot(), t0 + 63500ms);

    throttle_consume(throttle, 65536);
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], 63500ms);
}

TEST(Throttle, AnHourIdleGivesOnlyHalfASecondOfCredit) {
    FakeClock clock;
    Throttle throttle(1000, clock);
    throttle_consume(throttle, 1000);
    clock.advance(1h);
    throttle_consume(throttle, 500);  // within the half second of credit
    EXPECT_TRUE(clock.sleeps().empty());
    throttle_consume(throttle, 1000);  // starts now: the credit is used up
    EXPECT_TRUE(clock.sleeps().empty());
    throttle_consume(throttle, 1);  // waits for the whole second before
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], 1000ms);
}

TEST(Throttle, NewRateAppliesToTheNextReservationOnly) {
    FakeClock clock;
    Throttle throttle(1000, clock);
    throttle_consume(throttle, 500);   // credit
    throttle_consume(throttle, 2000);  // sleeps 0 (start = now), slot at +2s
    throttle_consume(throttle, 2000);  // sleeps 2 s at the old rate
    throttle.set_rate(4000);
    throttle_consume(throttle, 2000);  // starts at the old slot, costs 0.5 s at the new rate
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 2000ms);
    EXPECT_EQ(sleeps[1], 2000ms);
    throttle_consume(throttle, 4000);
    EXPECT_EQ(clock.sleeps().back(), 500ms);
}

TEST(Throttle, SharedLimiterHandsOutConsecutiveSlotsWithoutHoldingTheLockWhileSleeping) {
    // Sleeps wait until the test lets them go, to see what the limiter does
    // while a transfer sleeps.
    FakeClock clock;
    clock.hold_sleeps();
    Throttle throttle(1000, clock);
    throttle_consume(throttle, 1500);  // 0.5 s credit used and 1 s ahead: slot at now + 1 s
    std::thread first([&] { throttle_consume(throttle, 1000); });
    clock.wait_for_sleepers(1);
    // The first thread sleeps; a second reserves meanwhile and gets the slot after it.
    std::thread second([&] { throttle_consume(throttle, 1000); });
    clock.wait_for_sleepers(2);
    EXPECT_EQ(*throttle.next_slot(), clock.now() + 3s);
    clock.open_gate();
    first.join();
    second.join();
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps[0], 1s);
    EXPECT_EQ(sleeps[1], 2s);
}

TEST(ThrottledBody, HandsOverAtMost64KiBPerStepAndPaysForEach) {
    FakeClock clock;
    auto throttle = std::make_shared<Throttle>(1 << 20, clock);
    const std::string piece(200000, 'x');
    ThrottledBody body(piece, throttle);
    std::string buffer(1000000, '\0');
    EXPECT_EQ(body.read(buffer.data(), buffer.size()), 65536u);
    EXPECT_EQ(body.left(), 200000u - 65536u);
    EXPECT_EQ(*throttle->next_slot(), clock.now() - 500ms + 62500us);

    std::string rest;
    body.read_to_end(rest);
    EXPECT_EQ(rest.size(), 200000u - 65536u);
    EXPECT_EQ(body.read(buffer.data(), buffer.size()), 0u);
}

TEST(ThrottledBody, ReadExactFailsWhenThePieceRunsOut) {
    auto throttle = std::make_shared<Throttle>(0);
    const std::string piece(100, 'y');
    ThrottledBody body(piece, throttle);
    std::string buffer(60, '\0');
    EXPECT_TRUE(body.read_exact(buffer.data(), 60));
    EXPECT_FALSE(body.read_exact(buffer.data(), 60));
}

}  // namespace
}  // namespace dravik
