// Update logic of the extension: which copy this is (store, downloaded folder or
// the folder Orvanta keeps), whether a newer version is on disk, in the app or
// on the web site, and the dot on the icon that offers it.
"use strict";

var OrvantaUpdates = (function () {
  var BRIDGE = "http://127.0.0.1:53117";
  var SITE = "https://paperloom.app";
  var VERSION_LIST = SITE + "/extensions/latest.json";
  var DOWNLOAD_PAGE = SITE + "/download#install-extensions";
  var CHANNEL = "chrome";
  var MARKER = "orvanta-managed.json";
  var ALARM = "orvanta-updates";
  var CHECK_MINUTES = 30;
  var SITE_PERIOD_MS = 6 * 3600 * 1000;
  var SITE_PERIOD_FORCED_MS = 10 * 60 * 1000;
  var RELOAD_RETRY_MS = 10 * 60 * 1000;
  var NOTES = {
    "0.3.0": "New: PDF dark mode, at the bottom of this popup. Run the extension from the folder Orvanta keeps, and it updates itself.",
  };

  function pieces(v) {
    return String(v || "")
      .split(".")
      .map(function (p) {
        return /^\d+$/.test(p) ? parseInt(p, 10) : 0;
      });
  }

  function isNewer(a, b) {
    var x = pieces(a);
    var y = pieces(b);
    for (var i = 0; i < Math.max(x.length, y.length); i++) {
      var p = x[i] || 0;
      var q = y[i] || 0;
      if (p !== q) return p > q;
    }
    return false;
  }

  // Release notes of every version newer than `from` up to `to`, newest first.
  function notesBetween(from, to) {
    return Object.keys(NOTES)
      .filter(function (v) {
        return isNewer(v, from) && !isNewer(v, to);
      })
      .sort(function (a, b) {
        return isNewer(a, b) ? -1 : isNewer(b, a) ? 1 : 0;
      })
      .map(function (v) {
        return { version: v, note: NOTES[v] };
      });
  }

  function now() {
    return Date.now();
  }

  function ownVersion() {
    return chrome.runtime.getManifest().version;
  }

  function installType() {
    return new Promise(function (resolve) {
      try {
        chrome.management.getSelf(function (info) {
          resolve((info && info.installType) || "unknown");
        });
      } catch (e) {
        resolve("unknown");
      }
    });
  }

  function ownFile(name) {
    return fetch(chrome.runtime.getURL(name), { cache: "no-store" })
      .then(function (r) {
        return r.ok ? r.text() : null;
      })
      .catch(function () {
        return null;
      });
  }

  function diskVersion() {
    return ownFile("manifest.json").then(function (t) {
      try {
        var v = JSON.parse(t).version;
        return typeof v === "string" ? v : null;
      } catch (e) {
        return null;
      }
    });
  }

  function isManaged(type) {
    if (type !== "development") return Promise.resolve(false);
    return ownFile(MARKER).then(function (t) {
      return t !== null;
    });
  }

  function header(type, managed) {
    return CHANNEL + "/" + ownVersion() + "; install=" + type + "; managed=" + (managed ? "1" : "0");
  }

  function withTimeout(ms, run) {
    var ctl = new AbortController();
    var timer = setTimeout(function () {
      ctl.abort();
    }, ms);
    return run(ctl.signal).finally(function () {
      clearTimeout(timer);
    });
  }

  function appStatus(hdr) {
    return withTimeout(3000, function (signal) {
      return fetch(BRIDGE + "/status", { cache: "no-store", headers: { "X-Orvanta-Extension": hdr }, signal: signal });
    })
      .then(function (r) {
        return r.ok ? r.json() : null;
      })
      .catch(function () {
        return null;
      });
  }

  function siteLatest(previous, force) {
    var period = force ? SITE_PERIOD_FORCED_MS : SITE_PERIOD_MS;
    if (previous && previous.checkedAt && now() - previous.checkedAt < period) return Promise.resolve(previous);
    return withTimeout(10000, function (signal) {
      return fetch(VERSION_LIST, { cache: "no-store", signal: signal });
    })
      .then(function (r) {
        return r.ok ? r.json() : null;
      })
      .then(function (j) {
        var v = j && j[CHANNEL] && j[CHANNEL].version;
        return typeof v === "string" ? { version: v, checkedAt: now() } : previous || null;
      })
      .catch(function () {
        return previous || null;
      });
  }

  function store(get) {
    return new Promise(function (resolve) {
      chrome.storage.local.get(get, resolve);
    });
  }

  function put(obj) {
    return new Promise(function (resolve) {
      chrome.storage.local.set(obj, resolve);
    });
  }

  function reloadInto(version) {
    return store(["reloadAttempt"]).then(function (s) {
      var a = s.reloadAttempt;
      if (a && a.version === version && now() - a.at < RELOAD_RETRY_MS) return false;
      return put({ reloadAttempt: { version: version, at: now() } }).then(function () {
        chrome.runtime.reload();
        return true;
      });
    });
  }

  function drawIcons(dot) {
    if (!dot) {
      chrome.action.setIcon({ path: { 16: "icons/icon-16.png", 32: "icons/icon-32.png" } });
      return;
    }
    var images = {};
    var sizes = [16, 32];
    return Promise.all(
      sizes.map(function (size) {
        return fetch(chrome.runtime.getURL("icons/icon-" + size + ".png"))
          .then(function (r) {
            return r.blob();
          })
          .then(function (b) {
            return createImageBitmap(b);
          })
          .then(function (bmp) {
            var c = new OffscreenCanvas(size, size);
            var g = c.getContext("2d");
            g.drawImage(bmp, 0, 0, size, size);
            var r = 0.22 * size;
            g.beginPath();
            g.arc(size - r - 0.5, r + 0.5, r, 0, 2 * Math.PI);
            g.fillStyle = "#3960d5";
            g.fill();
            g.lineWidth = Math.max(1, size / 16);
            g.strokeStyle = "#ffffff";
            g.stroke();
            images[size] = g.getImageData(0, 0, size, size);
          })
          .catch(function () {});
      })
    ).then(function () {
      if (Object.keys(images).length) chrome.action.setIcon({ imageData: images });
    });
  }

  function check(force) {
    return installType().then(function (type) {
      var folder = type === "development";
      return isManaged(type).then(function (managed) {
        var current = ownVersion();
        var step = folder ? diskVersion() : Promise.resolve(null);
        return step.then(function (disk) {
          if (folder && disk && isNewer(disk, current)) {
            return reloadInto(disk).then(function (reloading) {
              if (reloading) return { updating: disk };
              return rest();
            });
          }
          return rest();
        });

        function rest() {
          return store(["updates"]).then(function (s) {
            var prev = s.updates || null;
            var hdr = header(type, managed);
            return appStatus(hdr).then(function (app) {
              var unmanagedFolder = folder && !managed;
              var siteStep = unmanagedFolder ? siteLatest(prev && prev.site, force) : Promise.resolve(prev ? prev.site : null);
              return siteStep.then(function (site) {
                var available = null;
                if (unmanagedFolder) {
                  var fromApp = app && app.extension && app.extension.version;
                  if (fromApp && isNewer(fromApp, current)) available = { version: fromApp, via: "app" };
                  if (site && site.version && isNewer(site.version, current)) {
                    if (!available || isNewer(site.version, available.version)) available = { version: site.version, via: "site" };
                  }
                }
                var duplicate = !!(unmanagedFolder && app && app.extension && app.extension.managedCopySeen);
                var state = {
                  current: current,
                  installType: type,
                  managed: managed,
                  app: app ? { version: app.version, extensionVersion: (app.extension && app.extension.version) || null } : null,
                  site: site || null,
                  available: available,
                  duplicate: duplicate,
                  checkedAt: now(),
                };
                return put({ updates: state }).then(function () {
                  drawIcons(!!(available || duplicate));
                  chrome.action.setTitle({
                    title: available ? "Send to Orvanta (version " + available.version + " is available)" : "Send to Orvanta",
                  });
                  return state;
                });
              });
            });
          });
        }
      });
    });
  }

  function setUpInApp() {
    return installType().then(function (type) {
      return isManaged(type).then(function (managed) {
        return withTimeout(10000, function (signal) {
          return fetch(BRIDGE + "/extension/setup", {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Orvanta-Extension": header(type, managed) },
            body: "{}",
            signal: signal,
          });
        })
          .then(function (r) {
            return r.json();
          })
          .catch(function (e) {
            return { ok: false, error: "Orvanta isn't running (" + (e && e.message ? e.message : String(e)) + ")" };
          });
      });
    });
  }

  function ensureAlarm() {
    return new Promise(function (resolve) {
      chrome.alarms.get(ALARM, function (a) {
        if (!a) chrome.alarms.create(ALARM, { delayInMinutes: 1, periodInMinutes: CHECK_MINUTES });
        resolve();
      });
    });
  }

  return {
    BRIDGE: BRIDGE,
    VERSION_LIST: VERSION_LIST,
    DOWNLOAD_PAGE: DOWNLOAD_PAGE,
    CHANNEL: CHANNEL,
    MARKER: MARKER,
    ALARM: ALARM,
    NOTES: NOTES,
    notesBetween: notesBetween,
    isNewer: isNewer,
    installType: installType,
    isManaged: isManaged,
    header: header,
    appStatus: appStatus,
    siteLatest: siteLatest,
    reloadInto: reloadInto,
    check: check,
    setUpInApp: setUpInApp,
    ensureAlarm: ensureAlarm,
  };
})();

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaUpdates;
