// Camera sources. Secrets arrive masked; an untouched mask posted back keeps the stored one.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("cameras-form");
  var box = document.getElementById("cameras");
  var fields = [
    { key: "name", label: "Name" },
    { key: "kind", label: "Kind", type: "select", options: ["mjpeg", "rtsp", "usb"] },
    { key: "url", label: "Stream address" },
    { key: "usb_index", label: "USB index", type: "number" },
    { key: "auth.type", label: "Authentication", type: "select", options: ["none", "basic", "token"] },
    { key: "auth.username", label: "User name" },
    { key: "auth.password", label: "Password", type: "password" },
    { key: "auth.token", label: "Token", type: "password" },
    { key: "auth.query_param", label: "Token parameter" }
  ];

  function show(settings) {
    S.renderRecords(box, settings.cameras, fields, function (c) { return c.name + " (" + c.id + ")"; });
  }
  document.getElementById("add-camera").addEventListener("click", function () {
    var cameras = S.readRecords(box);
    cameras.push({ name: "Camera", auth: {} });
    show({ cameras: cameras });
  });
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, { cameras: S.readRecords(box) }, function (reply) { show(reply.settings); });
  });
  S.getJSON(form.dataset.api).then(show).catch(function (e) { S.status("Could not read the cameras: " + e.message, true); });
})();
