// The script injected into the top frame of every application window, in the
// script world "paperloom" that page code cannot reach. Only this world may post to
// the native command handler; the page talks to it through DOM events whose
// details are JSON texts (see ui/src/bridge/transport.ts). Calls carry the
// page's id; their answers arrive as reply events dispatched by the native side.
#pragma once

namespace paperloom_lib::shell::gtk {

inline constexpr const char* kBridgeWorld = "paperloom";
inline constexpr const char* kBridgeHandler = "paperloom";

inline constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.paperloom;
  if (!handler) return;
  function fire(type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail: detail }));
  }
  document.addEventListener("pl:bridge-call", function (e) {
    var call;
    try { call = JSON.parse(e.detail); } catch (err) { return; }
    if (!call || typeof call.id !== "number" || typeof call.cmd !== "string") return;
    var id = call.id;
    var message;
    try {
      message = typeof call.bytes === "string"
        ? JSON.stringify({ id: id, cmd: call.cmd, bytes: call.bytes, headers: call.headers || {} })
        : JSON.stringify({ id: id, cmd: call.cmd, args: call.args === undefined ? {} : call.args });
    } catch (err) {
      fire("pl:bridge-reply", JSON.stringify({ id: id, ok: false, error: "arguments are not JSON" }));
      return;
    }
    // The answer comes back as a "pl:bridge-reply" event that the native side
    // dispatches into this world, with the id it was given.
    handler.postMessage(message);
  });
  globalThis.__plBridge = Object.freeze({ dispatch: fire });
})();)JS";

}  // namespace paperloom_lib::shell::gtk
