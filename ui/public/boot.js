// Runs before the first paint: the colour scheme and fonts from local storage,
// each in its own guard so that a failure leaves the browser's defaults.
(function () {
  var root = document.documentElement;
  var stacks = {
    inter: '"Inter", "Inter Variable", system-ui, sans-serif',
    system: 'system-ui, -apple-system, "Segoe UI", "Cantarell", "Noto Sans", sans-serif',
    mono: '"DM Mono", "JetBrains Mono", "DejaVu Sans Mono", monospace',
    lora: '"Lora", "Georgia", serif',
    "source-serif": '"Source Serif 4", "Source Serif Pro", "Georgia", serif',
    geist: '"Geist Sans", "Geist", system-ui, sans-serif',
    "ibm-plex": '"IBM Plex Sans", "Noto Sans", "DejaVu Sans", system-ui, sans-serif'
  };
  try {
    var theme = localStorage.getItem("paperloom.theme.v1");
    var dark = theme === "dark" || (theme !== "light" && matchMedia("(prefers-color-scheme: dark)").matches);
    if (dark) root.classList.add("dark");
    else root.classList.remove("dark");
    root.style.colorScheme = dark ? "dark" : "light";
  } catch (e) {}
  try {
    var font = localStorage.getItem("paperloom.font.v1");
    root.style.setProperty("--font-app", stacks[font] || stacks["ibm-plex"]);
  } catch (e) {}
  try {
    var heading = localStorage.getItem("paperloom.heading-font.v1");
    root.style.setProperty("--font-heading", stacks[heading] || "var(--font-app)");
  } catch (e) {}
})();
