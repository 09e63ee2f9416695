// GRBL parameters: "$$" lists them; changed values are checked as numbers, confirmed once and
// written as "$N=value", then read back so the table shows what the controller holds.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, el = T.el, $ = P.$;
  var NAMES = {
    0: 'Step pulse time (µs)', 1: 'Step idle delay (ms)', 2: 'Step pulse invert (mask)', 3: 'Step direction invert (mask)',
    4: 'Invert step enable pin', 5: 'Invert limit pins', 6: 'Invert probe pin', 10: 'Status report options (mask)',
    11: 'Junction deviation (mm)', 12: 'Arc tolerance (mm)', 13: 'Report in inches', 20: 'Soft limits',
    21: 'Hard limits', 22: 'Homing cycle', 23: 'Homing direction invert (mask)', 24: 'Homing locate feed (mm/min)',
    25: 'Homing search seek (mm/min)', 26: 'Homing switch debounce (ms)', 27: 'Homing pull-off (mm)',
    30: 'Maximum spindle speed (RPM / S)', 31: 'Minimum spindle speed (RPM / S)', 32: 'Laser mode',
    100: 'X steps/mm', 101: 'Y steps/mm', 102: 'Z steps/mm', 110: 'X maximum rate (mm/min)', 111: 'Y maximum rate (mm/min)',
    112: 'Z maximum rate (mm/min)', 120: 'X acceleration (mm/s²)', 121: 'Y acceleration (mm/s²)', 122: 'Z acceleration (mm/s²)',
    130: 'X maximum travel (mm)', 131: 'Y maximum travel (mm)', 132: 'Z maximum travel (mm)'
  };
  var channel = null, stored = {};

  function state(text, s) { T.setStatus($('grbl-state'), s, text); }

  function getChannel() {
    if (channel) return Promise.resolve(channel);
    return P.liveTransport().then(function (live) {
      if (!live) throw new Error('No machine is connected.');
      channel = P.openChannel(live.transport);
      return channel;
    });
  }

  function changed() {
    return Array.prototype.filter.call(document.querySelectorAll('#grbl-table input'), function (input) {
      return input.value.trim() !== stored[input.getAttribute('data-param')];
    });
  }

  function refreshButtons() {
    var list = changed();
    $('grbl-write').disabled = !list.length;
    document.querySelectorAll('#grbl-table input').forEach(function (input) {
      var bad = !P.isNumberText(input.value);
      input.classList.toggle('invalid', bad);
      input.setAttribute('aria-invalid', bad ? 'true' : 'false');
      input.closest('tr').classList.toggle('changed', list.indexOf(input) >= 0);
    });
  }

  function render(lines) {
    var body = T.clear(document.querySelector('#grbl-table tbody'));
    stored = {};
    lines.forEach(function (line) {
      var m = /^\$(\d+)=(.*)$/.exec(line);
      if (!m) return;
      var n = m[1], value = m[2].trim();
      stored[n] = value;
      var input = el('input', { type: 'text', inputmode: 'decimal', 'data-param': n, value: value, 'aria-label': '$' + n });
      input.addEventListener('input', refreshButtons);
      body.appendChild(el('tr', { 'data-param': n }, [el('td', null, '$' + n), el('td', null, NAMES[n] || ''), el('td', null, input)]));
    });
    $('grbl-table').hidden = !Object.keys(stored).length;
    refreshButtons();
    return Object.keys(stored).length;
  }

  function read() {
    state('Reading the parameters…', 'running');
    return getChannel().then(function (ch) { return ch.command('$$'); }).then(function (lines) {
      var n = render(lines);
      state(n ? n + ' parameters read.' : 'The controller listed no parameters.', n ? 'done' : 'failed');
    });
  }

  function write() {
    var list = changed();
    var bad = list.filter(function (input) { return !P.isNumberText(input.value); });
    if (bad.length) {
      state('Not a number: ' + bad.map(function (i) { return '$' + i.getAttribute('data-param') + '=' + i.value; }).join(', '), 'failed');
      bad[0].focus();
      return Promise.resolve();
    }
    var lines = list.map(function (i) { return '$' + i.getAttribute('data-param') + '=' + i.value.trim(); });
    return P.confirmOnce('Write these values to the controller? Wrong values can make the machine move unsafely.', lines, 'Write to the controller')
      .then(function (yes) {
        if (!yes) { state('Nothing written.', 'idle'); return; }
        var failed = [];
        state('Writing…', 'running');
        return getChannel().then(function (ch) {
          return lines.reduce(function (p, line) {
            return p.then(function () { return ch.command(line).catch(function (e) { failed.push(line + ': ' + e.message); }); });
          }, Promise.resolve()).then(function () { return ch.command('$$'); });
        }).then(function (after) {
          render(after);
          if (failed.length) state('Not written: ' + failed.join('; '), 'failed');
          else state('Written: ' + lines.join(', '), 'done');
        });
      });
  }

  function fail(e) { state(e.message, 'failed'); }
  $('grbl-read').addEventListener('click', function () { P.busy([$('grbl-read'), $('grbl-write')], read).catch(fail).then(refreshButtons); });
  $('grbl-write').addEventListener('click', function () { P.busy([$('grbl-read'), $('grbl-write')], write).catch(fail).then(refreshButtons); });
  state('', 'idle');
  if ((T.pageData().conn_state || {}).connected) $('grbl-read').click();
})();
