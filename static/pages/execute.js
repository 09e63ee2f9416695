// Page 4, run: the saved programs go to the machine over serial or the network; progress comes
// from the machine event stream; pause, resume and stop go through the project's job control.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var programs = [], profile = null, general = {}, events = null, running = false, paused = false, ended = false;
  // end markers seen on the event stream so far: a state asked for before one came is stale
  var endsSeen = 0;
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
    T.connectionLine.show(ctx);
    lastLinkChange = Date.now();
  }
  function refreshMachine() {
    T.connectionLine.changed();
    lastLinkChange = Date.now();
    return T.api('GET', '/api/connection/context').then(showMachine, function () { /* the line stays as it was */ });
  }

  function transport() { return $('transport-network').checked ? 'network' : 'serial'; }

  function showTransport() {
    $('serial-panel').hidden = transport() !== 'serial';
    $('network-panel').hidden = transport() !== 'network';
    emit('transport', transport());
  }

  // Run waits while a job runs (the server would answer "Job already running"); each of
  // pause, resume and stop only while it applies.
  function setRunning(on, held) {
    running = !!on;
    paused = running && (held === undefined ? paused : !!held);
    var shown = selected();
    $('job-run').disabled = running || !shown || shown.idle || linkLost;
    $('job-pause').disabled = !running || paused;
    $('job-resume').disabled = !running || !paused;
    $('job-stop').disabled = !running;
  }

  // The status line of the job followed: its label and, for a job found running when the page
  // opened, its line, which the line markers move on with the bar (once a frame at most).
  var job = null, jobShowPending = false;
  // What the link says while a job waits for the controller (to start after a reset, or for an
  // answer that is late or may have been lost): shown in place of the job's line until the
  // next line goes.
  var NOTICES = /^(Waiting for the controller|The controller has not answered since its reset)/;
  var notice = '';
  function showJob() {
    if (!job) return;
    if (notice) { status(notice + (job.label ? ' (' + job.label + ')' : ''), 'running'); return; }
    status((paused ? 'Paused' : 'Running') + (job.label ? ' ' + job.label : '') +
           (job.total ? ' (line ' + job.current + ' of ' + job.total + ')' : ''), 'running');
  }
  function showNotice(line) {
    if (!running) return;
    notice = line;
    if (job) showJob(); else status(line, 'running');
  }
  function showJobSoon() {
    if (jobShowPending) return;
    jobShowPending = true;
    (window.requestAnimationFrame || function (fn) { return setTimeout(fn, 16); })(function () { jobShowPending = false; showJob(); });
  }

  function selected() { return programs[Number($('job-sheet').value) || 0] || null; }

  // Each program says what keeps it from its run: nothing to cut or engrave (no Run), or parts
  // changed since its layout was nested (Run asks first).
  function renderPrograms(at) {
    var select = T.clear($('job-sheet'));
    programs.forEach(function (p, i) {
      var label = p.name + ' (' + p.lines + ' lines' + (p.idle ? ', nothing to run' : '') + (p.warning ? ', parts changed' : '') + ')';
      select.appendChild(el('option', { value: String(i) }, label));
    });
    if (at !== undefined) select.value = String(at);
    if (!programs.length && !running) status('No G-code yet: generate it first.', 'idle');
    emit('programs', programs);
    showSelected();
  }

  function showSelected() {
    var shown = selected(), note = $('job-sheet-note');
    note.textContent = !shown ? '' : shown.idle ? 'Nothing to run: no move of this program cuts or engraves.' : shown.warning;
    note.hidden = !note.textContent;
    setRunning(running);
    prepareChecks();
  }

  // The selected program's reach, worked out ahead so that it is ready when Run is pressed.
  function prepareChecks() {
    var shown = selected();
    if (shown && !shown.idle && checksReach()) programBounds(shown);
  }

  // `sheet`: what the server says of a saved program (nothing to run, made of changed parts)
  function makeProgram(name, gcode, sheet) {
    gcode = String(gcode);
    sheet = sheet || {};
    var lines = 1;  // as many as split('\n') gives, without making millions of texts
    for (var i = gcode.indexOf('\n'); i >= 0; i = gcode.indexOf('\n', i + 1)) lines++;
    return { name: String(name), gcode: gcode, lines: lines, idle: sheet.nothing_to_run === true,
             warning: sheet.layout_warning ? String(sheet.layout_warning) : '' };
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
      ownLinkRequest(T.api('POST', '/api/serial/connect', { port: port, baud: baud }))
        .then(function () {
          connStatus('Connected to ' + port + ' @ ' + baud, 'done');
          showSerialLink();
          refreshMachine();
          emit('connected', { transport: 'serial' });
        })
        .catch(function (e) { connStatus(e.message, 'failed'); });
    } else {
      var ip = $('net-ip').value.trim();
      if (!ip) { connStatus('Enter the machine address.', 'failed'); return; }
      connStatus('Connecting…', 'running');
      ownLinkRequest(T.api('POST', '/api/network/connect', { ip: ip, protocol: $('net-protocol').value }))
        .then(function (r) {
          netDriver = r.driver || {};
          showNetworkLink();
          connStatus('Connected to ' + ip + ' (' + ((r.driver && r.driver.name) || 'network') + ')', 'done');
          refreshMachine();
          emit('connected', { transport: 'network', driver: r.driver || {} });
        })
        .catch(function (e) { connStatus(e.message, 'failed'); });
    }
  }

  function disconnect() {
    var url = transport() === 'serial' ? '/api/serial/disconnect' : '/api/network/disconnect';
    ownLinkRequest(T.api('POST', url, {})).then(function () {
      if (url === '/api/serial/disconnect') serialShown = false; else netShown = false;
      connStatus('Not connected', 'idle');
      refreshMachine();
      emit('connected', null);
    })
      .catch(function (e) { connStatus(e.message, 'failed'); });
  }

  // ---- the checks before a run ----
  // A worker works out the program's reach (a raster has millions of lines), once per
  // program, and sends the program to the serial feeder; the page stays free meanwhile.
  var worker = null, workerAsked = 0, workerWaiting = {}, workerKey = null, programKeys = 0;
  function toWorker(message) {
    return new Promise(function (resolve, reject) {
      try {
        if (!worker) {
          worker = new Worker('/static/pages/run_program_worker.js');
          worker.onmessage = function (ev) {
            var m = ev.data || {}, done = workerWaiting[m.id];
            delete workerWaiting[m.id];
            if (done) done.resolve(m);
          };
          worker.onerror = function () {
            Object.keys(workerWaiting).forEach(function (id) { workerWaiting[id].reject(new Error('worker failed')); });
            workerWaiting = {};
            worker = null;
            workerKey = null;
          };
        }
        message.id = ++workerAsked;
        workerWaiting[message.id] = { resolve: resolve, reject: reject };
        worker.postMessage(message);
      } catch (e) {
        reject(e);
      }
    });
  }
  // The worker keeps the last program it was given: each program crosses once.
  function withProgram(message, program) {
    if (!program.key) program.key = ++programKeys;
    message.key = program.key;
    if (workerKey !== program.key) { message.gcode = program.gcode; workerKey = program.key; }
    return message;
  }

  function programBounds(program) {
    if (!program.bounds) {
      program.bounds = toWorker(withProgram({ op: 'bounds' }, program))
        .then(function (m) { return m.bounds || null; }, function () { return null; });  // the reach checks are left out
    }
    return program.bounds;
  }

  function checksReach() {
    return general.warn_nonzero_origin_before_run !== false || (general.check_soft_limits_before_run === true && !!profile);
  }

  function checks(program) {
    var items = program.warning ? [program.warning] : [];
    if (general.show_safety_warning_before_run !== false)
      items.push('Laser safety: wear eye protection, keep the lid closed, never leave the machine running unattended, and keep a fire extinguisher at hand.');
    var origin = general.warn_nonzero_origin_before_run !== false, limits = general.check_soft_limits_before_run === true && profile;
    if (!checksReach()) return Promise.resolve(items);
    return programBounds(program).then(function (b) {
      if (b && origin && (Math.abs(b.minX) > 1 || Math.abs(b.minY) > 1))
        items.push('The program does not start at the work origin: its lowest corner is at X' + b.minX.toFixed(1) +
                   ' Y' + b.minY.toFixed(1) + ' mm. Check the work origin of the machine.');
      if (b && limits) {
        var rx = Number(profile.range_x_mm), ry = Number(profile.range_y_mm);
        if ((rx > 0 && (b.maxX > rx || b.minX < 0)) || (ry > 0 && (b.maxY > ry || b.minY < 0)))
          items.push('The program leaves the machine travel (' + rx + ' × ' + ry + ' mm): X ' + b.minX.toFixed(1) + '…' +
                     b.maxX.toFixed(1) + ', Y ' + b.minY.toFixed(1) + '…' + b.maxY.toFixed(1) + ' mm.');
      }
      return items;
    });
  }

  function askRun() {
    var program = selected();
    if (!program || program.idle || running) return;
    $('job-run').disabled = true;
    status('Checking ' + program.name + '…', 'running');
    checks(program).then(function (items) {
      setRunning(running);
      if (running) return;
      status('', 'idle');
      if (!items.length) { run(program); return; }
      var list = T.clear($('run-confirm-items'));
      items.forEach(function (t) { list.appendChild(el('li', null, t)); });
      $('run-confirm-panel').hidden = false;
      $('run-confirm').onclick = function () { $('run-confirm-panel').hidden = true; run(program); };
      $('run-confirm-cancel').onclick = function () { $('run-confirm-panel').hidden = true; };
    });
  }

  // The program goes to the serial feeder as it is, a plain-text body: no list of lines to
  // build here and none to read on the server. The worker sends it; without one, the page.
  function postProgram(program) {
    var url = '/api/serial/run-file' + (program.name ? '?job_label=' + encodeURIComponent(program.name) : '');
    function reply(status, text) {
      var data = null;
      try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
      if (status < 200 || status >= 300)
        throw new Error(data && data.error ? String(data.error) : status ? 'Request failed (HTTP ' + status + ')' : String(text || 'Request failed'));
      return data || {};
    }
    return toWorker(withProgram({ op: 'post', url: url }, program)).then(function (m) { return reply(m.status, m.text); }, function () {
      return fetch(url, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: program.gcode })
        .then(function (res) { return res.text().then(function (text) { return reply(res.status, text); }); });
    });
  }

  function run(program) {
    $('job-progress').value = 0;
    endReason = '';
    notice = '';
    status('Starting ' + program.name + '…', 'running');
    setRunning(true, false);
    job = null;
    ended = false;
    netSince = 0;
    netLines = false;
    netStarted = 0;
    serialSince = 0;
    openEvents();
    var req;
    if (transport() === 'serial') {
      req = postProgram(program).then(function () { followSerial(); });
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
      if (!ended) { job = { label: program.name, current: 0, total: 0 }; showJob(); }
    })
       .catch(function (e) { setRunning(false); status(e.message, 'failed'); });
  }

  function showHeld(held) {
    setRunning(true, held);
    if (job) showJob(); else status(held ? 'Paused' : 'Running', 'running');
  }

  // controlledAt: when this page's last pause or resume was answered
  var controlledAt = 0;
  function control(action) {
    T.api('POST', '/api/project/job-control', { action: action })
      .then(function () {
        if (action === 'stop' || !running) return;
        controlledAt = Date.now();
        showHeld(action === 'pause');
      })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  // A running job's state, asked for at `asked`: a pause or resume made elsewhere (gamepad,
  // fleet page, another tab) moves the status and the buttons. A state asked for before this
  // page's own last pause or resume was answered may be older than it and is passed over.
  function takeHeld(s, asked) {
    if (!running || asked < controlledAt || !!s.job_paused === paused) return;
    showHeld(!!s.job_paused);
  }

  // ---- the network driver's response queue ----
  // netSince: when the network job being followed was known to run (0: none followed yet).
  // netLines: that job has line markers (an upload or a stream), which move the bar; without
  // them (a card run) the bar follows the controller's own figure in the driver's state.
  // netStarted: the start time the server gave the network job followed last.
  var netPoll = null, netBusy = false, netSince = 0, netLines = false, netStarted = 0;
  function drainResponses(rounds) {
    rounds = rounds || 0;
    return T.api('GET', '/api/network/responses').then(function (r) {
      if ((r.responses || []).length > 100 && rounds < 50) return drainResponses(rounds + 1);
    }).catch(function () {});
  }

  function takeResponses(r) {
    (Array.isArray(r.responses) ? r.responses : []).forEach(function (l) {
      l = String(l);
      // controller lines, the reasons and the notices reach the log through the event stream
      // (a fleet machine's do not); here they only tell the job's status
      if (/^\[(LINE|JOB|UPLOAD|SDRUN):/.test(l)) handleLine(l);
      else if (REASONS.test(l)) takeReason(l);
      else if (NOTICES.test(l)) showNotice(l);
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

  // ---- a serial job's state and the serial link ----
  // serialSince: when the serial job being followed was known to run (0: none followed). Its
  // end comes as a marker on the event stream; a state asked for later that says the job no
  // longer runs ends it as well (a page opened while the end marker went to another page).
  // serialShown: the page shows a serial link as connected (since serialShownAt). Its state is
  // asked for every 1.5 s while the page shows it, idle or not, and once more when a job ends
  // early (a lost port ends it): a link lost (a pulled cable, a controller gone or frozen)
  // shows as not connected soon after the server knows, with Connect offered and Run held back.
  var serialPoll = null, serialBusy = false, serialSince = 0, serialShown = false, serialShownAt = 0, linkLost = false;
  function linkGone(s, asked) {
    return serialShown && asked >= serialShownAt && transport() === 'serial' && s && s.connected === false;
  }
  function checkSerialLink() {
    var asked = Date.now();
    T.api('GET', '/api/serial/state').then(function (s) { if (linkGone(s, asked)) serialLost(); }).catch(function () {});
  }
  function followSerial() {
    serialSince = Date.now();
    watchSerial();
  }
  function watchSerial() {
    if (serialPoll) return;
    serialPoll = setInterval(function () {
      if (serialBusy) return;
      if (!(running && serialSince) && !serialShown) { clearInterval(serialPoll); serialPoll = null; return; }
      serialBusy = true;
      var asked = Date.now(), ends = endsSeen;
      T.api('GET', '/api/serial/state').then(function (s) {
        if (linkGone(s, asked)) { serialLost(); return; }
        if (!running || !serialSince || asked < serialSince || ends !== endsSeen) return;
        if (s.job_running) takeHeld(s, asked);
        else endedUnseen();
      }).catch(function () {}).then(function () { serialBusy = false; });
    }, 1500);
  }
  function showSerialLink() {
    serialShown = true;
    serialShownAt = Date.now();
    netShown = false;
    linkLost = false;
    setRunning(running);
    watchSerial();
  }
  function serialLost() {
    serialShown = false;
    linkLost = true;
    if (running && serialSince) handleLine('[JOB:cancelled]');
    setRunning(running);
    connStatus('Not connected: the link to the machine was lost. Connect again.', 'failed');
    refreshMachine();
    emit('connected', null);
  }

  // netShown: the page shows a network link as connected (since netShownAt). The network
  // panel asks for its state every 1.5 s; a state that says it is no longer connected (the
  // server closed a link that stopped answering) ends a job followed on it and shows the
  // machine as not connected, with Connect offered and Run held back.
  var netShown = false, netShownAt = 0;
  function showNetworkLink() {
    netShown = true;
    netShownAt = Date.now();
    serialShown = false;
    linkLost = false;
    setRunning(running);
  }
  function networkLost() {
    netShown = false;
    linkLost = true;
    setRunning(running);
    connStatus('Not connected: the link to the machine was lost. Connect again.', 'failed');
    refreshMachine();
    emit('connected', null);
    if (!running || !netSince) return;
    // the server says why on the event stream as it closes the link: one round trip gives
    // that line time to arrive before the job's end is shown
    T.api('GET', '/api/network/responses').catch(function () { return {}; }).then(function (r) {
      takeResponses(r);
      if (!running || !netSince) return;
      if (!endReason) endReason = 'Job cancelled: the link to the machine was lost';
      handleLine('[JOB:cancelled]');
    });
  }

  // A link made elsewhere (another tab, a fleet monitor that connected again) while the page
  // shows none, as the header's line found it: once the state of that link says so too (the
  // state whose loss the page follows), the page shows it as its own, with Run offered again,
  // a job on it followed and its loss followed again. In fleet mode the line (the active
  // fleet machine) and the state (this page's link) can disagree for good: a line the state
  // did not confirm is not asked about again until it changes. While the page follows a link
  // itself the line is not asked for: the page's own asking shows its loss.
  var comebackAsking = false, comebackRefused = '';
  function linkMadeElsewhere(ctx, line) {
    if (!line.connected) { comebackRefused = ''; return; }
    if (running || serialShown || netShown || linking || comebackAsking || line.conn_text === comebackRefused) return;
    var network = line.transport === 'network', asked = Date.now();
    comebackAsking = true;
    T.api('GET', network ? '/api/network/state' : '/api/serial/state').then(function (s) {
      if (running || serialShown || netShown || linking || asked < lastLinkChange) return;
      if (!s || !s.connected) { if (ctx.mode === 'fleet') comebackRefused = line.conn_text; return; }
      var m = ctx.active_machine && typeof ctx.active_machine === 'object' ? ctx.active_machine : {};
      var c = m.connection && typeof m.connection === 'object' ? m.connection : {};
      // the fields name the link shown: what was typed for the lost one says nothing of it
      $(network ? 'transport-network' : 'transport-serial').checked = true;
      if (network) {
        if (c.ip) $('net-ip').value = String(c.ip);
        if (c.protocol) $('net-protocol').value = String(c.protocol).toLowerCase().indexOf('fluidnc') === 0 ? 'fluidnc' : 'grblhal';
        if (s.driver && typeof s.driver === 'object') netDriver = s.driver;
      } else {
        if (c.port) $('machine-port').value = String(c.port);
        if (c.baud) $('machine-baud').value = String(c.baud);
      }
      showTransport();
      showMachine(ctx);
      connStatus(line.conn_text, 'done');
      if (network) showNetworkLink(); else { showSerialLink(); adoptSerialJob(); }
      emit('connected', network ? { transport: 'network', driver: netDriver } : { transport: 'serial' });
    }).catch(function () {}).then(function () { comebackAsking = false; });
  }
  // when the page last changed or learnt of its link itself: a state asked before is stale;
  // linking: the page's own connect or disconnect is under way, whose link is not one made
  // elsewhere
  var lastLinkChange = 0, linking = 0;
  function ownLinkRequest(promise) {
    linking++;
    lastLinkChange = Date.now();
    function done() { linking--; lastLinkChange = Date.now(); }
    promise.then(done, done);
    return promise;
  }
  T.connectionLine.on(linkMadeElsewhere);
  T.connectionLine.quietWhile(function () {
    return !data.fleet_enabled && ((serialShown && transport() === 'serial') || (netShown && transport() === 'network'));
  });

  // A serial job that was running when the page opened: its label, progress and the buttons
  // of a running job, then followed to its end. A state asked for while an end marker came
  // may be the one before that end: it is asked for again.
  var adopting = false;
  function adoptSerialJob(rounds) {
    if (adopting && !rounds) return Promise.resolve();
    adopting = true;
    var ends = endsSeen;
    return T.api('GET', '/api/serial/state').then(function (s) {
      adopting = false;
      if (ends !== endsSeen) { if ((rounds || 0) < 3) adoptSerialJob((rounds || 0) + 1); return; }
      if (running || !s || !s.connected || !s.job_running) return;
      showSerialLink();
      setRunning(true, !!s.job_paused);
      ended = false;
      endReason = '';
      job = { label: s.job_label ? String(s.job_label) : '', current: Number(s.job_line_current) || 0, total: Number(s.job_line_total) || 0 };
      $('job-progress').value = Math.max(0, Math.min(100, Number(s.job_progress_pct) || 0));
      showJob();
      followSerial();
    }).catch(function () { adopting = false; });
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

  // The server says why a job ended early in a line before its end marker. A network
  // machine's reason comes twice (its queue and the event stream): the one shown already is
  // not taken again for a later job.
  var endReason = '', reasonShown = '';
  var REASONS = /^(Job (cancelled|failed): |error: )/;
  function takeReason(line) { if (line !== reasonShown) endReason = line; }
  // when the last end marker was taken: a state asked for before it may show the ended job
  var endedAt = 0;
  function handleLine(line) {
    var m = /^\[LINE:(\d+)\/(\d+)\]$/.exec(line);
    if (m) {
      netLines = true;
      var total = Number(m[2]);
      $('job-progress').value = total ? Math.min(100, Number(m[1]) * 100 / total) : 0;
      notice = '';
      if (running && job) { job.current = Number(m[1]); job.total = total; showJobSoon(); }
      // a serial job started elsewhere (the API, the queue, a fleet page, another tab): the
      // event stream carries only the serial link's markers
      else if (!running) adoptSerialJob();
      return;
    }
    if (line === '[JOB:done]' || line === '[JOB:cancelled]') {
      endsSeen++; job = null; endedAt = Date.now(); notice = '';
      if (transport() === 'network') refreshMachine();  // a link closed with the job shows so in the machine line
    }
    emit('event', line);
    if (line === '[JOB:done]') { setRunning(false); ended = true; serialSince = 0; endReason = ''; $('job-progress').value = 100; status('Done', 'done'); return; }
    if (line === '[JOB:cancelled]') {
      if (running && serialSince) checkSerialLink();
      setRunning(false); ended = true; serialSince = 0;
      status(endReason || 'Cancelled', /^(Job failed: |error: )/.test(endReason) ? 'failed' : 'cancelled');
      reasonShown = endReason;
      endReason = '';
      return;
    }
    if (REASONS.test(line)) takeReason(line);
    else if (NOTICES.test(line)) showNotice(line);
    logLine(line);
  }

  // A job whose end marker went elsewhere (another tab took it, or it ended while the page
  // opened): the state says it no longer runs, but not how it ended.
  function endedUnseen() {
    if (!running) return;
    endsSeen++; job = null; endedAt = Date.now(); notice = '';
    setRunning(false); ended = true; serialSince = 0; endReason = '';
    status('Ended', 'idle');
  }

  // The log shows the last 200 lines. A streaming job brings an "ok" for every line sent:
  // lines are gathered and shown once a frame, so the page keeps up at any rate.
  var logQueue = [], logPending = false;
  function logLine(line) {
    logQueue.push(line);
    if (logQueue.length > 200) logQueue.splice(0, logQueue.length - 200);
    if (logPending) return;
    logPending = true;
    (window.requestAnimationFrame || function (fn) { return setTimeout(fn, 16); })(flushLog);
  }
  function flushLog() {
    logPending = false;
    var log = $('machine-log'), lines = document.createDocumentFragment();
    logQueue.forEach(function (l) { lines.appendChild(el('div', null, l)); });
    logQueue = [];
    log.appendChild(lines);
    while (log.childNodes.length > 200) log.removeChild(log.firstChild);
    log.scrollTop = log.scrollHeight;
  }

  // Connection fields the operator has changed: the fill from the saved settings, which can come
  // seconds after the page shows, leaves them as they are. A field that differs from its
  // markup's default when the script starts was changed before.
  var CONNECTION_FIELDS = ['transport-serial', 'transport-network', 'machine-port', 'machine-baud', 'net-ip', 'net-protocol'];
  var touched = {};
  function watchConnectionFields() {
    CONNECTION_FIELDS.forEach(function (id) {
      var node = $(id), key = node.type === 'radio' ? 'transport' : id;
      var changed = node.type === 'radio' ? node.checked !== node.defaultChecked
        : node.tagName === 'SELECT' ? Array.prototype.some.call(node.options, function (o) { return o.selected !== o.defaultSelected; })
        : node.value !== node.defaultValue;
      if (changed) touched[key] = true;
      ['input', 'change'].forEach(function (ev) { node.addEventListener(ev, function () { touched[key] = true; }); });
    });
  }
  function fill(id, value) { if (!touched[id]) $(id).value = value; }

  // The saved connection, or the live one, in the fields the operator has not changed.
  function fillConnection(conn) {
    var c = (profile && profile.connection) || {};
    // a live connection wins over the profile's saved one
    var live = conn.connected ? conn : {};
    var network = (live.transport || c.type) === 'network';
    if (!touched.transport) $(network ? 'transport-network' : 'transport-serial').checked = true;
    fill('machine-port', live.port || c.port || '');
    fill('machine-baud', String(live.baud || c.baud || 115200));
    fill('net-ip', live.ip || c.ip || '');
    var protocol = live.protocol || c.protocol;
    if (protocol) fill('net-protocol', String(protocol).toLowerCase().indexOf('fluidnc') === 0 ? 'fluidnc' : 'grblhal');
    return live;
  }

  function init() {
    watchConnectionFields();
    ['transport-serial', 'transport-network'].forEach(function (id) { $(id).addEventListener('change', showTransport); });
    $('machine-connect').addEventListener('click', connect);
    $('machine-disconnect').addEventListener('click', disconnect);
    $('job-run').addEventListener('click', askRun);
    $('job-sheet').addEventListener('change', showSelected);
    $('job-pause').addEventListener('click', function () { control('pause'); });
    $('job-resume').addEventListener('click', function () { control('resume'); });
    $('job-stop').addEventListener('click', function () { control('stop'); });
    status('', 'idle');
    setRunning(false);
    openEvents();
    loadPorts();
    var conn = data.conn_state || {};
    // The connection and a job that runs do not wait for the programs, which can take seconds
    // to arrive: Stop is at hand as soon as the job is known.
    var settings = Promise.all([
      T.api('GET', '/api/settings/machines').catch(function () { return {}; }),
      T.api('GET', '/api/settings/general').catch(function () { return {}; })
    ]).then(function (res) {
      var machines = Array.isArray(res[0].machines) ? res[0].machines : [];
      profile = machines.filter(function (m) { return m && m.id === res[0].active_machine_id; })[0] || machines[0] || null;
      general = res[1] && typeof res[1] === 'object' ? (res[1].general_settings || res[1]) : {};
      var live = fillConnection(conn);
      connStatus(conn.conn_text || 'Not connected', conn.connected ? 'done' : 'idle');
      showMachine(conn);
      showTransport();
      if (conn.connected) emit('connected', { transport: live.transport || 'serial' });
      if (conn.connected && (live.transport || 'serial') === 'serial') { showSerialLink(); adoptSerialJob(); }
      if (conn.connected && live.transport === 'network') showNetworkLink();
    });
    // the checks before a run read the settings: Run waits for both
    Promise.all([T.api('GET', '/api/gcode-result').catch(function () { return { sheets: [] }; }), settings]).then(function (res) {
      programs = (res[0].sheets || []).filter(function (s) { return s && s.gcode; }).map(function (s, i) {
        return makeProgram(s.name || ('Sheet ' + (i + 1)), s.gcode, s);
      });
      renderPrograms();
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
    selectedProgram: selected,
    // a program made elsewhere on this page (auto-engrave) joins the list, selected; one of
    // the same name is replaced
    replaceProgram: function (name, gcode) {
      var at = -1;
      programs.forEach(function (p, i) { if (p.name === String(name)) at = i; });
      if (at < 0) { programs.push(makeProgram(name, gcode)); at = programs.length - 1; } else programs[at] = makeProgram(name, gcode);
      renderPrograms(at);
    },
    // the active machine changed (fleet): its connection fills the form, the header follows.
    // A job followed was the other machine's: its label and line go with it, and the new
    // machine's own job, when it runs one, is followed from its state.
    useConnection: function (ctx) {
      if (running) {
        job = null; notice = ''; endReason = ''; ended = false;
        serialSince = 0; netSince = 0; netLines = false; netStarted = 0;
        setRunning(false);
        status('', 'idle');
      }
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
      // another machine: what was known of the last one's link says nothing of this one's
      serialShown = netShown = linkLost = false;
      if (ctx.connected) {
        if (network) showNetworkLink();
        else { showSerialLink(); adoptSerialJob(); }
      }
      setRunning(running);
    },
    ask: ask,
    // the network machine's driver as its state last named it
    setDriver: function (d) { netDriver = d && typeof d === 'object' ? d : {}; },
    // a network job found running (`s`: the state that showed it), held or not: follow it to its end
    followNetworkJob: function (label, held, s) {
      if (running) return;
      setRunning(true, !!held);
      ended = false;
      endReason = '';
      s = s || {};
      job = { label: label ? String(label) : '', current: Number(s.job_line_current) || 0, total: Number(s.job_line_total) || 0 };
      netStarted = Number(s.job_started_ts_ms) || 0;
      $('job-progress').value = Math.max(0, Math.min(100, Number(s.job_progress_pct) || 0));
      showJob();
      netSince = Date.now();
      netLines = false;
      // what earlier jobs left in the queue must not end this one
      drainResponses().then(pollResponses);
    },
    // The network machine's state, asked for at `askedAt`. A job that runs while the page
    // follows none, wherever it was started, is followed (not the one whose end the page just
    // took). The drain above can take a followed job's own end marker too, when the job ends
    // while the page opens: a state asked for after the job was known to run that says it no
    // longer runs ends it all the same.
    networkState: function (s, askedAt) {
      if (!s) return;
      if (!s.connected) {
        if (netShown && askedAt >= netShownAt && transport() === 'network') networkLost();
        return;
      }
      if (!running) {
        var started = Number(s.job_started_ts_ms) || 0;
        if (s.job_running && askedAt >= endedAt && !(started && started === netStarted))
          window.TavolinRun.followNetworkJob(s.job_label, s.job_paused, s);
        return;
      }
      if (!netSince || askedAt < netSince) return;
      if (s.job_running) {
        if (s.job_started_ts_ms) netStarted = Number(s.job_started_ts_ms);
        takeHeld(s, askedAt);
        if (!netLines) $('job-progress').value = Math.max(0, Math.min(100, Number(s.job_progress_pct) || 0));
        return;
      }
      T.api('GET', '/api/network/responses').catch(function () { return {}; }).then(function (r) {
        takeResponses(r);  // its end line, when still queued
        endedUnseen();
      });
    },
    uploadCommand: uploadCommand
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
