// Helpers of the settings pages that talk to machines and run long operations: the one
// confirmation panel, busy buttons, a status line with a state, and a command channel to the
// connected controller (serial event stream or the network driver's response queue).
(function () {
  'use strict';
  var T = window.Tavolin;

  function $(id) { return document.getElementById(id); }

  // data-state idle | running | done | failed on the page's status line.
  function status(text, state) { T.setStatus($('status'), state || 'done', text); }

  // Shows `text` (and `items`, one line each) in the page's confirmation panel; resolves true on
  // Continue, false on Cancel. Only one question is open at a time: a new one cancels the old.
  var pending = null;
  function confirmOnce(text, items, yesLabel) {
    var panel = $('confirm-panel');
    if (pending) pending(false);
    $('confirm-text').textContent = text;
    var list = T.clear($('confirm-items'));
    (items || []).forEach(function (i) { list.appendChild(T.el('li', null, i)); });
    $('confirm-yes').textContent = yesLabel || 'Continue';
    panel.hidden = false;
    return new Promise(function (resolve) {
      function done(answer) {
        pending = null;
        panel.hidden = true;
        $('confirm-yes').removeEventListener('click', yes);
        $('confirm-no').removeEventListener('click', no);
        resolve(answer);
      }
      function yes() { done(true); }
      function no() { done(false); }
      pending = done;
      $('confirm-yes').addEventListener('click', yes);
      $('confirm-no').addEventListener('click', no);
      $('confirm-yes').focus();
    });
  }

  // Runs `work()` (a promise) with `buttons` disabled and marked busy.
  function busy(buttons, work) {
    buttons = [].concat(buttons).filter(Boolean);
    buttons.forEach(function (b) { b.disabled = true; b.setAttribute('aria-busy', 'true'); });
    function end() { buttons.forEach(function (b) { b.disabled = false; b.removeAttribute('aria-busy'); }); }
    var p;
    try { p = Promise.resolve(work()); } catch (e) { p = Promise.reject(e); }
    return p.then(function (v) { end(); return v; }, function (e) { end(); throw e; });
  }

  // The transport of the live connection: "serial", "network" or null.
  function liveTransport() {
    return T.api('GET', '/api/serial/state').catch(function () { return {}; }).then(function (s) {
      if (s && s.connected) return { transport: 'serial', state: s };
      return T.api('GET', '/api/network/state').catch(function () { return {}; }).then(function (n) {
        return n && n.connected ? { transport: 'network', state: n } : null;
      });
    });
  }

  // A command channel: command(line) resolves with the lines the controller printed before
  // its "ok" and rejects on "error:N" / "ALARM:N" or when nothing answers in time. Commands go
  // one at a time; status reports ("<...>") are left out of the collected lines.
  function openChannel(transport) {
    var listeners = [], source = null, poller = null, closed = false;
    function deliver(line) { listeners.slice().forEach(function (l) { l(line); }); }
    var ready;
    if (transport === 'network') {
      var poll = function () {
        return T.api('GET', '/api/network/responses').then(function (r) {
          (r.responses || []).forEach(function (l) { deliver(String(l).trim()); });
        }).catch(function () {});
      };
      ready = poll().then(function () { listeners = []; });  // old replies are not ours
      poller = setInterval(poll, 150);
    } else {
      ready = new Promise(function (resolve) {
        source = new EventSource('/api/serial/events');
        var quiet = null, started = Date.now();
        // Lines queued before this page opened the stream are not answers to its commands:
        // wait until the stream has been quiet for a moment.
        function settle() {
          clearTimeout(quiet);
          quiet = setTimeout(function () { listeners = []; resolve(); }, Date.now() - started > 1500 ? 0 : 250);
        }
        listeners.push(settle);
        source.onopen = settle;
        source.onmessage = function (ev) {
          var line;
          try { line = String(JSON.parse(ev.data).line); } catch (e) { return; }
          deliver(line.trim());
        };
      });
    }
    var queue = Promise.resolve();
    // One exchange at a time: `send()` starts it, `onLine(line, finish)` sees every line after.
    function exchange(send, onLine, timeoutMs, what) {
      var run = function () {
        return ready.then(function () {
          return new Promise(function (resolve, reject) {
            var timer = null;
            function finish(ok, v) {
              clearTimeout(timer);
              listeners.splice(listeners.indexOf(listen), 1);
              (ok ? resolve : reject)(v);
            }
            function listen(l) { onLine(l, finish); }
            listeners.push(listen);
            timer = setTimeout(function () { finish(false, new Error('The controller did not answer ' + what + '.')); }, timeoutMs || 8000);
            send().catch(function (e) { finish(false, e); });
          });
        });
      };
      var p = queue.then(run, run);
      queue = p.catch(function () {});
      return p;
    }
    function command(line, timeoutMs) {
      var lines = [];
      return exchange(function () {
        return transport === 'network' ? T.api('POST', '/api/network/send', { command: line })
                                       : T.api('POST', '/api/serial/send', { line: line });
      }, function (l, finish) {
        if (!l || l.charAt(0) === '<' || /^\[(LINE|JOB):/.test(l)) return;
        if (l === 'ok') { finish(true, lines); return; }
        if (/^(error|ALARM):/i.test(l)) { var e = new Error(l); e.lines = lines; finish(false, e); return; }
        lines.push(l);
      }, timeoutMs, '"' + line + '"');
    }
    // The state word of a fresh status report ("Idle", "Run", "Hold"...).
    function statusReport(timeoutMs) {
      return exchange(function () {
        return transport === 'network' ? T.api('POST', '/api/network/send', { command: '?' })
                                       : T.api('POST', '/api/serial/send-raw', { raw: '?' });
      }, function (l, finish) {
        var m = /^<([A-Za-z]+)/.exec(l);
        if (m) finish(true, m[1]);
      }, timeoutMs || 5000, 'the status request');
    }
    function close() {
      if (closed) return;
      closed = true;
      if (source) source.close();
      if (poller) clearInterval(poller);
    }
    window.addEventListener('pagehide', close);
    return { command: command, statusReport: statusReport, close: close, transport: transport };
  }

  // A number as a controller accepts it: optional sign, digits, optional decimals.
  function isNumberText(text) { return /^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(String(text).trim()); }

  window.TavolinSettingsPages = {
    $: $, status: status, confirmOnce: confirmOnce, busy: busy, liveTransport: liveTransport,
    openChannel: openChannel, isNumberText: isNumberText
  };
})();
