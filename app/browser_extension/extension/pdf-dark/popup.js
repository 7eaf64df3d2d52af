// The popup's "PDF dark mode" section: the switch (which asks for the access to
// all sites), the per-site switch, appearance with live previews, and resets.
"use strict";

var OrvantaPdfDarkPopup = (function () {
  var D = typeof OrvantaPdfDark !== "undefined" ? OrvantaPdfDark : require("./common.js");
  var SAVE_EVERY_MS = 600;

  function statusText(granted, s, pdf) {
    if (!granted) return "Off. Switching it on asks Chrome for access to all sites, because a PDF can open from any address.";
    if (!s.enabled) return "Off on every site.";
    if (!pdf || !pdf.isPdf) return "No PDF found on this tab.";
    return pdf.active ? "Inverting the PDF on this tab." : "PDF found. Switched off for this site.";
  }

  // Stores at most once per period, and once more at the end.
  function throttledSaver(save, period, clock) {
    clock = clock || Date.now;
    var last = -Infinity;
    var pending = null;
    var timer = null;
    function flush() {
      clearTimeout(timer);
      timer = null;
      if (!pending) return Promise.resolve();
      var p = pending;
      pending = null;
      last = clock();
      return save(p);
    }
    return {
      push: function (patch) {
        pending = Object.assign(pending || {}, patch);
        var wait = last + period - clock();
        if (wait <= 0) return flush();
        if (!timer) timer = setTimeout(flush, wait);
        return Promise.resolve();
      },
      flush: flush,
    };
  }

  function granted() {
    return new Promise(function (resolve) {
      chrome.permissions.contains({ origins: ["<all_urls>"] }, function (ok) {
        resolve(!!ok);
      });
    });
  }

  function start(doc) {
    doc = doc || document;
    var $ = function (id) {
      return doc.getElementById(id);
    };
    var on = $("pdf-on");
    var status = $("pdf-status");
    var siteRow = $("pdf-site-row");
    var site = $("pdf-site");
    var errorLine = $("pdf-save-error");
    var tabId = null;
    var pdf = null;
    var settings = null;
    var access = false;
    var fail = function (e) {
      errorLine.textContent = "Couldn't save: " + (e && e.message ? e.message : String(e));
    };
    var saver = throttledSaver(function (p) {
      return D.save(p).catch(fail);
    }, SAVE_EVERY_MS);

    function send(message) {
      if (tabId === null) return Promise.resolve(null);
      return chrome.tabs.sendMessage(tabId, message).catch(function () {
        return null;
      });
    }

    function paint() {
      on.checked = !!(settings.enabled && access);
      status.textContent = statusText(access, settings, pdf);
      siteRow.hidden = !(settings.enabled && access && pdf && pdf.host);
      if (pdf && pdf.host) {
        $("pdf-host").textContent = pdf.host;
        site.checked = settings.disabledSites.indexOf(pdf.host) < 0;
      }
      $("pdf-brightness").value = settings.brightness;
      $("pdf-brightness-v").textContent = settings.brightness.toFixed(2);
      $("pdf-contrast").value = settings.contrast;
      $("pdf-contrast-v").textContent = settings.contrast.toFixed(2);
      $("pdf-protect").checked = settings.protectToolbar;
      $("pdf-toolbar").value = settings.toolbarHeight;
      $("pdf-toolbar-v").textContent = String(settings.toolbarHeight);
      $("pdf-toolbar-row").hidden = !settings.protectToolbar;
      $("pdf-engine-hint").textContent = D.ENGINES[settings.engine].hint;
      $("pdf-mode-hint").textContent = D.MODES[settings.mode].hint;
      $("pdf-toolbar-hint").textContent =
        settings.engine === "overlay" ? "The layer starts below this strip." : "This strip keeps its colours under a shield.";
      ["engines", "modes"].forEach(function (group) {
        Array.prototype.forEach.call($("pdf-" + group).children, function (b) {
          b.setAttribute("aria-pressed", String(b.dataset.value === (group === "engines" ? settings.engine : settings.mode)));
        });
      });
    }

    function refresh() {
      return Promise.all([D.load(), granted(), send({ type: "pdfdark-get-state" })]).then(function (r) {
        settings = r[0];
        access = r[1];
        pdf = r[2];
        paint();
      });
    }

    function buttons(group, table, key) {
      Object.keys(table).forEach(function (value) {
        var b = doc.createElement("button");
        b.textContent = table[value].label;
        b.dataset.value = value;
        b.addEventListener("click", function () {
          var patch = {};
          patch[key] = value;
          settings[key] = value;
          paint();
          D.save(patch).catch(fail);
        });
        $("pdf-" + group).appendChild(b);
      });
    }
    buttons("engines", D.ENGINES, "engine");
    buttons("modes", D.MODES, "mode");

    on.addEventListener("change", function () {
      if (on.checked) {
        // The request needs the click itself.
        chrome.permissions.request({ origins: ["<all_urls>"] }, function (ok) {
          D.save({ enabled: true }).catch(fail);
          if (ok && tabId !== null && !pdf) {
            chrome.scripting
              .executeScript({ target: { tabId: tabId, allFrames: true }, files: ["pdf-dark/common.js", "pdf-dark/content.js"] })
              .catch(function () {});
          }
          setTimeout(refresh, 300);
        });
      } else {
        D.save({ enabled: false }).then(refresh, fail);
      }
    });
    site.addEventListener("change", function () {
      var list = settings.disabledSites.filter(function (h) {
        return h !== pdf.host;
      });
      if (!site.checked) list.push(pdf.host);
      D.save({ disabledSites: list }).then(refresh, fail);
    });
    [
      ["brightness", "pdf-brightness"],
      ["contrast", "pdf-contrast"],
      ["toolbarHeight", "pdf-toolbar"],
    ].forEach(function (pair) {
      var input = $(pair[1]);
      input.addEventListener("input", function () {
        var patch = {};
        patch[pair[0]] = Number(input.value);
        settings = D.normalize(Object.assign({}, settings, patch));
        paint();
        send({ type: "pdfdark-preview", patch: patch });
        if (pair[0] === "toolbarHeight") send({ type: "pdfdark-band", height: settings.toolbarHeight });
        saver.push(patch);
      });
      input.addEventListener("change", function () {
        saver.flush();
      });
    });
    $("pdf-protect").addEventListener("change", function () {
      settings.protectToolbar = $("pdf-protect").checked;
      paint();
      D.save({ protectToolbar: settings.protectToolbar }).catch(fail);
    });
    $("pdf-reset-tuning").addEventListener("click", function () {
      D.save({ brightness: 1, contrast: 1 }).then(refresh, fail);
    });
    $("pdf-reset-all").addEventListener("click", function () {
      D.save(D.DEFAULTS).then(refresh, fail);
    });
    $("pdf-reapply").addEventListener("click", function () {
      var b = $("pdf-reapply");
      send({ type: "pdfdark-refresh" }).then(function (r) {
        b.textContent = r && r.isPdf ? "Re-applied" : "No PDF here";
        setTimeout(function () {
          b.textContent = "Re-apply to this tab";
        }, 1200);
      });
    });
    $("pdf-change-shortcut").addEventListener("click", function () {
      chrome.tabs.create({ url: "chrome://extensions/shortcuts" });
    });
    var more = $("pdf-more");
    more.open = localStorage.getItem("pdfDark.moreOpen") === "1";
    more.addEventListener("toggle", function () {
      localStorage.setItem("pdfDark.moreOpen", more.open ? "1" : "0");
    });
    if (chrome.commands && chrome.commands.getAll) {
      chrome.commands.getAll(function (list) {
        var c = (list || []).filter(function (x) {
          return x.name === "pdf-dark-toggle-site";
        })[0];
        $("pdf-shortcut").textContent = c && c.shortcut ? c.shortcut + " switches this site" : "No shortcut set for switching this site";
      });
    }
    chrome.storage.onChanged.addListener(function (changes, area) {
      if (area === "sync" && (changes[D.PREFIX + "enabled"] || changes[D.PREFIX + "disabledSites"])) refresh();
    });
    if (chrome.permissions.onAdded) {
      chrome.permissions.onAdded.addListener(refresh);
      chrome.permissions.onRemoved.addListener(refresh);
    }
    window.addEventListener("pagehide", function () {
      saver.flush();
    });
    chrome.tabs.query({ active: true, currentWindow: true }, function (tabs) {
      tabId = tabs && tabs[0] ? tabs[0].id : null;
      refresh();
    });
  }

  return { statusText: statusText, throttledSaver: throttledSaver, start: start };
})();

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaPdfDarkPopup;
else if (typeof document !== "undefined" && document.getElementById("pdf-on")) OrvantaPdfDarkPopup.start();
