// The script run at the start of every document of a child web view. Pages there
// cannot call the application, so it speaks for them through the two channels the
// native side watches: window.open with "pl://" addresses (activation, URL
// reports, new-tab clicks) and short-lived "__pl_kbd_v1:" document titles
// (application shortcuts the page would swallow). ui/src tests it in jsdom, read
// from this file between the raw-string markers.
#pragma once

namespace paperloom_lib::webviews {

// Lets a child page signal the application and be searched by it, installing itself once per
// document. Capture-phase listeners see clicks and keys before the page's own element handlers;
// URL reports leave the top frame only, and only when the address changed. A shortcut overwrites
// the title, and a counter lets only the last of several overlapping timers put the real one back.
// Find keeps one shared state: search collects ranges and starts a MutationObserver that merely
// marks them dirty, so the cost of collecting again falls on the next poll, and clear disconnects
// it. Moving wraps: from the first of 3 matches, -1 gives ((0-1)%3+3)%3 = 2, the last.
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

  // Find in page, asked for by the application: search, move, poll and clear each
  // answer { query, total, current, capped }, current counting from 1 (0: none).
  // The matches are painted as highlights where the engine has them, else the
  // current one is selected; the page's own nodes are never changed.
  var FIND_MAX = 1000;
  var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1, TEXTAREA: 1, SELECT: 1, OPTION: 1, IFRAME: 1 };
  var find = { query: "", caseSensitive: false, ranges: [], current: -1, capped: false, dirty: false, observer: null };
  var canHighlight = false;
  try { canHighlight = !!(window.CSS && CSS.highlights && typeof Highlight === "function"); } catch (e) {}

  function findState() {
    return { query: find.query, total: find.ranges.length, current: find.current + 1, capped: find.capped };
  }
  function escapeRe(t) { return t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"); }
  function visible(el, seen) {
    for (var n = el; n && n.nodeType === 1; n = n.parentNode) {
      if (SKIP[n.nodeName] === 1) return false;
      if (n.id === "__pl_find_style") return false;
    }
    if (seen.has(el)) return seen.get(el);
    var shown = true;
    try { if (typeof el.checkVisibility === "function") shown = el.checkVisibility({ visibilityProperty: true }); } catch (e) {}
    seen.set(el, shown);
    return shown;
  }
  function collect() {
    var out = [];
    find.capped = false;
    var root = document.body || document.documentElement;
    if (!find.query || !root) return out;
    var re;
    try { re = new RegExp(escapeRe(find.query), find.caseSensitive ? "gu" : "giu"); } catch (e) { return out; }
    var walker = document.createTreeWalker(root, 4);
    var seen = new Map();
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var text = node.nodeValue;
      if (!text || text.length < find.query.length || !node.parentElement || !visible(node.parentElement, seen)) continue;
      re.lastIndex = 0;
      var m;
      while ((m = re.exec(text)) !== null) {
        if (m[0].length === 0) { re.lastIndex += 1; continue; }
        if (out.length >= FIND_MAX) { find.capped = true; return out; }
        var r = document.createRange();
        r.setStart(node, m.index);
        r.setEnd(node, m.index + m[0].length);
        out.push(r);
      }
    }
    return out;
  }
  function paint(scroll) {
    var cur = find.current >= 0 ? find.ranges[find.current] : null;
    if (canHighlight) {
      if (!document.getElementById("__pl_find_style") && (document.head || document.documentElement)) {
        var st = document.createElement("style");
        st.id = "__pl_find_style";
        st.textContent = "::highlight(pl-find){background-color:#fde68a;color:#111}::highlight(pl-find-current){background-color:#f59e0b;color:#000}";
        (document.head || document.documentElement).appendChild(st);
      }
      try {
        CSS.highlights.set("pl-find", new Highlight(...find.ranges));
        if (cur) CSS.highlights.set("pl-find-current", new Highlight(cur)); else CSS.highlights.delete("pl-find-current");
      } catch (e) {}
    } else if (cur) {
      try { var sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(cur.cloneRange()); } catch (e) {}
    }
    if (cur && scroll) {
      var el = cur.startContainer.parentElement;
      var box = cur.getBoundingClientRect ? cur.getBoundingClientRect() : null;
      var inView = box && box.height > 0 && box.top >= 0 && box.bottom <= (window.innerHeight || 0);
      if (el && !inView && el.scrollIntoView) el.scrollIntoView({ block: "center", inline: "nearest" });
    }
  }
  function watch() {
    if (find.observer || typeof MutationObserver !== "function" || !document.documentElement) return;
    find.observer = new MutationObserver(function () { find.dirty = true; });
    find.observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  }
  function unwatch() {
    if (find.observer) find.observer.disconnect();
    find.observer = null;
    find.dirty = false;
  }
  function unpaint() {
    if (canHighlight) {
      try { CSS.highlights.delete("pl-find"); CSS.highlights.delete("pl-find-current"); } catch (e) {}
    } else if (find.current >= 0) {
      try { window.getSelection().removeAllRanges(); } catch (e) {}
    }
  }
  window.__plFind = {
    search: function (query, opts) {
      unpaint();
      find.query = typeof query === "string" ? query : "";
      find.caseSensitive = !!(opts && opts.caseSensitive);
      find.ranges = collect();
      find.current = find.ranges.length ? 0 : -1;
      find.dirty = false;
      if (find.query) watch(); else unwatch();
      paint(true);
      return findState();
    },
    move: function (step) {
      var n = find.ranges.length;
      if (n) {
        var by = step < 0 ? -1 : 1;
        find.current = ((find.current + by) % n + n) % n;
        paint(true);
      }
      return findState();
    },
    // The page may have changed under the search: its matches are found again,
    // keeping the current one's place.
    poll: function () {
      if (find.query && find.dirty) {
        find.dirty = false;
        var at = find.current;
        unpaint();
        find.ranges = collect();
        find.current = find.ranges.length ? Math.min(Math.max(at, 0), find.ranges.length - 1) : -1;
        paint(false);
      }
      return findState();
    },
    clear: function () {
      unpaint();
      unwatch();
      find.query = "";
      find.ranges = [];
      find.current = -1;
      find.capped = false;
      return findState();
    }
  };
})();)JS";

}  // namespace paperloom_lib::webviews
