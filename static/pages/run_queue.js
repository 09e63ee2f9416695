// Run page, job queue: the generated sheets added as a job, jobs assigned to machines and
// started (the start makes the job the open project's program on its machine and reopens
// this page), each job's status, and the machines' power and feed overrides.
(function () {
  'use strict';
  var T = window.Tavolin, R = window.TavolinRun, el = T.el;
  var machines = [], jobs = [];

  function $(id) { return document.getElementById(id); }
  function qStatus(state, text) { T.setStatus($('queue-status'), state, text); }
  function machineName(id) {
    var m = machines.filter(function (x) { return String(x.id) === String(id); })[0];
    return m ? String(m.name || m.id) : (id ? String(id) : '');
  }
  function jobPath(id, tail) { return '/api/queue/jobs/' + encodeURIComponent(String(id)) + (tail || ''); }

  // ---- jobs ----
  function renderSuitable() {
    var box = T.clear($('queue-suitable'));
    if (!machines.length) return;
    box.appendChild(el('span', null, 'Suitable machines (none ticked: any):'));
    machines.forEach(function (m) {
      box.appendChild(el('label', null, [el('input', { type: 'checkbox', class: 'queue-suitable', value: String(m.id) }), ' ' + String(m.name || m.id)]));
    });
  }

  // The rows as they stand, and the machine each row's list shows (the operator's pick stays
  // when the rows are drawn again).
  function shownPicks() {
    var picks = {};
    Array.prototype.forEach.call($('queue-jobs').querySelectorAll('tbody tr[data-job-id]'), function (tr) {
      var pick = tr.querySelector('select.queue-machine');
      if (pick) picks[tr.getAttribute('data-job-id')] = pick.value;
    });
    return picks;
  }

  function stateText(j) { return String(j.status || '') + (j.error ? ': ' + String(j.error) : ''); }

  function renderJobs() {
    var picks = shownPicks();
    var body = T.clear($('queue-jobs').tBodies[0]);
    jobs.forEach(function (j) {
      var id = String(j.id);
      var pick = el('select', { class: 'queue-machine' });
      var suitable = Array.isArray(j.suitable_machine_ids) && j.suitable_machine_ids.length ? j.suitable_machine_ids.map(String) : null;
      machines.forEach(function (m) {
        if (suitable && suitable.indexOf(String(m.id)) < 0) return;
        pick.appendChild(el('option', { value: String(m.id) }, String(m.name || m.id)));
      });
      if (j.assigned_machine_id) pick.value = String(j.assigned_machine_id);
      if (Object.prototype.hasOwnProperty.call(picks, String(j.id)) && pick.querySelector('option[value="' + CSS.escape(picks[String(j.id)]) + '"]'))
        pick.value = picks[String(j.id)];
      var assign = el('button', { type: 'button', class: 'queue-assign', disabled: !pick.options.length }, 'Assign');
      var start = el('button', { type: 'button', class: 'queue-start primary', disabled: !j.assigned_machine_id }, 'Start');
      var check = el('button', { type: 'button', class: 'queue-refresh' }, 'Status');
      var del = el('button', { type: 'button', class: 'queue-delete danger' }, 'Delete');
      assign.addEventListener('click', function () { assignJob(id, pick.value); });
      start.addEventListener('click', function () { startJob(id, String(j.name || id)); });
      check.addEventListener('click', function () { refreshJob(id); });
      del.addEventListener('click', function () { deleteJob(id, String(j.name || id)); });
      var state = String(j.status || '');
      body.appendChild(el('tr', { 'data-job-id': id }, [
        el('td', { class: 'name' }, [String(j.name || id), j.note ? el('div', { class: 'empty note' }, String(j.note)) : null]),
        el('td', null, String(j.priority === undefined ? '' : j.priority)),
        el('td', null, String(Number(j.sheet_count) || 0)),
        el('td', { class: 'job-state', 'data-status': state }, stateText(j)),
        el('td', { class: 'machine' }, machineName(j.assigned_machine_id)),
        el('td', null, [pick, ' ', assign, ' ', start, ' ', check, ' ', del])]));
    });
    if (!jobs.length) body.appendChild(el('tr', null, el('td', { colspan: '6', class: 'empty' }, 'The queue is empty.')));
  }

  function listed(r) {
    return (Array.isArray(r.jobs) ? r.jobs : []).filter(function (j) { return j && typeof j === 'object' && j.id !== undefined; });
  }

  function loadJobs() {
    return T.api('GET', '/api/queue/jobs').then(function (r) {
      jobs = listed(r);
      renderJobs();
    }).catch(function (e) { qStatus('failed', e.message); });
  }

  // The server changes a job's status as its machine runs it: the table follows every
  // POLL_MS. Only the states change in place while the jobs are the same; other changes
  // draw the rows again.
  var POLL_MS = 1000, polling = false;
  function sameJobs(a, b) {
    if (a.length !== b.length) return false;
    function rest(j) { var c = Object.assign({}, j); delete c.status; delete c.error; delete c.started_at; delete c.finished_at; return JSON.stringify(c); }
    for (var i = 0; i < a.length; i++) if (rest(a[i]) !== rest(b[i])) return false;
    return true;
  }
  function pollJobs() {
    if (polling || document.hidden) return;
    polling = true;
    T.api('GET', '/api/queue/jobs').then(function (r) {
      var fresh = listed(r);
      if (!sameJobs(jobs, fresh)) { jobs = fresh; renderJobs(); return; }
      jobs = fresh;
      jobs.forEach(function (j) {
        var cell = $('queue-jobs').querySelector('tbody tr[data-job-id="' + CSS.escape(String(j.id)) + '"] td.job-state');
        if (!cell) return;
        var state = String(j.status || '');
        if (cell.getAttribute('data-status') !== state) cell.setAttribute('data-status', state);
        if (cell.textContent !== stateText(j)) cell.textContent = stateText(j);
      });
    }).catch(function () {}).then(function () { polling = false; });
  }

  function addJob() {
    var ids = Array.prototype.map.call(document.querySelectorAll('#queue-suitable input:checked'), function (i) { return i.value; });
    var body = { name: $('queue-name').value.trim(), note: $('queue-note').value.trim(),
                 priority: Number($('queue-priority').value) || 3, suitable_machine_ids: ids };
    $('queue-add').disabled = true;
    qStatus('running', 'Adding the generated sheets to the queue…');
    T.api('POST', '/api/queue/jobs', body).then(function (r) {
      qStatus('done', 'Queued ' + String((r.job && r.job.name) || 'the job') + ' (' + Number((r.job && r.job.sheet_count) || 0) + ' sheets)');
      $('queue-name').value = '';
      $('queue-note').value = '';
      return loadJobs();
    }).catch(function (e) { qStatus('failed', e.message); })
      .then(function () { $('queue-add').disabled = false; });
  }

  function assignJob(id, machineId) {
    qStatus('running', 'Assigning…');
    T.api('POST', jobPath(id, '/assign'), { machine_id: machineId }).then(function () {
      qStatus('done', 'Assigned to ' + machineName(machineId));
      return loadJobs();
    }).catch(function (e) { qStatus('failed', e.message); });
  }

  function refreshJob(id) {
    T.api('GET', jobPath(id, '/status')).then(function (r) {
      if (r.job) jobs = jobs.map(function (j) { return String(j.id) === id ? r.job : j; });
      renderJobs();
      qStatus('done', String((r.job && r.job.name) || id) + ': ' + String((r.job && r.job.status) || ''));
    }).catch(function (e) { qStatus('failed', e.message); });
  }

  function startJob(id, name) {
    R.ask('Start ' + name + '? Its sheets replace the program list here and its machine becomes the active machine.', 'Start')
      .then(function (yes) {
        if (!yes) return;
        qStatus('running', 'Starting ' + name + '…');
        T.api('POST', jobPath(id, '/start'), {}).then(function (r) {
          var to = typeof r.redirect === 'string' && /^\/(?!\/)/.test(r.redirect) ? r.redirect : '/execute';
          window.location.assign(to);
        }).catch(function (e) { qStatus('failed', e.message); });
      });
  }

  function deleteJob(id, name) {
    R.ask('Delete the queued job ' + name + ' and its sheets?', 'Delete').then(function (yes) {
      if (!yes) return;
      T.api('DELETE', jobPath(id)).then(function () {
        qStatus('done', 'Deleted ' + name);
        return loadJobs();
      }).catch(function (e) { qStatus('failed', e.message); });
    });
  }

  // ---- per-machine overrides ----
  function renderOverrides() {
    var body = T.clear($('queue-overrides').tBodies[0]);
    machines.forEach(function (m) {
      var pct = el('input', { type: 'number', class: 'ov-pct', min: '1', max: '300', step: '1', value: String(m.override_pct === undefined ? 100 : m.override_pct) });
      var mode = el('select', { class: 'ov-mode' }, [el('option', { value: 'power' }, 'power (S)'), el('option', { value: 'feed' }, 'feed (F)'), el('option', { value: 'both' }, 'both')]);
      mode.value = ['power', 'feed', 'both'].indexOf(String(m.override_mode)) >= 0 ? String(m.override_mode) : 'power';
      var max = el('input', { type: 'number', class: 'ov-max', min: '1', step: '1', value: String(m.max_power_s === undefined ? 1000 : m.max_power_s) });
      var save = el('button', { type: 'button', class: 'ov-save' }, 'Save');
      save.addEventListener('click', function () { saveOverride(String(m.id), pct.value, mode.value, max.value); });
      body.appendChild(el('tr', { 'data-machine-id': String(m.id) }, [el('td', { class: 'name' }, String(m.name || m.id)),
        el('td', null, pct), el('td', null, mode), el('td', null, max), el('td', null, save)]));
    });
  }

  function saveOverride(id, pct, mode, max) {
    var s = $('queue-overrides-status');
    var p = Number(pct), mx = Number(max);
    if (!(p >= 1 && p <= 300)) { T.setStatus(s, 'failed', 'The override is a percentage from 1 to 300.'); return; }
    if (!(mx >= 1)) { T.setStatus(s, 'failed', 'The largest S value is a number of at least 1.'); return; }
    T.setStatus(s, 'running', 'Saving…');
    // the machines section is written whole: start from what is stored now
    T.api('GET', '/api/settings/machines').then(function (cur) {
      var list = Array.isArray(cur.machines) ? cur.machines : [];
      var m = list.filter(function (x) { return x && String(x.id) === id; })[0];
      if (!m) throw new Error('Machine not found');
      m.override_pct = p;
      m.override_mode = mode;
      m.max_power_s = mx;
      return T.api('POST', '/api/settings/machines', { machines: list, active_machine_id: cur.active_machine_id });
    }).then(function () {
      T.setStatus(s, 'done', 'Saved the override of ' + machineName(id));
      return loadMachines();
    }).catch(function (e) { T.setStatus(s, 'failed', e.message); });
  }

  function loadMachines() {
    return T.api('GET', '/api/settings/machines').then(function (r) {
      machines = (Array.isArray(r.machines) ? r.machines : []).filter(function (m) { return m && typeof m === 'object' && m.id !== undefined && String(m.id) !== ''; });
      renderOverrides();
    }).catch(function () { machines = []; });
  }

  function init() {
    T.api('GET', '/api/settings/general').then(function (g) {
      g = g && typeof g === 'object' ? (g.general_settings || g) : {};
      if (g.job_queue_enabled !== true) return;
      $('queue-panel').hidden = false;
      $('queue-add').addEventListener('click', addJob);
      loadMachines().then(function () { renderSuitable(); return loadJobs(); }).then(function () {
        setInterval(pollJobs, POLL_MS);
        if (R.on) R.on('event', function (line) { if (line === '[JOB:done]' || line === '[JOB:cancelled]') pollJobs(); });
      });
    }).catch(function () {});
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
