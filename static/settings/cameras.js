// Camera sources. Secrets arrive masked; an untouched mask posted back keeps the stored one.
// "Test" tries a record on a short-lived test stream (stopped when the preview closes);
// "Scan USB" lists the USB cameras found.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("cameras-form");
  var box = document.getElementById("cameras");
  var preview = document.getElementById("camera-test");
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
  var testUrl = null;

  function stopTest() {
    if (testUrl) fetch(testUrl, { method: "DELETE" }).catch(function () {});
    testUrl = null;
    preview.hidden = true;
    preview.querySelector("img").removeAttribute("src");
  }
  function startTest(camera) {
    stopTest();
    fetch("/api/camera-overview/test-source", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ camera: camera }) })
      .then(function (r) { return r.json(); })
      .then(function (reply) {
        if (!reply.ok) { S.status(reply.error || "Test failed", true); return; }
        testUrl = reply.stream_url;
        preview.hidden = false;
        preview.querySelector("img").src = reply.stream_url;
      })
      .catch(function (e) { S.status("Test failed: " + e.message, true); });
  }
  function show(settings) {
    S.renderRecords(box, settings.cameras, fields, function (c) { return c.name + " (" + c.id + ")"; });
    Array.prototype.forEach.call(box.querySelectorAll(".record"), function (rec, i) {
      var b = document.createElement("button");
      b.type = "button";
      b.textContent = "Test";
      b.addEventListener("click", function () { startTest(S.readRecords(box)[i]); });
      rec.appendChild(b);
    });
  }
  document.getElementById("add-camera").addEventListener("click", function () {
    var cameras = S.readRecords(box);
    cameras.push({ name: "Camera", auth: {} });
    show({ cameras: cameras });
  });
  document.getElementById("scan-usb").addEventListener("click", function () {
    var list = document.getElementById("usb-devices");
    list.textContent = "Scanning...";
    S.getJSON("/api/camera-overview/usb-devices").then(function (reply) {
      list.textContent = "";
      (reply.devices || []).forEach(function (d) {
        var li = document.createElement("li");
        li.textContent = d.label + " [index " + d.index + "]";
        list.appendChild(li);
      });
      if (!(reply.devices || []).length) list.textContent = "No USB camera found.";
    }).catch(function (e) { list.textContent = "Scan failed: " + e.message; });
  });
  preview.querySelector("button").addEventListener("click", stopTest);
  window.addEventListener("pagehide", stopTest);
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, { cameras: S.readRecords(box) }, function (reply) { show(reply.settings); });
  });
  S.getJSON(form.dataset.api).then(show).catch(function (e) { S.status("Could not read the cameras: " + e.message, true); });
})();
