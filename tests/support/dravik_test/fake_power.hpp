// A power source a test sets by hand; it counts how often it was asked.
#pragma once

#include "dravik/local/system.hpp"

namespace dravik::test {

class FakePower final : public PowerSource {
public:
    FakePower() = default;
    FakePower(bool on_battery, bool low_power) : battery(on_battery), low(low_power) {}
    bool on_battery() override {
        ++asked;
        return battery;
    }
    bool low_power_mode() override {
        ++asked;
        return low;
    }
    bool battery = false;
    bool low = false;
    int asked = 0;
};

}  // namespace dravik::test
