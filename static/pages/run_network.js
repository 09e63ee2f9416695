// Run page, network machines: finding them, their live state, the SD card (list, upload,
// run, download, delete) and, on FluidNC, the configuration file and the flash settings.
(function () {
  'use strict';
  var T = window.Tavolin, R = window.TavolinRun, el = T.el;
  var driver = null, connected = false, poll = null, polling = false, lastAsk = 0, sdPath = '/';

  function $(id) { return document.getElementById(id); }

  function isNetwork() { return R.transport() === 'network'; }

  function showPanels() {
    $('net-machine-panel').hidden = !isNetwork();
    $('fluidnc-panel').hidden = !(connected && driver && driver.id === 'fluidnc');
    var off = !connected;
    ['net-sd-refresh', 'net-sd-upload', 'fluidnc-config-load', 'fluidnc-config-save', 'fluidnc-flash-load']
      .forEach(function (id) { $(id).disabled = off; });
  }

  // ---- discovery ----
  function discover() {
    var button = $('net-discover');
    button.disabled = true;
    T.setStatus($('net-discover-status'), 'running', 'Looking for machines on the network…');
    var list = T.clear($('net-discover-list'));
    T.api('GET', '/api/network/discover').then(function (r) {
      var machines = Array.isArray(r.machines) ? r.machines : [];
      machines.forEach(function (m) {
        if (!m || typeof m !== 'object') return;
        var ip = String(m.ip || '');
        var label = String(m.name || ip) + (m.name && String(m.name) !== ip ? ' (' + ip + ')' : '') +
                    (m.type ? ' · ' + String(m.type) : '');
        var use = el('button', { type: 'button', class: 'net-use', 'data-ip': ip }, 'Use');
        use.addEventListener('click', function () {
          $('net-ip').value = ip;
          var type = String(m.type || '').toLowerCase();
          if (type.indexOf('http') >= 0) $('net-protocol').value = 'fluidnc';
          else if (type.indexOf('tcp23') >= 0 || type.indexOf('telnet') >= 0) $('net-protocol').value = 'grblhal';
        });
        list.appendChild(el('li', { 'data-ip': ip }, [el('span', { class: 'name' }, label), ' ', use]));
      });
      T.setStatus($('net-discover-status'), 'done', machines.length ? machines.length + ' found' : 'No machines found');
    }).catch(function (e) {
      T.setStatus($('net-discover-status'), 'failed', e.message);
    }).then(function () { button.disabled = false; });
  }

  // ---- live state ----
  function stateText(s) {
    if (!s.connected) return 'Not connected';
    var text = String((s.driver && s.driver.name) || 'Network') + ': ' + String(s.machine_state || 'Unknown');
    if (s.job_running) {
      var pct = Number(s.job_progress_pct) || 0;
      text += ', job ' + (s.job_paused ? 'paused' : 'running') + ' ' + pct.toFixed(0) + ' %';
      if (Number(s.job_line_total) > 0) text += ' (line ' + Number(s.job_line_current) + ' of ' + Number(s.job_line_total) + ')';
    }
    return text;
  }

  function refreshState() {
    if (polling) return;
    polling = true;
    var asked = Date.now();
    T.api('GET', '/api/network/state').then(function (s) {
      connected = !!s.connected;
      if (connected) { driver = s.driver || driver; R.setDriver(driver); }
      // a job found running, wherever it was started, is followed on the page
      R.networkState(s, asked);
      T.setStatus($('net-state'), connected ? (s.job_running ? 'running' : 'done') : 'idle', stateText(s));
      // the state word comes from status reports: ask for one while it is unknown
      if (connected && String(s.machine_state || 'Unknown') === 'Unknown' && Date.now() - lastAsk > 4000) askReport();
      showPanels();
    }).catch(function (e) {
      T.setStatus($('net-state'), 'failed', e.message);
    }).then(function () { polling = false; });
  }

  function askReport() {
    lastAsk = Date.now();
    T.api('POST', '/api/network/send', { command: '?' }).then(function () {
      setTimeout(refreshState, 300);
    }).catch(function () {});
  }

  function startPolling() {
    if (poll) return;
    refreshState();
    poll = setInterval(function () { if (isNetwork() && !document.hidden) refreshState(); }, 1500);
  }

  // ---- SD card ----
  function sdStatus(state, text) { T.setStatus($('net-sd-status'), state, text); }

  function parentOf(p) {
    var i = p.replace(/\/+$/, '').lastIndexOf('/');
    return i <= 0 ? '/' : p.slice(0, i);
  }

  function listFiles(path) {
    if (typeof path === 'string') sdPath = path || '/';
    sdStatus('running', 'Reading the SD card…');
    return T.api('GET', '/api/network/sd/list?path=' + encodeURIComponent(sdPath)).then(function (r) {
      var body = T.clear($('net-sd-files').tBodies[0]);
      var all = (Array.isArray(r.files) ? r.files : []).filter(function (f) { return f && typeof f === 'object'; });
      var files = all.filter(function (f) { return f.type !== 'dir'; });
      $('net-sd-path').textContent = sdPath;
      $('net-sd-up').hidden = sdPath === '/';
      all.filter(function (f) { return f.type === 'dir'; }).forEach(function (d) {
        var to = String(d.path || (sdPath.replace(/\/$/, '') + '/' + String(d.name || '')));
        var open = el('button', { type: 'button', class: 'sd-open' }, 'Open');
        open.addEventListener('click', function () { listFiles(to); });
        body.appendChild(el('tr', { 'data-dir': to }, [el('td', { class: 'name' }, String(d.name || to) + '/'), el('td', null, ''), el('td', null, open)]));
      });
      files.forEach(function (f) {
        var name = String(f.path || f.name || '');
        var shown = String(f.name || name);
        var run = el('button', { type: 'button', class: 'sd-run' }, 'Run');
        var down = el('button', { type: 'button', class: 'sd-download' }, 'Download');
        var del = el('button', { type: 'button', class: 'sd-delete danger' }, 'Delete');
        run.addEventListener('click', function () { runFile(name); });
        down.addEventListener('click', function () { download(name, shown); });
        del.addEventListener('click', function () { remove(name, shown); });
        var size = Number(f.size);
        body.appendChild(el('tr', { 'data-file': name }, [
          el('td', { class: 'name' }, shown),
          el('td', null, isFinite(size) && size >= 0 ? size + ' B' : ''),
          el('td', null, [run, ' ', down, ' ', del])]));
      });
      sdStatus('done', files.length ? files.length + ' file' + (files.length === 1 ? '' : 's') : 'The card is empty');
    }).catch(function (e) { sdStatus('failed', e.message); });
  }

  function upload() {
    var program = R.selectedProgram();
    if (!program) { sdStatus('failed', 'No program to upload: generate it first.'); return; }
    var name = T.safeFileName(program.name, '.nc');
    sdStatus('running', 'Uploading ' + name + '…');
    var body = { gcode: program.gcode, filename: name, run: false, job_label: program.name };
    if (R.uploadCommand()) body.command = R.uploadCommand();
    T.api('POST', '/api/network/upload-run', body)
      .then(function () { sdStatus('done', 'Uploaded ' + name); return listFiles(); })
      .catch(function (e) { sdStatus('failed', e.message); });
  }

  function runFile(name) {
    R.ask('Run ' + name + ' from the SD card now? The laser or spindle starts.', 'Run').then(function (yes) {
      if (!yes) return;
      sdStatus('running', 'Starting ' + name + '…');
      T.api('POST', '/api/network/sd/run', { filename: name })
        .then(function () { sdStatus('done', 'Running ' + name); refreshState(); })
        .catch(function (e) { sdStatus('failed', e.message); });
    });
  }

  function download(name, shown) {
    sdStatus('running', 'Downloading ' + shown + '…');
    fetch('/api/network/sd/download?filename=' + encodeURIComponent(name), { credentials: 'same-origin' })
      .then(function (res) {
        if (res.ok) return res.blob();
        return res.json().catch(function () { return {}; }).then(function (b) {
          throw new Error((b && b.error) ? String(b.error) : 'Download failed (HTTP ' + res.status + ')');
        });
      })
      .then(function (blob) {
        var a = el('a', { href: URL.createObjectURL(blob), download: T.safeFileName(shown.split('/').pop(), '') });
        document.body.appendChild(a);
        a.click();
        setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
        sdStatus('done', 'Downloaded ' + shown);
      })
      .catch(function (e) { sdStatus('failed', e.message); });
  }

  function remove(name, shown) {
    R.ask('Delete ' + shown + ' from the SD card?', 'Delete').then(function (yes) {
      if (!yes) return;
      sdStatus('running', 'Deleting ' + shown + '…');
      T.api('POST', '/api/network/sd/delete', { filename: name }).then(function (r) {
        if (r.success === false) throw new Error('The controller did not delete ' + shown);
        sdStatus('done', 'Deleted ' + shown);
        return listFiles().then(function () { sdStatus('done', 'Deleted ' + shown); });
      }).catch(function (e) { sdStatus('failed', e.message); });
    });
  }

  // ---- FluidNC ----
  function configName() { return $('fluidnc-config-name').value.trim() || 'config.yaml'; }

  function readConfig() {
    var s = $('fluidnc-config-status');
    T.setStatus(s, 'running', 'Reading ' + configName() + '…');
    T.api('GET', '/api/network/fluidnc/config?filename=' + encodeURIComponent(configName())).then(function (r) {
      $('fluidnc-config').value = String(r.content || '');
      T.setStatus(s, 'done', 'Read ' + String(r.filename || configName()));
    }).catch(function (e) { T.setStatus(s, 'failed', e.message); });
  }

  function writeConfig() {
    var s = $('fluidnc-config-status'), name = configName();
    R.ask('Write ' + name + ' to the controller? It replaces the file there; the controller uses it after a restart.', 'Write')
      .then(function (yes) {
        if (!yes) return;
        T.setStatus(s, 'running', 'Writing ' + name + '…');
        T.api('POST', '/api/network/fluidnc/config', { filename: name, content: $('fluidnc-config').value })
          .then(function () { T.setStatus(s, 'done', 'Wrote ' + name); })
          .catch(function (e) { T.setStatus(s, 'failed', e.message); });
      });
  }

  function readFlash() {
    var s = $('fluidnc-flash-status');
    T.setStatus(s, 'running', 'Reading the flash settings…');
    T.api('GET', '/api/network/fluidnc/flash-settings').then(function (r) {
      var body = T.clear($('fluidnc-flash').tBodies[0]);
      var list = (Array.isArray(r.settings) ? r.settings : []).filter(function (x) { return x && typeof x === 'object'; });
      list.forEach(function (x) {
        var param = String(x.P !== undefined ? x.P : (x.param || ''));
        var label = String(x.H || x.label || param);
        var input = el('input', { class: 'flash-value', value: String(x.V !== undefined ? x.V : (x.value || '')) });
        var write = el('button', { type: 'button', class: 'flash-write danger' }, 'Write');
        write.addEventListener('click', function () { writeFlash(param, label, input.value); });
        body.appendChild(el('tr', { 'data-param': param }, [el('td', { class: 'name' }, label), el('td', null, input), el('td', null, write)]));
      });
      T.setStatus(s, 'done', list.length + ' setting' + (list.length === 1 ? '' : 's'));
    }).catch(function (e) { T.setStatus(s, 'failed', e.message); });
  }

  function writeFlash(param, label, value) {
    var s = $('fluidnc-flash-status');
    R.ask('Write ' + label + ' = ' + value + ' to the controller\u2019s flash?', 'Write').then(function (yes) {
      if (!yes) return;
      T.setStatus(s, 'running', 'Writing ' + label + '…');
      T.api('POST', '/api/network/fluidnc/flash-settings', { param: param, value: value })
        .then(function () { T.setStatus(s, 'done', 'Wrote ' + label); })
        .catch(function (e) { T.setStatus(s, 'failed', e.message); });
    });
  }

  function init() {
    $('net-discover').addEventListener('click', discover);
    $('net-sd-refresh').addEventListener('click', function () { listFiles(); });
    $('net-sd-up').addEventListener('click', function () { listFiles(parentOf(sdPath)); });
    $('net-sd-upload').addEventListener('click', upload);
    $('fluidnc-config-load').addEventListener('click', readConfig);
    $('fluidnc-config-save').addEventListener('click', writeConfig);
    $('fluidnc-flash-load').addEventListener('click', readFlash);
    R.on('transport', function (t) { showPanels(); if (t === 'network') startPolling(); });
    R.on('connected', function (c) {
      if (c && c.transport === 'network') {
        connected = true;
        driver = c.driver && c.driver.id ? c.driver : driver;
        showPanels();
        refreshState();
        startPolling();
        listFiles('/');
      } else if (!c) {
        connected = false;
        showPanels();
        T.clear($('net-sd-files').tBodies[0]);
        refreshState();
      }
    });
    R.on('event', function (line) {
      var m = /^\[UPLOAD:(\d+(?:\.\d+)?)\]$/.exec(line);
      if (m) sdStatus('running', 'Uploading: ' + Math.round(Number(m[1])) + ' %');
      if (line === '[JOB:done]' || line === '[JOB:cancelled]') {
        if (/^Uploading: /.test($('net-sd-status').textContent)) sdStatus(line === '[JOB:done]' ? 'done' : 'cancelled', line === '[JOB:done]' ? 'Uploaded and run' : 'Cancelled');
        refreshState();
      }
    });
    showPanels();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
