// The launcher: opens the import deep link, which starts Orvanta. A browser may
// open an outside scheme only after a click, so the button stays as the sure way.
"use strict";

(function () {
  var u = new URLSearchParams(location.search).get("u");
  var button = document.getElementById("open");
  if (!u) {
    button.textContent = "Missing import URL";
    button.removeAttribute("href");
    button.setAttribute("aria-disabled", "true");
    return;
  }
  var link = "paperloom://import?url=" + encodeURIComponent(u);
  button.setAttribute("href", link);
  location.href = link;
})();
