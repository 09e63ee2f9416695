// General settings: the form holds the stored values; saving posts the whole section.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("general-form");

  function fill(settings) {
    Object.keys(settings).forEach(function (k) {
      var input = form.elements[k];
      if (!input) return;
      if (input.type === "checkbox") input.checked = !!settings[k];
      else input.value = settings[k];
    });
    var units = document.getElementById("display-units");
    if (units) units.textContent = settings.units;
  }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var body = {};
    Array.prototype.forEach.call(form.elements, function (input) {
      if (!input.name) return;
      body[input.name] = input.type === "checkbox" ? input.checked : input.value;
    });
    S.save(form.dataset.api, body, function (reply) { fill(reply.settings); });
  });
})();
