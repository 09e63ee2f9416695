// Gamepad mapping: dead zone, modifier button, axes and buttons.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("gamepad-form");

  function rows(tableId, entries, flag, max) {
    var body = document.querySelector("#" + tableId + " tbody");
    body.innerHTML = "";
    Object.keys(entries).forEach(function (name) {
      var idx = S.el("input", { type: "number", min: "0", max: String(max) });
      idx.value = entries[name].index;
      idx.dataset.name = name;
      idx.dataset.field = "index";
      var box = S.el("input", { type: "checkbox", checked: entries[name][flag] });
      box.dataset.name = name;
      box.dataset.field = flag;
      body.appendChild(S.el("tr", {}, [S.el("td", { text: name }), S.el("td", {}, [idx]), S.el("td", {}, [box])]));
    });
  }
  function read(tableId) {
    var out = {};
    document.querySelectorAll("#" + tableId + " input").forEach(function (input) {
      out[input.dataset.name] = out[input.dataset.name] || {};
      out[input.dataset.name][input.dataset.field] = input.type === "checkbox" ? input.checked : Number(input.value);
    });
    return out;
  }
  function show(settings) {
    form.elements.deadzone.value = settings.deadzone;
    form.elements.modifier_index.value = settings.modifier.index;
    rows("axes", settings.axes, "inverted", 31);
    rows("buttons", settings.buttons, "modifier", 63);
  }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, {
      deadzone: Number(form.elements.deadzone.value),
      modifier: { index: Number(form.elements.modifier_index.value) },
      axes: read("axes"), buttons: read("buttons")
    }, function (reply) { show(reply.settings); });
  });
  S.getJSON(form.dataset.api).then(show).catch(function (e) { S.status("Could not read the gamepad settings: " + e.message, true); });
})();
