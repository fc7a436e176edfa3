// Applies the stored colour scheme before the style sheet loads, so that a dark page never
// flashes light. Kept classic (not a module) so that it runs synchronously.
(function () {
  try {
    var v = localStorage.getItem("color-scheme");
    if (v === "light" || v === "dark") document.documentElement.dataset.theme = v;
  } catch (e) { /* storage off: follow the system */ }
})();
