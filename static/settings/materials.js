// Materials: edited as JSON text, stored as posted.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("materials-form");
  var text = document.getElementById("materials-json");

  S.getJSON(form.dataset.api).then(function (list) {
    text.value = JSON.stringify(list, null, 2);
  }).catch(function (e) { S.status("Could not read the materials: " + e.message, true); });

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var list;
    try { list = JSON.parse(text.value || "[]"); } catch (e) { S.status("Not valid JSON: " + e.message, true); return; }
    if (!Array.isArray(list)) { S.status("The materials must be a JSON array.", true); return; }
    S.save(form.dataset.api, list);
  });
})();
