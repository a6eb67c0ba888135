/*
 * Keeps one planted fault name for the whole process; once reports it at most once after each
 * plant.
 */
#include "planted_faults.hpp"

#include <string>

#include "base/planted.hpp"

namespace dravik::planted {
namespace {
// Empty means no fault is planted, and on never matches an empty name.
std::string planted_fault;
bool asked = false;
}  // namespace

void plant(std::string_view fault) {
    planted_fault = fault;
    // Planting re-arms once for the new fault.
    asked = false;
}

bool on(std::string_view fault) { return !planted_fault.empty() && planted_fault == fault; }

bool once(std::string_view fault) {
    if (!on(fault) || asked) return false;
    asked = true;
    return true;
}
}  // namespace dravik::planted
