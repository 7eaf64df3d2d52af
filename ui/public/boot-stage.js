// The launch stage: an intro in window "main" unless the user prefers reduced motion.
(function () {
  var stage = { introEndsAt: 0 };
  window.__plBootStage = stage;
  try {
    var label = window.__plWindow && window.__plWindow.label;
    var reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
    var el = document.getElementById("pl-boot-stage");
    if ((label === undefined || label === "main") && !reduced && el) {
      el.setAttribute("data-intro", "");
      stage.introEndsAt = Date.now() + 1250;
    }
  } catch (e) {}
})();
