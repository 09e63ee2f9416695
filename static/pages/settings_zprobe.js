// Z probe: "G38.2" toward the touch plate at the probe feed, then the work Z set to the plate
// thickness ("G10 L20 P0"), then a lift. Runs only on an idle machine and after a confirmation.
// The probe values are kept in this browser per active machine: the machine profiles hold no
// such keys.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, $ = P.$;
  var u = T.units();
  var DEFAULTS = { thickness: 20, feed: 100, distance: 30, retract: 5 };  // mm, mm/min
  var FIELDS = { thickness: 'probe-thickness', feed: 'probe-feed', distance: 'probe-distance', retract: 'probe-retract' };
  var machineKey = 'tavolin.zprobe';  // + the active machine's id once known
  var channel = null;

  function state(text, s) { T.setStatus($('probe-state'), s, text); }
  function mm(n) { return String(Math.round(n * 1000) / 1000); }

  function load() {
    var saved = {};
    try { saved = JSON.parse(localStorage.getItem(machineKey) || '{}') || {}; } catch (e) { saved = {}; }
    Object.keys(FIELDS).forEach(function (k) {
      var v = Number(saved[k]);
      T.showMm($(FIELDS[k]), isFinite(v) && v >= 0 ? v : DEFAULTS[k], u);
    });
  }

  // The values in millimetres, or an error naming the first bad one.
  function read() {
    var out = {};
    Object.keys(FIELDS).forEach(function (k) {
      var text = $(FIELDS[k]).value;
      if (!P.isNumberText(text)) throw new Error('Enter a number for the ' + $(FIELDS[k]).parentNode.firstChild.textContent.trim().toLowerCase() + '.');
      out[k] = T.readMm($(FIELDS[k]), u);
    });
    if (!(out.feed > 0)) throw new Error('The probe feed must be above zero.');
    if (!(out.distance > 0)) throw new Error('The probe travel must be above zero.');
    return out;
  }

  function getChannel() {
    return P.liveTransport().then(function (live) {
      if (!live) throw new Error('No machine is connected.');
      if (live.state && live.state.job_running) throw new Error('A job is running: the probe waits until the machine is idle.');
      if (!channel || channel.transport !== live.transport) channel = P.openChannel(live.transport);
      return channel;
    });
  }

  function probe() {
    var v;
    try { v = read(); } catch (e) { state(e.message, 'failed'); return Promise.resolve(); }
    localStorage.setItem(machineKey, JSON.stringify(v));
    var ch;
    state('Asking the machine for its state…', 'running');
    return getChannel().then(function (c) { ch = c; return ch.statusReport(); }).then(function (word) {
      if (word !== 'Idle') throw new Error('The machine is not idle (' + word + '): the probe runs only on an idle machine.');
      var lines = ['G21 G91 G38.2 Z-' + mm(v.distance) + ' F' + mm(v.feed), 'G90',
                   'G10 L20 P0 Z' + mm(v.thickness), 'G91 G0 Z' + mm(v.retract), 'G90'];
      state('Waiting for your confirmation.', 'idle');
      return P.confirmOnce('Put the touch plate under the tool and connect the probe clip. The tool will move down by up to ' +
                           T.fmtLen(v.distance, u) + ' until it touches the plate.', lines, 'Start the probe').then(function (yes) {
        if (!yes) { state('Probe cancelled: nothing was sent.', 'idle'); return; }
        state('Probing…', 'running');
        return ch.command(lines[0], 120000).then(function (reply) {
          var m = null;
          reply.forEach(function (l) { m = /^\[PRB:([-\d.]+),([-\d.]+),([-\d.]+)(?:,[-\d.]+)*:(\d)\]$/.exec(l) || m; });
          if (!m || m[4] !== '1') throw new Error('The probe did not touch the plate.');
          return lines.slice(1).reduce(function (p, line) { return p.then(function () { return ch.command(line, 30000); }); }, Promise.resolve())
            .then(function () {
              var text = 'Touched at machine Z ' + T.fmtLen(Number(m[3]), u) + '; work Z set to ' + T.fmtLen(v.thickness, u) + '.';
              $('probe-result').textContent = text;
              state('Probe done.', 'done');
            });
        });
      });
    });
  }

  $('zprobe-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    P.busy($('probe-start'), probe).catch(function (e) { state(e.message, 'failed'); });
  });
  state('', 'idle');
  load();
  var edited = false;
  $('zprobe-form').addEventListener('input', function () { edited = true; });
  T.api('GET', '/api/settings/machines').then(function (m) {
    if (!m || !m.active_machine_id) return;
    machineKey = 'tavolin.zprobe.' + m.active_machine_id;
    if (!edited) load();
  }).catch(function () {});
})();
