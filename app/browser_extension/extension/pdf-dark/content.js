// PDF dark mode in each frame: finds the PDF (a plugin document or embed/object
// elements), claims the document for this copy of the extension, and darkens it
// with an overlay layer or an element filter, leaving the toolbar strip alone.
"use strict";

var OrvantaPdfDarkFrame = (function () {
  var D = typeof OrvantaPdfDark !== "undefined" ? OrvantaPdfDark : require("./common.js");
  var PDF = "application/pdf";
  var STYLE_ID = "__orvanta_pdfdark_style";
  var SHIELD_ID = "__orvanta_pdfdark_shield";
  var BAND_ID = "__orvanta_pdfdark_band";
  var OVERLAY = "__orvanta_pdfdark_overlay";
  var MARK = "data-orvanta-pdfdark";
  var OWNER = "data-orvanta-pdfdark-owner";

  function ownId() {
    try {
      return chrome.runtime.id || "orvanta";
    } catch (e) {
      return "orvanta";
    }
  }

  function isPdfElement(el) {
    var type = (el.getAttribute("type") || "").toLowerCase();
    var src = el.getAttribute("src") || el.getAttribute("data") || "";
    var path = src.split(/[?#]/)[0].toLowerCase();
    if (type !== PDF && !path.endsWith(".pdf")) return false;
    // An element hosting a frame of its own is handled by the script in that frame.
    return !(el.contentDocument && el.contentDocument !== document);
  }

  // The PDF of this document: whether the document is itself a PDF, and its elements.
  function findPdf(doc) {
    doc = doc || document;
    if ((doc.contentType || "").toLowerCase() === PDF) {
      var embed = doc.querySelector("embed");
      return { plugin: true, elements: embed ? [embed] : [] };
    }
    var list = Array.prototype.slice.call(doc.querySelectorAll("embed, object")).filter(isPdfElement);
    var body = doc.body;
    if (!list.length && body && window.top === window && body.children.length === 1 && body.children[0].tagName === "EMBED") {
      var only = body.children[0];
      var t = (only.getAttribute("type") || "").toLowerCase();
      if (!t || t === PDF) list = [only];
    }
    return { plugin: false, elements: list };
  }

  function siteOf(loc) {
    loc = loc || location;
    if (loc.hostname) return loc.hostname;
    try {
      var o = new URL(loc.origin || "");
      if (o.hostname) return o.hostname;
    } catch (e) {}
    return (loc.protocol || "").replace(/:$/, "");
  }

  function fillsFrame(found, doc) {
    doc = doc || document;
    if (found.plugin) return true;
    var body = doc.body;
    return !!(found.elements.length === 1 && body && body.children.length === 1 && body.children[0] === found.elements[0]);
  }

  function stripHeight(s, standalone) {
    if (!standalone || !s.protectToolbar) return 0;
    return D.toolbarShown(window.innerWidth, window.innerHeight, location.hash) ? s.toolbarHeight : 0;
  }

  function claim(doc, active) {
    var root = doc.documentElement;
    var owner = root.getAttribute(OWNER);
    if (active) {
      if (owner && owner !== ownId()) return false;
      root.setAttribute(OWNER, ownId());
      return true;
    }
    if (owner === ownId()) root.removeAttribute(OWNER);
    return false;
  }

  var state = { settings: null, found: null, active: false, key: "", everPdf: false };
  // The layers that stand over PDF elements inside a page, each with its element:
  // they follow the element's rectangle as the page scrolls, resizes or the
  // element changes size.
  var tracked = [];
  var sizes = typeof ResizeObserver !== "undefined" ? new ResizeObserver(function () { follow(); }) : null;
  var pending = false;

  function place(d, rect) {
    d.style.left = rect.left + "px";
    d.style.top = rect.top + "px";
    d.style.width = rect.width + "px";
    d.style.height = rect.height + "px";
  }

  function follow() {
    if (pending || !tracked.length) return;
    pending = true;
    var move = function () {
      pending = false;
      tracked.forEach(function (t) {
        place(t.layer, t.element.getBoundingClientRect());
      });
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(move);
    else move();
  }

  function untrack() {
    if (sizes) sizes.disconnect();
    tracked = [];
  }

  function clear(doc) {
    doc = doc || document;
    untrack();
    ["#" + STYLE_ID, "#" + SHIELD_ID, "." + OVERLAY].forEach(function (sel) {
      Array.prototype.forEach.call(doc.querySelectorAll(sel), function (n) {
        n.remove();
      });
    });
    Array.prototype.forEach.call(doc.querySelectorAll("[" + MARK + "]"), function (n) {
      n.removeAttribute(MARK);
    });
  }

  function layer(doc, rect, filter) {
    var d = doc.createElement("div");
    d.className = OVERLAY;
    d.style.cssText =
      "position:fixed;pointer-events:none;z-index:2147483646;left:" + rect.left + "px;top:" + rect.top + "px;width:" + rect.width +
      "px;height:" + rect.height + "px;backdrop-filter:" + filter + ";-webkit-backdrop-filter:" + filter + ";";
    (doc.body || doc.documentElement).appendChild(d);
    return d;
  }

  function apply(s, found, doc) {
    doc = doc || document;
    var standalone = fillsFrame(found, doc);
    var strip = stripHeight(s, standalone);
    var key = [s.engine, D.forwardFilter(s), standalone, strip, found.elements.length].join("|");
    if (key === state.key && doc.querySelector("#" + STYLE_ID)) return;
    clear(doc);
    state.key = key;
    var style = doc.createElement("style");
    style.id = STYLE_ID;
    var css = "@media print{." + OVERLAY + ",#" + SHIELD_ID + "{display:none!important}[" + MARK + "]{filter:none!important}}";
    if (s.engine === "filter") {
      found.elements.forEach(function (el) {
        el.setAttribute(MARK, "1");
      });
      css += "[" + MARK + "]{filter:" + D.forwardFilter(s) + "!important}";
      if (standalone && strip > 0 && found.elements.length) {
        var shield = doc.createElement("div");
        shield.id = SHIELD_ID;
        shield.style.cssText =
          "position:fixed;left:0;top:0;right:0;height:" + strip + "px;pointer-events:none;z-index:2147483646;backdrop-filter:" +
          D.inverseFilter(s) + ";";
        (doc.body || doc.documentElement).appendChild(shield);
      }
    } else if (standalone) {
      layer(doc, { left: 0, top: strip, width: window.innerWidth, height: Math.max(0, window.innerHeight - strip) }, D.forwardFilter(s));
    } else {
      found.elements.forEach(function (el) {
        tracked.push({ element: el, layer: layer(doc, el.getBoundingClientRect(), D.forwardFilter(s)) });
        if (sizes) sizes.observe(el);
      });
    }
    style.textContent = css;
    (doc.head || doc.documentElement).appendChild(style);
  }

  function evaluate(s, doc) {
    doc = doc || document;
    var found = findPdf(doc);
    var isPdf = found.plugin || found.elements.length > 0;
    var wantOn = isPdf && s.enabled && s.disabledSites.indexOf(siteOf()) < 0;
    var active = wantOn && claim(doc, true);
    if (!wantOn) claim(doc, false);
    if (active) apply(s, found, doc);
    else {
      clear(doc);
      state.key = "";
    }
    var changed = active !== state.active || isPdf !== !!state.found;
    state.settings = s;
    state.found = isPdf ? found : null;
    state.active = active;
    if (isPdf) state.everPdf = true;
    if (changed && state.everPdf) {
      try {
        chrome.runtime.sendMessage({ type: "pdfdark-state", isPdf: isPdf, active: active });
      } catch (e) {}
    }
    return { isPdf: isPdf, host: siteOf(), active: active };
  }

  function band(height) {
    var old = document.getElementById(BAND_ID);
    if (old) old.remove();
    var b = document.createElement("div");
    b.id = BAND_ID;
    b.style.cssText =
      "position:fixed;left:0;top:0;right:0;height:" + height + "px;z-index:2147483647;pointer-events:none;" +
      "background:rgba(255,59,48,0.18);border-bottom:2px solid #ff3b30;";
    (document.body || document.documentElement).appendChild(b);
    setTimeout(function () {
      b.remove();
    }, 1400);
  }

  function start() {
    if (window.__orvantaPdfDarkStarted) return;
    window.__orvantaPdfDarkStarted = true;
    var run = function () {
      return D.load().then(evaluate);
    };
    run();
    // Re-insert the layers so the browser stacks them above the PDF's surface.
    [250, 800, 2000].forEach(function (ms) {
      setTimeout(function () {
        state.key = "";
        run();
      }, ms);
    });
    var timer = null;
    var observer = new MutationObserver(function () {
      clearTimeout(timer);
      timer = setTimeout(run, 100);
      if ((document.contentType || "").toLowerCase() === PDF && document.querySelector("embed")) observer.disconnect();
    });
    observer.observe(document.documentElement, { childList: true, subtree: true });
    window.addEventListener("load", function () {
      run();
      setTimeout(function () {
        observer.disconnect();
      }, 10000);
    });
    window.addEventListener("resize", run);
    window.addEventListener("hashchange", run);
    // Any scroll, the page's or a scrolling box's around the PDF, moves it.
    window.addEventListener("scroll", follow, { capture: true, passive: true });
    window.addEventListener("resize", follow);
    if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(function () {
        state.key = "";
        run();
      });
    }
    chrome.storage.onChanged.addListener(function (changes, area) {
      if (area === "sync") run();
    });
    chrome.runtime.onMessage.addListener(function (msg, _sender, reply) {
      if (!msg || typeof msg.type !== "string" || !state.found) return false;
      if (msg.type === "pdfdark-get-state") reply({ isPdf: true, host: siteOf(), active: state.active });
      else if (msg.type === "pdfdark-refresh") {
        clear();
        state.key = "";
        run().then(function (r) {
          reply(r);
        });
        return true;
      } else if (msg.type === "pdfdark-preview") {
        evaluate(D.normalize(Object.assign({}, state.settings, msg.patch || {})));
        reply({ ok: true });
      } else if (msg.type === "pdfdark-band") {
        band(msg.height);
        reply({ ok: true });
      }
      return false;
    });
  }

  return { findPdf: findPdf, siteOf: siteOf, evaluate: evaluate, clear: clear, start: start, claim: claim, follow: follow };
})();

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaPdfDarkFrame;
else if (typeof chrome !== "undefined" && chrome.runtime) OrvantaPdfDarkFrame.start();
