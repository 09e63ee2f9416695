// Machine profiles and the active machine; the camera of a machine is chosen from the cameras.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("machines-form");
  var box = document.getElementById("machines");
  var active = document.getElementById("active-machine");
  var fields = [
    { key: "name", label: "Name" },
    { key: "machine_type", label: "Type", type: "select", options: ["laser", "router", "rotary"] },
    { key: "connection.type", label: "Connection", type: "select", options: ["serial", "network"] },
    { key: "connection.port", label: "Serial port" },
    { key: "connection.baud", label: "Baud", type: "number" },
    { key: "connection.ip", label: "Network address" },
    { key: "connection.protocol", label: "Protocol" },
    { key: "range_x_mm", label: "Range X (mm)", type: "number" },
    { key: "range_y_mm", label: "Range Y (mm)", type: "number" },
    { key: "max_feed_mm_min", label: "Max feed (mm/min)", type: "number" },
    { key: "max_power_s", label: "Max power (S)", type: "number" },
    { key: "override_pct", label: "Override (%)", type: "number" },
    { key: "override_mode", label: "Override applies to", type: "select", options: ["power", "feed", "both"] },
    { key: "camera_id", label: "Camera" },
    { key: "rotary_axis", label: "Rotary axis", type: "select", options: ["X", "Y"] },
    { key: "rotary_mode", label: "Rotary mode", type: "select", options: ["chuck", "roller"] },
    { key: "rotary_steps_per_rev", label: "Rotary steps per revolution", type: "number" },
    { key: "rotary_dir_invert", label: "Rotary direction inverted", type: "checkbox" },
    { key: "rotary_linear_steps_mm", label: "Linear steps per mm", type: "number" },
    { key: "rotary_roller_diameter_mm", label: "Roller diameter (mm)", type: "number" },
    { key: "auto_connect", label: "Connect automatically", type: "checkbox" }
  ];

  function refreshActive(current) {
    var list = S.readRecords(box).filter(function (m) { return m.id; }).map(function (m) { return [m.id, m.name || m.id]; });
    S.fillSelect(active, list, current === undefined ? active.value : current);
  }
  var cameras = [];
  // The camera id field becomes a choice of the configured cameras (an unknown id stays listed).
  function cameraChoices() {
    box.querySelectorAll('[data-key="camera_id"]').forEach(function (input) {
      var current = input.value;
      var select = S.el("select", {}, [S.el("option", { value: "", text: "(no camera)" })].concat(cameras.map(function (c) {
        return S.el("option", { value: c.id, text: (c.name || c.id) + " (" + c.kind + ")" });
      })));
      if (current && !cameras.some(function (c) { return c.id === current; })) select.appendChild(S.el("option", { value: current, text: current + " (not configured)" }));
      select.value = current;
      select.dataset.key = "camera_id";
      select.dataset.kind = "text";
      input.replaceWith(select);
    });
  }
  function show(settings) {
    S.renderRecords(box, settings.machines, fields, function (m) { return (m.name || "New machine") + (m.id ? " (" + m.id + ")" : ""); }, function () { refreshActive(); });
    cameraChoices();
    refreshActive(settings.active_machine_id);
  }

  document.getElementById("add-machine").addEventListener("click", function () {
    var machines = S.readRecords(box);
    machines.push({ name: "New machine", connection: {} });
    show({ machines: machines, active_machine_id: active.value });
  });
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, { machines: S.readRecords(box), active_machine_id: active.value || null },
           function (reply) { show(reply.settings); });
  });
  S.getJSON("/api/settings/cameras").then(function (c) { cameras = c.cameras || []; }).catch(function () {})
    .then(function () { return S.getJSON(form.dataset.api); }).then(show).catch(function (e) { S.status("Could not read the machines: " + e.message, true); });
})();
