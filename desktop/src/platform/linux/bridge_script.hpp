// The script the window injects into the page before any of the page's own
// code runs: it defines the page's only way to the shell.
#pragma once

#include <string_view>

namespace dravik::platform {

// The script message handler that carries page calls to the shell.
inline constexpr std::string_view kBridgeHandler = "dravik";

// Defines `window.dravik` (frozen, not replaceable):
//   invoke(name, args) -> Promise resolving with the command's JSON answer or
//                         rejecting with its error text (a string);
//   listen(event, handler) -> Promise of a function that stops listening;
//                         `handler` receives the event's payload.
// The shell answers each call with {"ok": answer} or {"err": text}.
extern const std::string_view kBridgeScript;

// The body run with the arguments `name` and `payload` (JSON text) to hand an
// event to the page's listeners.
extern const std::string_view kEmitBody;

}  // namespace dravik::platform
