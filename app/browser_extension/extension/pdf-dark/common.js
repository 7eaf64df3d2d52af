// PDF dark mode: settings with their defaults and limits, storage, and the
// filter arithmetic shared by the service worker, the frames and the popup.
"use strict";

var OrvantaPdfDark = (function () {
  var PREFIX = "pdfDark.";
  var SCRIPT_ID = "orvanta-pdf-dark";
  var DEFAULTS = {
    enabled: true,
    engine: "overlay",
    mode: "invert",
    brightness: 1,
    contrast: 1,
    protectToolbar: true,
    toolbarHeight: 56,
    disabledSites: [],
  };
  var MODES = {
    invert: {
      label: "Smart invert",
      hint: "Whites go black, hues stay recognisable",
      filter: "invert(1) hue-rotate(180deg)",
      inverse: "hue-rotate(-180deg) invert(1)",
    },
    pure: { label: "Pure invert", hint: "Straight negative, colours become complements", filter: "invert(1)", inverse: "invert(1)" },
    grayscale: { label: "Mono", hint: "Drops colour entirely, then inverts", filter: "grayscale(1) invert(1)", inverse: "invert(1)" },
    sepia: {
      label: "Warm dark",
      hint: "Inverted with a warm tint, easier at night",
      filter: "invert(1) hue-rotate(180deg) sepia(0.35) saturate(1.15)",
      inverse: "hue-rotate(-180deg) invert(1)",
    },
  };
  var ENGINES = {
    overlay: { label: "Overlay", hint: "Inverts the composited page. Leaves the toolbar strip uncovered." },
    filter: {
      label: "Element filter",
      hint: "Filters the PDF's embed element, for older browser builds; changes nothing in current Chrome, which has no such element.",
    },
  };
  var LIMITS = { brightness: [0.6, 1.4], contrast: [0.6, 1.6], toolbarHeight: [0, 120] };

  function num(v, key) {
    if (typeof v !== "number" || !isFinite(v)) return DEFAULTS[key];
    var l = LIMITS[key];
    var x = Math.min(l[1], Math.max(l[0], v));
    return key === "toolbarHeight" ? Math.round(x) : x;
  }

  // Stored values merged over the defaults, each read by its own rule.
  function normalize(raw) {
    raw = raw || {};
    var get = function (k) {
      return Object.prototype.hasOwnProperty.call(raw, k) ? raw[k] : undefined;
    };
    return {
      enabled: get("enabled") === undefined ? DEFAULTS.enabled : !!get("enabled"),
      engine: ENGINES[get("engine")] ? get("engine") : DEFAULTS.engine,
      mode: MODES[get("mode")] ? get("mode") : DEFAULTS.mode,
      brightness: num(get("brightness"), "brightness"),
      contrast: num(get("contrast"), "contrast"),
      protectToolbar: get("protectToolbar") === undefined ? DEFAULTS.protectToolbar : !!get("protectToolbar"),
      toolbarHeight: num(get("toolbarHeight"), "toolbarHeight"),
      disabledSites: Array.isArray(get("disabledSites"))
        ? get("disabledSites").filter(function (s) {
            return typeof s === "string";
          })
        : [],
    };
  }

  function forwardFilter(s) {
    var parts = [MODES[s.mode].filter];
    if (s.brightness !== 1) parts.push("brightness(" + s.brightness + ")");
    if (s.contrast !== 1) parts.push("contrast(" + s.contrast + ")");
    return parts.join(" ");
  }

  function inverseFilter(s) {
    var parts = [];
    if (s.contrast !== 1) parts.push("contrast(" + (1 / s.contrast).toFixed(4) + ")");
    if (s.brightness !== 1) parts.push("brightness(" + (1 / s.brightness).toFixed(4) + ")");
    parts.push(MODES[s.mode].inverse);
    return parts.join(" ");
  }

  // Whether the browser shows its PDF toolbar in a frame of this size and address.
  function toolbarShown(width, height, hash) {
    if (/(?:^#|[#&])toolbar=0(?:&|$)/.test(hash || "")) return false;
    return width >= 201 && height >= 251;
  }

  function load() {
    var keys = Object.keys(DEFAULTS).map(function (k) {
      return PREFIX + k;
    });
    return new Promise(function (resolve) {
      chrome.storage.sync.get(keys, function (got) {
        var raw = {};
        Object.keys(DEFAULTS).forEach(function (k) {
          if (got && Object.prototype.hasOwnProperty.call(got, PREFIX + k)) raw[k] = got[PREFIX + k];
        });
        resolve(normalize(raw));
      });
    });
  }

  // Each setting is its own item, so two writers never undo each other's change.
  function save(patch) {
    var out = {};
    Object.keys(patch).forEach(function (k) {
      out[PREFIX + k] = patch[k];
    });
    return new Promise(function (resolve, reject) {
      chrome.storage.sync.set(out, function () {
        var err = chrome.runtime && chrome.runtime.lastError;
        if (err) reject(new Error(err.message || String(err)));
        else resolve();
      });
    });
  }

  return {
    PREFIX: PREFIX,
    SCRIPT_ID: SCRIPT_ID,
    DEFAULTS: DEFAULTS,
    MODES: MODES,
    ENGINES: ENGINES,
    normalize: normalize,
    forwardFilter: forwardFilter,
    inverseFilter: inverseFilter,
    toolbarShown: toolbarShown,
    load: load,
    save: save,
  };
})();

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaPdfDark;
