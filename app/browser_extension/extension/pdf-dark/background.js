// PDF dark mode in the service worker: registers the content script only while
// the access to all sites is granted and the feature is on, keeps the badge, and
// switches a site on the keyboard shortcut.
"use strict";

var OrvantaPdfDarkWorker = (function () {
  var D = typeof OrvantaPdfDark !== "undefined" ? OrvantaPdfDark : require("./common.js");
  var WANTED = {
    id: D.SCRIPT_ID,
    js: ["pdf-dark/common.js", "pdf-dark/content.js"],
    matches: ["<all_urls>"],
    allFrames: true,
    matchOriginAsFallback: true,
    runAt: "document_start",
    persistAcrossSessions: true,
  };
  var queue = Promise.resolve();

  function granted() {
    return new Promise(function (resolve) {
      chrome.permissions.contains({ origins: ["<all_urls>"] }, function (ok) {
        resolve(!!ok);
      });
    });
  }

  function same(a) {
    return (
      a &&
      JSON.stringify(a.js) === JSON.stringify(WANTED.js) &&
      JSON.stringify(a.matches) === JSON.stringify(WANTED.matches) &&
      !!a.allFrames === WANTED.allFrames &&
      !!a.matchOriginAsFallback === WANTED.matchOriginAsFallback &&
      a.runAt === WANTED.runAt
    );
  }

  function syncOnce() {
    return Promise.all([granted(), D.load()]).then(function (r) {
      var wanted = r[0] && r[1].enabled;
      return chrome.scripting.getRegisteredContentScripts({ ids: [D.SCRIPT_ID] }).then(function (list) {
        var current = list && list[0];
        var steps = Promise.resolve();
        if (current && (!wanted || !same(current))) {
          steps = steps.then(function () {
            return chrome.scripting.unregisterContentScripts({ ids: [D.SCRIPT_ID] });
          });
          current = null;
        }
        if (wanted && !current) {
          steps = steps.then(function () {
            return chrome.scripting.registerContentScripts([WANTED]);
          });
        }
        return steps;
      });
    });
  }

  // One run at a time, in order.
  function syncRegistration() {
    queue = queue.then(syncOnce).catch(function (e) {
      console.warn("PDF dark mode:", e);
    });
    return queue;
  }

  function frameStates(tabId) {
    return chrome.webNavigation
      ? chrome.webNavigation.getAllFrames({ tabId: tabId })
      : Promise.resolve([{ frameId: 0 }]).then(function (frames) {
          return frames;
        });
  }

  function ask(tabId, frameId, message) {
    return chrome.tabs.sendMessage(tabId, message, { frameId: frameId }).catch(function () {
      return null;
    });
  }

  function askAll(tabId, message) {
    return frameStates(tabId)
      .catch(function () {
        return [{ frameId: 0 }];
      })
      .then(function (frames) {
        return Promise.all(
          (frames || [{ frameId: 0 }]).map(function (f) {
            return ask(tabId, f.frameId, message);
          })
        );
      })
      .then(function (answers) {
        return answers.filter(function (a) {
          return a && a.isPdf;
        });
      });
  }

  function updateBadge(tabId) {
    return askAll(tabId, { type: "pdfdark-get-state" }).then(function (pdfs) {
      if (!pdfs.length) return chrome.action.setBadgeText({ tabId: tabId, text: "" });
      var on = pdfs.some(function (p) {
        return p.active;
      });
      chrome.action.setBadgeText({ tabId: tabId, text: on ? "ON" : "OFF" });
      chrome.action.setBadgeBackgroundColor({ tabId: tabId, color: on ? "#2f9e57" : "#6b7280" });
    });
  }

  // Toggles the site here, once, so a page with two PDFs does not switch twice.
  function toggleSite(tabId) {
    return askAll(tabId, { type: "pdfdark-get-state" }).then(function (pdfs) {
      if (!pdfs.length) return;
      var host = pdfs[0].host;
      return D.load().then(function (s) {
        var list = s.disabledSites.slice();
        var at = list.indexOf(host);
        if (at >= 0) list.splice(at, 1);
        else list.push(host);
        return D.save({ disabledSites: list });
      });
    });
  }

  return { syncRegistration: syncRegistration, updateBadge: updateBadge, toggleSite: toggleSite, WANTED: WANTED };
})();

if (typeof chrome !== "undefined" && chrome.runtime && chrome.runtime.onInstalled) {
  chrome.runtime.onInstalled.addListener(function () {
    OrvantaPdfDarkWorker.syncRegistration();
  });
  chrome.runtime.onStartup.addListener(function () {
    OrvantaPdfDarkWorker.syncRegistration();
  });
  if (chrome.permissions && chrome.permissions.onAdded) {
    chrome.permissions.onAdded.addListener(function () {
      OrvantaPdfDarkWorker.syncRegistration();
    });
    chrome.permissions.onRemoved.addListener(function () {
      OrvantaPdfDarkWorker.syncRegistration();
    });
  }
  chrome.storage.onChanged.addListener(function (changes, area) {
    if (area === "sync" && changes[OrvantaPdfDark.PREFIX + "enabled"]) OrvantaPdfDarkWorker.syncRegistration();
  });
  chrome.runtime.onMessage.addListener(function (msg, sender) {
    if (msg && msg.type === "pdfdark-state" && sender.tab) OrvantaPdfDarkWorker.updateBadge(sender.tab.id);
    return false;
  });
  if (chrome.commands) {
    chrome.commands.onCommand.addListener(function (command, tab) {
      if (command === "pdf-dark-toggle-site" && tab) OrvantaPdfDarkWorker.toggleSite(tab.id);
    });
  }
}

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaPdfDarkWorker;
