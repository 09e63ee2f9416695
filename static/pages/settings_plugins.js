// The STEP converter plug-in: its state, install or update (the download can take a while:
// the page shows it busy with the time spent), removal after a confirmation.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, $ = P.$;
  var base = '/api/plugins/step-to-dxf/';
  var buttons = [$('plugin-check'), $('plugin-install'), $('plugin-uninstall')];
  var last = null;

  function result(text, state) { T.setStatus($('plugin-result'), state, text); }
  function text(id, v) { $(id).textContent = v === null || v === undefined || v === '' ? '-' : String(v); }

  function show(st) {
    last = st || {};
    var supported = last.platform_supported !== false;
    var state = !supported ? 'Not available on this platform' : last.installed ? 'Installed' : 'Not installed';
    if (last.update_available) state += ' (an update is available)';
    text('plugin-state', state);
    text('plugin-version', last.version);
    text('plugin-installed-at', last.installed_at);
    var latest = last.latest_version ? last.latest_version + (last.latest_size_mb ? ' (' + last.latest_size_mb + ' MB)' : '') : null;
    text('plugin-latest', last.error ? 'Unknown: ' + last.error : latest);
    text('plugin-platform', last.platform);
    $('plugin-install').textContent = last.installed ? (last.update_available ? 'Update to ' + last.latest_version : 'Reinstall') : 'Install';
    $('plugin-install').disabled = !supported;
    $('plugin-uninstall').disabled = !last.installed;
  }

  // Runs a long request with the buttons busy, a progress bar and the seconds spent.
  function longRun(label, work) {
    var started = Date.now(), bar = $('plugin-progress');
    bar.hidden = false;
    bar.removeAttribute('value');
    result(label + '…', 'running');
    var tick = setInterval(function () { result(label + '… ' + Math.round((Date.now() - started) / 1000) + ' s', 'running'); }, 1000);
    return P.busy(buttons, work).then(function (v) { clearInterval(tick); bar.hidden = true; show(last); return v; },
      function (e) { clearInterval(tick); bar.hidden = true; show(last); throw e; });
  }

  function load(checkLatest) {
    return T.api('GET', base + 'status' + (checkLatest ? '?check_latest=1' : '')).then(show);
  }

  $('plugin-check').addEventListener('click', function () {
    longRun('Asking the release server', function () { return load(true); })
      .then(function () { result(last.error ? 'Could not check: ' + last.error : 'Checked.', last.error ? 'failed' : 'done'); })
      .catch(function (e) { result('Could not check: ' + e.message, 'failed'); });
  });
  $('plugin-install').addEventListener('click', function () {
    longRun('Downloading and installing', function () { return T.api('POST', base + 'install', {}); })
      .then(function (reply) {
        if (reply.status) show(reply.status);
        result('Installed version ' + ((reply.result && reply.result.version) || (reply.status && reply.status.version) || '') + '.', 'done');
      })
      .catch(function (e) { result('Not installed: ' + e.message, 'failed'); });
  });
  $('plugin-uninstall').addEventListener('click', function () {
    P.confirmOnce('Remove the STEP plug-in? STEP files cannot be imported until it is installed again.', [], 'Remove').then(function (yes) {
      if (!yes) { result('Nothing removed.', 'idle'); return; }
      return longRun('Removing', function () { return T.api('POST', base + 'uninstall', {}); }).then(function (reply) {
        if (reply.status) show(reply.status);
        result('Removed version ' + ((reply.result && reply.result.previous_version) || '') + '.', 'done');
      });
    }).catch(function (e) { result('Not removed: ' + e.message, 'failed'); });
  });
  result('', 'idle');
  load(false).catch(function (e) { text('plugin-state', 'Unknown (' + e.message + ')'); });
})();
