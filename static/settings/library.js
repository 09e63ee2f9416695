// Parts library folders.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var form = document.getElementById("library-form");
  var box = document.getElementById("sources");
  var active = document.getElementById("active-source");
  var fields = [{ key: "name", label: "Name" }, { key: "path", label: "Folder" }];

  function refreshActive(current) {
    var names = S.readRecords(box).map(function (s) { return [s.name, s.name]; }).filter(function (n) { return n[0]; });
    S.fillSelect(active, names, current === undefined ? active.value : current);
  }
  function show(settings) {
    S.renderRecords(box, settings.sources, fields, function (s, i) { return "Folder " + (i + 1); }, function () { refreshActive(); });
    refreshActive(settings.active_source);
    document.getElementById("scan-subdirectories").checked = !!settings.scan_subdirectories;
  }

  document.getElementById("add-source").addEventListener("click", function () {
    var current = { sources: S.readRecords(box), active_source: active.value,
                    scan_subdirectories: document.getElementById("scan-subdirectories").checked };
    current.sources.push({ name: "", path: "" });
    show(current);
  });
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, {
      sources: S.readRecords(box), active_source: active.value,
      scan_subdirectories: document.getElementById("scan-subdirectories").checked
    }, function (reply) { show(reply.settings); });
  });
  S.getJSON(form.dataset.api).then(show).catch(function (e) { S.status("Could not read the library settings: " + e.message, true); });
})();
