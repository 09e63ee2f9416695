// Page 4, run: the saved programs go to the machine over serial or the network; progress comes
// from the machine event stream; pause, resume and stop go through the project's job control.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var programs = [], profile = null, general = {}, events = null, running = false, ended = false;
  var listeners = { connected: [], transport: [], event: [], programs: [] };
  var netDriver = {};
  // Ortur controllers take a program over FTP: the driver is told so by the "$F" command
  function uploadCommand() { return String(netDriver.id || '').toLowerCase() === 'ortur' ? '$F' : undefined; }
  function emit(kind, arg) { listeners[kind].forEach(function (fn) { try { fn(arg); } catch (e) { if (window.console) console.warn(e); } }); }

  function $(id) { return document.getElementById(id); }
  function status(text, state) { T.setStatus($('job-status'), state, text); }
  function connStatus(text, state) { T.setStatus($('machine-status'), state, text); }

  // The "Machine:" line and the header's connection line, from the server's connection context
  // (or the page's own conn_state): what is connected, else the saved connection it would use.
  function showMachine(ctx) {
    ctx = ctx && typeof ctx === 'object' ? ctx : {};
    var m = ctx.active_machine && typeof ctx.active_machine === 'object' ? ctx.active_machine : {};
    var c = m.connection && typeof m.connection === 'object' ? m.connection : ctx;
    var connected = !!ctx.connected, text = String(ctx.conn_text || 'Not connected');
    if (!connected) {
      if (String(c.type || ctx.transport || '').toLowerCase() === 'network') { if (c.ip) text += ' (' + c.protocol + ' at ' + c.ip + ')'; }
      else if (c.port) text += ' (' + c.port + ', ' + (c.baud || 115200) + ' baud)';
    }
    $('machine-state').textContent = (ctx.mode === 'fleet' && m.name ? String(m.name) + ': ' : '') + text;
    var header = $('conn-text');
    if (header) {
      header.textContent = String(ctx.conn_text || 'Not connected');
      header.className = 'conn ' + (connected ? 'conn-on' : 'conn-off');
    }
  }
  function refreshMachine() {
    return T.api('GET', '/api/connection/context').then(showMachine, function () { /* the line stays as it was */ });
  }

  function transport() { return $('transport-network').checked ? 'network' : 'serial'; }

  function showTransport() {
    $('serial-panel').hidden = transport() !== 'serial';
    $('network-panel').hidden = transport() !== 'network';
    emit('transport', transport());
  }

  function renderPrograms(selected) {
    var select = T.clear($('job-sheet'));
    programs.forEach(function (p, i) { select.appendChild(el('option', { value: String(i) }, p.name + ' (' + p.lines + ' lines)')); });
    if (selected !== undefined) select.value = String(selected);
    $('job-run').disabled = !programs.length;
    if (!programs.length) status('No G-code yet: generate it first.', 'idle');
    emit('programs', programs);
  }

  function makeProgram(name, gcode) {
    gcode = String(gcode);
    return { name: String(name), gcode: gcode, lines: gcode.split('\n').length };
  }

  // ---- connecting ----
  function loadPorts() {
    T.api('GET', '/api/serial/ports').then(function (r) {
      var list = T.clear($('machine-port-list'));
      (r.ports || []).forEach(function (p) { list.appendChild(el('option', { value: p.device }, p.description || p.device)); });
    }).catch(function () {});
  }

  function connect() {
    if (transport() === 'serial') {
      var port = $('machine-port').value.trim();
      var baud = parseInt($('machine-baud').value, 10) || 115200;
      if (!port) { connStatus('Enter the serial port.', 'failed'); return; }
      connStatus('Connecting…', 'running');
      T.api('POST', '/api/serial/connect', { port: port, baud: baud })
        .then(function () {
          connStatus('Connected to ' + port + ' @ ' + baud, 'done');
          refreshMachine();
          emit('connected', { transport: 'serial' });
        })
        .catch(function (e) { connStatus(e.message, 'failed'); });
    } else {
      var ip = $('net-ip').value.trim();
      if (!ip) { connStatus('Enter the machine address.', 'failed'); return; }
      connStatus('Connecting…', 'running');
      T.api('POST', '/api/network/connect', { ip: ip, protocol: $('net-protocol').value })
        .then(function (r) {
          netDriver = r.driver || {};
          connStatus('Connected to ' + ip + ' (' + ((r.driver && r.driver.name) || 'network') + ')', 'done');
          refreshMachine();
          emit('connected', { transport: 'network', driver: r.driver || {} });
        })
        .catch(function (e) { connStatus(e.message, 'failed'); });
    }
  }

  function disconnect() {
    var url = transport() === 'serial' ? '/api/serial/disconnect' : '/api/network/disconnect';
    T.api('POST', url, {}).then(function () { connStatus('Not connected', 'idle'); refreshMachine(); emit('connected', null); })
      .catch(function (e) { connStatus(e.message, 'failed'); });
  }

  // ---- the checks before a run ----
  function bounds(gcode) {
    var x = 0, y = 0, abs = true, b = null;
    gcode.split('\n').forEach(function (line) {
      var code = line.replace(/\(.*?\)|;.*$/g, '').toUpperCase();
      if (/\bG91\b/.test(code)) abs = false;
      if (/\bG90\b/.test(code)) abs = true;
      if (!/\bG0?[0123]\b/.test(code) && !/^\s*[XY]/.test(code)) return;
      var mx = code.match(/X\s*(-?\d*\.?\d+)/), my = code.match(/Y\s*(-?\d*\.?\d+)/);
      if (!mx && !my) return;
      if (mx) x = abs ? Number(mx[1]) : x + Number(mx[1]);
      if (my) y = abs ? Number(my[1]) : y + Number(my[1]);
      if (!b) b = { minX: x, minY: y, maxX: x, maxY: y };
      b.minX = Math.min(b.minX, x); b.minY = Math.min(b.minY, y);
      b.maxX = Math.max(b.maxX, x); b.maxY = Math.max(b.maxY, y);
    });
    return b;
  }

  function checks(program) {
    var items = [];
    if (general.show_safety_warning_before_run !== false)
      items.push('Laser safety: wear eye protection, keep the lid closed, never leave the machine running unattended, and keep a fire extinguisher at hand.');
    var b = bounds(program.gcode);
    if (b && general.warn_nonzero_origin_before_run !== false && (Math.abs(b.minX) > 1 || Math.abs(b.minY) > 1))
      items.push('The program does not start at the work origin: its lowest corner is at X' + b.minX.toFixed(1) +
                 ' Y' + b.minY.toFixed(1) + ' mm. Check the work origin of the machine.');
    if (b && general.check_soft_limits_before_run === true && profile) {
      var rx = Number(profile.range_x_mm), ry = Number(profile.range_y_mm);
      if ((rx > 0 && (b.maxX > rx || b.minX < 0)) || (ry > 0 && (b.maxY > ry || b.minY < 0)))
        items.push('The program leaves the machine travel (' + rx + ' × ' + ry + ' mm): X ' + b.minX.toFixed(1) + '…' +
                   b.maxX.toFixed(1) + ', Y ' + b.minY.toFixed(1) + '…' + b.maxY.toFixed(1) + ' mm.');
    }
    return items;
  }

  function askRun() {
    var program = programs[Number($('job-sheet').value) || 0];
    if (!program) return;
    var items = checks(program);
    if (!items.length) { run(program); return; }
    var list = T.clear($('run-confirm-items'));
    items.forEach(function (t) { list.appendChild(el('li', null, t)); });
    $('run-confirm-panel').hidden = false;
    $('run-confirm').onclick = function () { $('run-confirm-panel').hidden = true; run(program); };
    $('run-confirm-cancel').onclick = function () { $('run-confirm-panel').hidden = true; };
  }

  function run(program) {
    $('job-progress').value = 0;
    status('Starting ' + program.name + '…', 'running');
    running = true;
    ended = false;
    netSince = 0;
    openEvents();
    var req;
    if (transport() === 'serial') {
      var lines = program.gcode.split('\n');
      if (lines.length && lines[lines.length - 1] === '') lines.pop();
      req = T.api('POST', '/api/serial/run-file', { lines: lines, job_label: program.name });
    } else {
      var body = { gcode: program.gcode, job_label: program.name };
      // a network job reports its progress and end through the driver's response queue:
      // what an earlier job left there must not end this one
      req = drainResponses().then(function () {
        pollResponses();
        if ($('net-mode').value === 'stream') return T.api('POST', '/api/network/stream-run', body);
        body.filename = T.safeFileName(program.name, '.nc');
        if (uploadCommand()) body.command = uploadCommand();
        return T.api('POST', '/api/network/upload-run', body);
      });
    }
    // the end marker can arrive before the reply to the start request
    req.then(function () {
      if (transport() === 'network') netSince = Date.now();
      if (!ended) status('Running ' + program.name, 'running');
    })
       .catch(function (e) { running = false; status(e.message, 'failed'); });
  }

  function control(action) {
    T.api('POST', '/api/project/job-control', { action: action })
      .then(function () { if (action !== 'stop') status(action === 'pause' ? 'Paused' : 'Running', 'running'); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  // ---- the network driver's response queue ----
  // netSince: when the network job being followed was known to run (0: none followed yet)
  var netPoll = null, netBusy = false, netSince = 0;
  function drainResponses(rounds) {
    rounds = rounds || 0;
    return T.api('GET', '/api/network/responses').then(function (r) {
      if ((r.responses || []).length > 100 && rounds < 50) return drainResponses(rounds + 1);
    }).catch(function () {});
  }

  function takeResponses(r) {
    (Array.isArray(r.responses) ? r.responses : []).forEach(function (l) {
      l = String(l);
      // controller lines reach the log through the event stream already
      if (/^\[(LINE|JOB|UPLOAD|SDRUN):/.test(l) || /^error: /.test(l)) handleLine(l);
    });
  }

  function pollResponses() {
    if (netPoll) return;
    netPoll = setInterval(function () {
      if (netBusy) return;
      netBusy = true;
      T.api('GET', '/api/network/responses').then(takeResponses).catch(function () {}).then(function () {
        netBusy = false;
        if (!running) { clearInterval(netPoll); netPoll = null; }
      });
    }, 400);
  }

  // ---- the machine event stream ----
  function openEvents() {
    if (events) return;
    events = new EventSource('/api/serial/events');
    events.onmessage = function (ev) {
      var line;
      try { line = String(JSON.parse(ev.data).line); } catch (e) { return; }
      handleLine(line);
    };
  }

  function handleLine(line) {
    var m = /^\[LINE:(\d+)\/(\d+)\]$/.exec(line);
    if (m) {
      var total = Number(m[2]);
      $('job-progress').value = total ? Math.min(100, Number(m[1]) * 100 / total) : 0;
      return;
    }
    emit('event', line);
    if (line === '[JOB:done]') { running = false; ended = true; $('job-progress').value = 100; status('Done', 'done'); return; }
    if (line === '[JOB:cancelled]') { running = false; ended = true; status('Cancelled', 'cancelled'); return; }
    var log = $('machine-log');
    log.appendChild(el('div', null, line));
    while (log.childNodes.length > 200) log.removeChild(log.firstChild);
    log.scrollTop = log.scrollHeight;
  }

  function init() {
    ['transport-serial', 'transport-network'].forEach(function (id) { $(id).addEventListener('change', showTransport); });
    $('machine-connect').addEventListener('click', connect);
    $('machine-disconnect').addEventListener('click', disconnect);
    $('job-run').addEventListener('click', askRun);
    $('job-pause').addEventListener('click', function () { control('pause'); });
    $('job-resume').addEventListener('click', function () { control('resume'); });
    $('job-stop').addEventListener('click', function () { control('stop'); });
    status('', 'idle');
    openEvents();
    loadPorts();
    var conn = data.conn_state || {};
    Promise.all([
      T.api('GET', '/api/gcode-result').catch(function () { return { sheets: [] }; }),
      T.api('GET', '/api/settings/machines').catch(function () { return {}; }),
      T.api('GET', '/api/settings/general').catch(function () { return {}; })
    ]).then(function (res) {
      programs = (res[0].sheets || []).filter(function (s) { return s && s.gcode; }).map(function (s, i) {
        return makeProgram(s.name || ('Sheet ' + (i + 1)), s.gcode);
      });
      var machines = Array.isArray(res[1].machines) ? res[1].machines : [];
      profile = machines.filter(function (m) { return m && m.id === res[1].active_machine_id; })[0] || machines[0] || null;
      general = res[2] && typeof res[2] === 'object' ? (res[2].general_settings || res[2]) : {};
      var c = (profile && profile.connection) || {};
      // a live connection wins over the profile's saved one
      var live = conn.connected ? conn : {};
      var network = (live.transport || c.type) === 'network';
      $(network ? 'transport-network' : 'transport-serial').checked = true;
      $('machine-port').value = live.port || c.port || '';
      $('machine-baud').value = String(live.baud || c.baud || 115200);
      $('net-ip').value = live.ip || c.ip || '';
      var protocol = live.protocol || c.protocol;
      if (protocol) $('net-protocol').value = String(protocol).toLowerCase().indexOf('fluidnc') === 0 ? 'fluidnc' : 'grblhal';
      connStatus(conn.conn_text || 'Not connected', conn.connected ? 'done' : 'idle');
      showMachine(conn);
      showTransport();
      renderPrograms();
      if (conn.connected) emit('connected', { transport: live.transport || 'serial' });
    });
  }

  // What the run page's other panels (network machine, fleet, queue, auto-engrave) use.
  function ask(text, yesLabel) {
    return new Promise(function (resolve) {
      var panel = $('run-ask');
      $('run-ask-text').textContent = String(text);
      $('run-ask-yes').textContent = yesLabel || 'Yes';
      panel.hidden = false;
      panel.scrollIntoView({ block: 'nearest' });
      function done(answer) {
        panel.hidden = true;
        $('run-ask-yes').onclick = null;
        $('run-ask-no').onclick = null;
        resolve(answer);
      }
      $('run-ask-yes').onclick = function () { done(true); };
      $('run-ask-no').onclick = function () { done(false); };
    });
  }

  window.TavolinRun = {
    on: function (kind, fn) { listeners[kind].push(fn); },
    transport: transport,
    programs: function () { return programs.slice(); },
    selectedProgram: function () { return programs[Number($('job-sheet').value) || 0] || null; },
    // a program made elsewhere on this page (auto-engrave) joins the list, selected; one of
    // the same name is replaced
    replaceProgram: function (name, gcode) {
      var at = -1;
      programs.forEach(function (p, i) { if (p.name === String(name)) at = i; });
      if (at < 0) { programs.push(makeProgram(name, gcode)); at = programs.length - 1; } else programs[at] = makeProgram(name, gcode);
      renderPrograms(at);
    },
    // the active machine changed (fleet): its connection fills the form, the header follows
    useConnection: function (ctx) {
      var m = (ctx && ctx.active_machine) || {};
      var c = m.connection || {};
      var network = String(c.type || ctx.transport || '').toLowerCase() === 'network';
      $(network ? 'transport-network' : 'transport-serial').checked = true;
      if (c.port !== undefined) $('machine-port').value = String(c.port || '');
      if (c.baud) $('machine-baud').value = String(c.baud);
      if (c.ip !== undefined) $('net-ip').value = String(c.ip || '');
      if (c.protocol) $('net-protocol').value = String(c.protocol).toLowerCase().indexOf('fluidnc') === 0 ? 'fluidnc' : 'grblhal';
      showMachine(ctx);
      connStatus(String(ctx.conn_text || 'Not connected'), ctx.connected ? 'done' : 'idle');
      showTransport();
    },
    ask: ask,
    // the network machine's driver as its state last named it
    setDriver: function (d) { netDriver = d && typeof d === 'object' ? d : {}; },
    // a network job that was running when the page opened: follow it to its end
    followNetworkJob: function (label) {
      if (running) return;
      running = true;
      ended = false;
      status('Running' + (label ? ' ' + label : '') + '…', 'running');
      netSince = Date.now();
      // what earlier jobs left in the queue must not end this one
      drainResponses().then(pollResponses);
    },
    // The network machine's state, asked for at `askedAt`. The drain above can take this
    // job's own end marker too, when the job ends while the page opens: a state asked for
    // after the job was known to run that says it no longer runs ends it all the same.
    networkState: function (s, askedAt) {
      if (!running || !netSince || askedAt < netSince || !s || !s.connected || s.job_running) return;
      T.api('GET', '/api/network/responses').catch(function () { return {}; }).then(function (r) {
        takeResponses(r);  // its end line, when still queued
        if (running) handleLine(Number(s.job_progress_pct) >= 100 ? '[JOB:done]' : '[JOB:cancelled]');
      });
    },
    uploadCommand: uploadCommand
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
