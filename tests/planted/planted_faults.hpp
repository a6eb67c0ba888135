// Switches on one fault of the test-only copy of the core (base/planted.hpp).
#pragma once

#include <string_view>

namespace dravik::planted {
// The fault the next runs meet; "" for none.
void plant(std::string_view fault);
}  // namespace dravik::planted
