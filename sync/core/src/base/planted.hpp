// Faults put in on purpose, only in a copy of the core that the tests build
// with DRAVIK_PLANTED_FAULTS, to show that the randomized two-sided test
// catches them. The product is never built with it: every check below is then
// the constant false and no fault exists.
#pragma once

#ifdef DRAVIK_PLANTED_FAULTS
#include <string_view>

namespace dravik::planted {
// Whether the test switched this fault on.
bool on(std::string_view fault);
// The same, true only the first time it is asked after the fault was switched on.
bool once(std::string_view fault);
}  // namespace dravik::planted

#define DRAVIK_PLANTED(fault) (::dravik::planted::on(fault))
#define DRAVIK_PLANTED_ONCE(fault) (::dravik::planted::once(fault))
#else
#define DRAVIK_PLANTED(fault) false
#define DRAVIK_PLANTED_ONCE(fault) false
#endif
