/*
 * Holds the page half of the bridge as script text. invoke posts JSON text to the message handler
 * and unwraps {ok} or {err}; listen keeps handlers in a Map of Sets per event name, which _emit
 * walks when kEmitBody runs.
 */
#include "platform/linux/bridge_script.hpp"

namespace dravik::platform {

// A second injection returns early. emit iterates over a copy, so a handler that unlistens
// mid-delivery is harmless; a throwing handler is logged and the rest still run.
const std::string_view kBridgeScript = R"js((function () {
  'use strict';
  if (window.dravik) return;
  const channel = window.webkit.messageHandlers.dravik;
  const listeners = new Map();

  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(function (answer) {
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer ? answer.ok : null;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler: handler };
    listeners.get(name).add(entry);
    return Promise.resolve(function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  function emit(name, payloadText) {
    const set = listeners.get(String(name));
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const api = { invoke: invoke, listen: listen };
  Object.defineProperty(api, '_emit', { value: emit });
  Object.freeze(api);
  Object.defineProperty(window, 'dravik', { value: api, enumerable: true });
})();
)js";

// An event reaching a page without the bridge is dropped rather than throwing.
const std::string_view kEmitBody =
    "const api = window.dravik;\n"
    "if (api && typeof api._emit === 'function') api._emit(name, payload);\n"
    "return null;\n";

}  // namespace dravik::platform
