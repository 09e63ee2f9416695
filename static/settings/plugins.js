// The STEP converter plug-in: state, install or update, removal.
(function () {
  "use strict";
  var S = window.TavolinSettings;
  var base = "/api/plugins/step-to-dxf/";
  var state = document.getElementById("plugin-state");

  function show(st) {
    if (!st.platform_supported) { state.textContent = "Not available on this platform."; return; }
    var text = st.installed ? ("Installed, version " + st.version) : "Not installed";
    if (st.latest_version) text += "; latest " + st.latest_version + (st.update_available ? " (update available)" : "");
    if (st.error) text += "; " + st.error;
    state.textContent = text;
  }
  function load(checkLatest) {
    return S.getJSON(base + "status" + (checkLatest ? "?check_latest=1" : "")).then(show)
      .catch(function (e) { state.textContent = "Unknown (" + e.message + ")"; });
  }
  function act(what) {
    S.save(base + what, {}, function (reply) { if (reply && reply.status) show(reply.status); });
  }
  document.getElementById("plugin-check").addEventListener("click", function () { load(true); });
  document.getElementById("plugin-install").addEventListener("click", function () { act("install"); });
  document.getElementById("plugin-uninstall").addEventListener("click", function () { act("uninstall"); });
  load(false);
})();
