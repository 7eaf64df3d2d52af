// The script run at the start of every document of a child web view. Pages there
// cannot call the application, so it speaks for them through the two channels the
// native side watches: window.open with "pl://" addresses (activation, URL
// reports, new-tab clicks) and short-lived "__pl_kbd_v1:" document titles
// (application shortcuts the page would swallow). ui/src tests it in jsdom, read
// from this file between the raw-string markers.
#pragma once

namespace paperloom_lib::commands::embedded_webview {

inline constexpr const char* kWidgetScript = R"JS((function () {
  "use strict";
  if (window.__plInitDone) return;
  window.__plInitDone = true;

  var KBD = "__pl_kbd_v1:";
  var CHAT_HOSTS = ["claude.ai", "chatgpt.com", "chat.openai.com", "gemini.google.com"];
  var SHARE_SELECTORS = [
    'button[data-testid="share-chat-button"]',
    'button[data-testid="share-button"]',
    '[data-test-id="share-and-export-menu-button"]',
    'button[aria-label="Share" i]',
    'button[aria-label="Share chat" i]',
    'button[aria-label="Share conversation" i]',
    'button[aria-label="Share & export" i]',
    'button[aria-label="Share and export" i]'
  ];

  var lastActivate = 0;
  var isTop = false;
  try { isTop = window.top === window.self; } catch (e) { isTop = false; }
  var nativeOpen = window.open;
  var lastUrl = "";
  var kbdSeq = 0;
  var realTitle = document.title;
  var pendingRestores = 0;

  function send(open, url) {
    try { open.call(window, url, "_blank"); } catch (e) {}
  }

  document.addEventListener("mousedown", function () {
    var now = Date.now();
    if (now - lastActivate < 500) return;
    lastActivate = now;
    send(window.open, "pl://activate");
  }, true);

  document.addEventListener("click", function (e) {
    try {
      var t = e.target;
      var a = t && t.closest ? t.closest("a[href]") : null;
      if (!a || !a.href) return;
      var modified = e.metaKey || e.ctrlKey || e.button === 1;
      if (a.target !== "_blank" && !modified) return;
      e.preventDefault();
      e.stopPropagation();
      if (modified) send(nativeOpen, "pl://open?d=tab&u=" + encodeURIComponent(a.href));
      else send(window.open, a.href);
    } catch (err) {}
  }, true);

  function report() {
    if (!isTop) return;
    var href = "";
    try { href = String(location.href || ""); } catch (e) { return; }
    if (!href || href === lastUrl || href.indexOf("about:") === 0) return;
    lastUrl = href;
    send(nativeOpen, "pl://nav?u=" + encodeURIComponent(href));
  }

  ["pushState", "replaceState"].forEach(function (name) {
    var original = history[name];
    if (typeof original !== "function") return;
    history[name] = function () {
      var result = original.apply(this, arguments);
      report();
      return result;
    };
  });
  window.addEventListener("popstate", report);
  window.addEventListener("hashchange", report);
  report();

  window.addEventListener("keydown", function (e) {
    if (!e.ctrlKey && !e.metaKey) return;
    var key = e.key;
    var find = !e.shiftKey && !e.altKey && (e.code === "KeyF" || key === "f" || key === "F");
    var nextTab = e.ctrlKey && !e.metaKey && !e.altKey && key === "Tab";
    if (!(e.shiftKey || find || nextTab)) return;
    if (key === "Control" || key === "Meta" || key === "Shift" || key === "Alt") return;
    e.preventDefault();
    e.stopPropagation();
    if (String(document.title).indexOf(KBD) !== 0) realTitle = document.title;
    kbdSeq += 1;
    var msg = JSON.stringify({
      key: key, code: e.code, ctrl: !!e.ctrlKey, meta: !!e.metaKey,
      shift: !!e.shiftKey, alt: !!e.altKey, n: kbdSeq
    });
    pendingRestores += 1;
    document.title = KBD + msg;
    setTimeout(function () {
      pendingRestores -= 1;
      if (pendingRestores <= 0) {
        pendingRestores = 0;
        document.title = realTitle;
      }
    }, 0);
  }, true);

  var host = "";
  try { host = String(location.hostname || "").toLowerCase(); } catch (e) {}
  var onChatSite = CHAT_HOSTS.some(function (h) {
    return host === h || host.slice(-(h.length + 1)) === "." + h;
  });
  function hideShare() {
    if (document.getElementById("__pl_hide_share")) return true;
    if (!document.head) return false;
    var style = document.createElement("style");
    style.id = "__pl_hide_share";
    style.textContent = SHARE_SELECTORS.join(",") + "{display:none !important;}";
    document.head.appendChild(style);
    return true;
  }
  if (onChatSite && !hideShare()) {
    document.addEventListener("DOMContentLoaded", hideShare, { once: true });
  }
})();)JS";

}  // namespace paperloom_lib::commands::embedded_webview
