// Run page, fleet: every configured machine with its state, progress and current job, and the
// switch of the active machine, which the rest of the page then uses.
(function () {
  'use strict';
  var T = window.Tavolin, R = window.TavolinRun, el = T.el;
  var data = T.pageData();
  var busy = false, switching = false;

  function $(id) { return document.getElementById(id); }

  function connectionText(c) {
    if (!c || typeof c !== 'object') return '';
    if (String(c.type || '').toLowerCase() === 'network')
      return 'network ' + String(c.protocol || 'grblhal') + ' at ' + String(c.ip || '?');
    return 'serial ' + String(c.port || '?') + (c.baud ? ' @ ' + Number(c.baud) : '');
  }

  function render(status) {
    var body = T.clear($('fleet-machines').tBodies[0]);
    var machines = (Array.isArray(status.machines) ? status.machines : []).filter(function (m) { return m && typeof m === 'object'; });
    machines.forEach(function (m) {
      var id = String(m.id || '');
      var pct = Math.max(0, Math.min(100, Number(m.progress_pct) || 0));
      var use = el('button', { type: 'button', class: 'fleet-activate', disabled: !!m.is_active || !id || switching }, m.is_active ? 'Active' : 'Make active');
      use.addEventListener('click', function () { activate(id, String(m.name || id)); });
      body.appendChild(el('tr', { 'data-machine-id': id, class: m.is_active ? 'active' : null }, [
        el('td', { class: 'name' }, String(m.name || id)),
        el('td', { class: 'state' }, String(m.state || '')),
        el('td', null, [el('progress', { max: '100', value: String(pct) }), ' ' + pct.toFixed(0) + ' %']),
        el('td', { class: 'job' }, m.current_job ? String(m.current_job) : ''),
        el('td', null, connectionText(m.connection)),
        el('td', null, use)]));
    });
    if (!machines.length) body.appendChild(el('tr', null, el('td', { colspan: '6', class: 'empty' }, 'No machines: add them under Settings, Machines.')));
  }

  function refresh() {
    if (busy) return Promise.resolve();
    busy = true;
    return T.api('GET', '/api/fleet/status').then(function (s) {
      render(s);
      if (!switching && !s.enabled) T.setStatus($('fleet-status'), 'idle', 'Fleet mode is off.');
    }).catch(function (e) {
      T.setStatus($('fleet-status'), 'failed', e.message);
    }).then(function () { busy = false; });
  }

  function activate(id, name) {
    switching = true;
    T.setStatus($('fleet-status'), 'running', 'Switching to ' + name + '…');
    T.api('POST', '/api/fleet/active-machine', { machine_id: id }).then(function () {
      return T.api('GET', '/api/connection/context').catch(function () { return null; });
    }).then(function (ctx) {
      if (ctx && R.useConnection) R.useConnection(ctx);
      switching = false;
      T.setStatus($('fleet-status'), 'done', 'Active machine: ' + name);
      busy = false;
      return refresh();
    }).catch(function (e) {
      switching = false;
      T.setStatus($('fleet-status'), 'failed', e.message);
    });
  }

  function init() {
    if (!data.fleet_enabled) return;
    $('fleet-panel').hidden = false;
    refresh();
    setInterval(function () { if (!document.hidden) refresh(); }, 2000);
    R.on('event', function (line) { if (line === '[JOB:done]' || line === '[JOB:cancelled]') refresh(); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
