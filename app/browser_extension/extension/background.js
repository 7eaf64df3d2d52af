// The service worker: sends the page's link to Orvanta's import bridge, falls
// back to the import deep link when the app is not running, and keeps the
// update check and PDF dark mode going.
"use strict";

if (typeof importScripts === "function") importScripts("updates.js", "pdf-dark/common.js", "pdf-dark/background.js");

var OrvantaImport = (function () {
  var U = typeof OrvantaUpdates !== "undefined" ? OrvantaUpdates : require("./updates.js");
  var PMLR_PAPER = /^\/[vr]\d+\/[a-z0-9-]*\d{2}[a-z]*(?:[/.-]|$)/i;

  function hostIs(host, domain) {
    host = host.toLowerCase();
    return host === domain || host.endsWith("." + domain);
  }

  function classify(link) {
    var u;
    try {
      u = new URL(link);
    } catch (e) {
      return null;
    }
    if (hostIs(u.hostname, "arxiv.org")) return "arxiv";
    if (hostIs(u.hostname, "openreview.net")) return "openreview";
    if (u.hostname.toLowerCase() === "proceedings.mlr.press" && PMLR_PAPER.test(u.pathname)) return "pmlr";
    return null;
  }

  function where(link) {
    try {
      var u = new URL(link);
      return u.hostname + u.pathname;
    } catch (e) {
      return link;
    }
  }

  function notify(id, title, message) {
    try {
      chrome.notifications.create(id, {
        type: "basic",
        iconUrl: chrome.runtime.getURL("icons/icon-128.png"),
        title: title,
        message: message,
        priority: 1,
      });
    } catch (e) {}
  }

  function runImport(link) {
    if (!classify(link)) {
      notify("pl-bad", "Unsupported page", "Open a paper on arXiv, OpenReview or PMLR, then try again.");
      return Promise.resolve({ ok: false, error: "unsupported page" });
    }
    return fetch(U.BRIDGE + "/import", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: link }),
    })
      .then(function (r) {
        if (r.status < 200 || r.status > 299) {
          if (r.status === 400) {
            return r.json().then(function (j) {
              if (j && j.code === "no-workspace") return j;
              throw new Error("bridge HTTP " + r.status);
            });
          }
          throw new Error("bridge HTTP " + r.status);
        }
        return r.json();
      })
      .then(
        function (answer) {
          if (answer && answer.ok) notify("pl-" + Date.now(), "Confirm import in Orvanta", where(link));
          else if (answer && answer.code === "no-workspace") notify("pl-" + Date.now(), "No workspace open", "Open a workspace in Orvanta first.");
          else notify("pl-" + Date.now(), "Import failed", (answer && answer.error) || "Unknown error");
          return answer;
        },
        function (err) {
          chrome.tabs.create({ url: chrome.runtime.getURL("launch.html") + "?u=" + encodeURIComponent(link) });
          notify("pl-launch", "Launching Orvanta", "Opening the app to import " + where(link));
          return { ok: false, code: "launching", error: err && err.message ? err.message : String(err) };
        }
      );
  }

  function status() {
    return U.installType().then(function (type) {
      return U.isManaged(type).then(function (managed) {
        return fetch(U.BRIDGE + "/status", { headers: { "X-Orvanta-Extension": U.header(type, managed) } })
          .then(function (r) {
            if (r.status < 200 || r.status > 299) throw new Error("status HTTP " + r.status);
            return r.json();
          })
          .then(function (j) {
            return Object.assign({ ok: true }, j);
          })
          .catch(function (e) {
            return { ok: false, error: e && e.message ? e.message : String(e) };
          });
      });
    });
  }

  return { classify: classify, runImport: runImport, status: status };
})();

if (typeof chrome !== "undefined" && chrome.runtime && chrome.runtime.onMessage) {
  chrome.action.onClicked.addListener(function (tab) {
    if (tab && tab.url) OrvantaImport.runImport(tab.url);
  });
  chrome.runtime.onInstalled.addListener(function (details) {
    var own = chrome.runtime.getManifest().version;
    var done = Promise.resolve();
    if (details && details.previousVersion && details.previousVersion !== own) {
      done = new Promise(function (resolve) {
        chrome.storage.local.set({ justUpdated: { from: details.previousVersion, to: own } }, resolve);
      });
    }
    done.then(function () {
      OrvantaUpdates.ensureAlarm();
      OrvantaUpdates.check(false);
    });
  });
  chrome.runtime.onStartup.addListener(function () {
    OrvantaUpdates.ensureAlarm();
    OrvantaUpdates.check(false);
  });
  chrome.alarms.onAlarm.addListener(function (a) {
    if (a && a.name === OrvantaUpdates.ALARM) OrvantaUpdates.check(false);
  });
  chrome.runtime.onMessage.addListener(function (msg, _sender, reply) {
    var work = null;
    if (msg && msg.type === "pl-import") work = OrvantaImport.runImport(msg.url);
    else if (msg && msg.type === "pl-update") work = OrvantaUpdates.check(true);
    else if (msg && msg.type === "pl-setup") work = OrvantaUpdates.setUpInApp();
    else if (msg && msg.type === "pl-status") work = OrvantaImport.status();
    if (!work) return false;
    work.then(reply, function (e) {
      reply({ ok: false, error: String(e) });
    });
    return true;
  });
}

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaImport;
