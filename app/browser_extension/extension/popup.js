// The popup: the active tab's link with its kind, the Send button, the footer
// with the open workspace, and the update box.
"use strict";

var OrvantaPopup = (function () {
  var PMLR_PAPER = /^\/[vr]\d+\/[a-z0-9-]*\d{2}[a-z]*(?:[/.-]|$)/i;
  var SITES = "Open a paper on arXiv, OpenReview or PMLR.";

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

  function send(msg) {
    return new Promise(function (resolve) {
      try {
        chrome.runtime.sendMessage(msg, function (answer) {
          resolve(answer);
        });
      } catch (e) {
        resolve(undefined);
      }
    });
  }

  // The status line after a Send, and whether the button comes back.
  function sendResult(answer) {
    if (!answer) return { text: "No response from extension.", again: true };
    if (answer.ok) return { text: "Opened in Orvanta — confirm there.", again: false };
    if (answer.code === "launching") return { text: "Launching Orvanta — confirm there once it opens.", again: false };
    if (answer.code === "no-workspace") return { text: "No workspace open in the app.", again: true };
    return { text: answer.error || "Import failed.", again: true };
  }

  function footerText(status) {
    if (!status || !status.ok) return "Orvanta desktop app not running.";
    return status.lastRoot ? "Workspace: " + status.lastRoot : "No workspace open in Orvanta.";
  }

  function el(tag, text) {
    var e = document.createElement(tag);
    if (text) e.textContent = text;
    return e;
  }

  function renderUpdate(box, state, justUpdated) {
    var U = OrvantaUpdates;
    box.textContent = "";
    var shown = false;
    if (justUpdated) {
      box.appendChild(el("div", "Updated to " + justUpdated.to));
      U.notesBetween(justUpdated.from, justUpdated.to).forEach(function (n) {
        box.appendChild(el("div", n.note)).className = "hint";
      });
      shown = true;
    }
    if (state && state.updating) {
      box.appendChild(el("div", "Updating to " + state.updating + "…"));
      shown = true;
    } else if (state && state.managed) {
      box.appendChild(el("div", "Version " + state.current + ", kept up to date by Orvanta.")).className = "hint";
      shown = true;
    } else if (state && state.duplicate) {
      box.appendChild(
        el(
          "div",
          "Orvanta keeps its own copy of this extension up to date, and that copy is installed too. This one came from a download, so you can remove it."
        )
      );
      var rm = el("button", "Remove this copy");
      rm.addEventListener("click", function () {
        chrome.management.uninstallSelf({ showConfirmDialog: true });
      });
      box.appendChild(rm);
      shown = true;
    } else if (state && state.available && state.available.via === "app") {
      box.appendChild(el("div", "Version " + state.available.version + " comes with Orvanta " + (state.app ? state.app.version : "")));
      var keep = el("button", "Let Orvanta keep this extension up to date");
      var line = el("div");
      line.className = "hint";
      keep.addEventListener("click", function () {
        send({ type: "pl-setup" }).then(function (a) {
          line.textContent =
            a && a.ok
              ? "Orvanta shows the next step, in Settings. Load its folder in Chrome, then remove this copy."
              : "That didn't work: " + ((a && a.error) || "no answer from Orvanta") + ".";
        });
      });
      box.appendChild(keep);
      box.appendChild(line);
      shown = true;
    } else if (state && state.available) {
      var p = el("div", "Version " + state.available.version + " is available. ");
      var a = el("a", "Download it");
      a.href = U.DOWNLOAD_PAGE;
      a.target = "_blank";
      p.appendChild(a);
      p.appendChild(document.createTextNode(". With Orvanta open, it can keep the extension up to date for you."));
      box.appendChild(p);
      shown = true;
    }
    box.hidden = !shown;
  }

  function start() {
    var urlEl = document.getElementById("url");
    var statusEl = document.getElementById("status");
    var button = document.getElementById("send");
    var footer = document.getElementById("footer");
    var box = document.getElementById("update");
    chrome.tabs.query({ active: true, currentWindow: true }, function (tabs) {
      var tab = tabs && tabs[0];
      var link = tab && tab.url;
      urlEl.textContent = link || "(no active tab)";
      var kind = link ? classify(link) : null;
      if (!kind) {
        statusEl.textContent = SITES;
        button.disabled = true;
      } else {
        statusEl.textContent = "Detected: " + kind;
        button.disabled = false;
      }
      button.addEventListener("click", function () {
        button.disabled = true;
        statusEl.textContent = "Sending…";
        send({ type: "pl-import", url: link }).then(function (answer) {
          var r = sendResult(answer);
          statusEl.textContent = r.text;
          button.disabled = !r.again;
        });
      });
    });
    send({ type: "pl-status" }).then(function (s) {
      footer.textContent = footerText(s);
    });
    chrome.storage.local.get(["justUpdated"], function (s) {
      var just = s.justUpdated || null;
      if (just) chrome.storage.local.remove("justUpdated");
      send({ type: "pl-update" }).then(function (state) {
        renderUpdate(box, state, just);
      });
    });
  }

  return { classify: classify, sendResult: sendResult, footerText: footerText, renderUpdate: renderUpdate, start: start };
})();

if (typeof module !== "undefined" && module.exports) module.exports = OrvantaPopup;
else if (typeof document !== "undefined" && document.getElementById("send")) OrvantaPopup.start();
