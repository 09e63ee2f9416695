// The project menu of the workflow pages: new, save, save as, open (recent or by path),
// export as a download and import of an uploaded project file, over /api/project. Also the
// start-up choice (a new project on the first page of a browser session, or the open one)
// and the one-shot request to clear the browser's own storage after the project changed.
(function () {
  'use strict';
  var T = window.Tavolin;
  var menu = document.getElementById('project-menu');
  if (!T || !menu) return;
  var el = T.el;
  var panel = document.getElementById('project-panel');
  var statusNode = document.getElementById('project-status');
  var PURGE_KEY = 'tavolin_force_client_storage_clear';
  var SESSION_KEY = 'tavolin_session_started';
  var meta = {};
  var DEFAULT_NAME = 'New Project';   // what a new project is called, also before it has a project.json

  function $(id) { return document.getElementById(id); }
  function status(state, text) { T.setStatus(statusNode, state, text); }

  function showName() {
    $('project-name').textContent = meta && meta.name ? String(meta.name) : DEFAULT_NAME;
  }

  function loadMeta() {
    return T.api('GET', '/api/project/').then(function (m) { meta = m && typeof m === 'object' ? m : {}; showName(); })
      .catch(function (e) { status('failed', e.message); });
  }

  function closePanel() { T.clear(panel); panel.hidden = true; }

  // After the open project was replaced, the pages must show it from the start; the message,
  // with what the change stopped on this page (`notes`, taken when it was asked for), goes with.
  function reopen(text, notes) {
    T.markDirty(false);
    var message = (notes || []).reduce(function (m, note) { return m + (/[.!?]$/.test(m) ? ' ' : '. ') + note; }, text);
    status('done', message);
    T.messageForNextPage('done', message);
    window.location.assign('/');
  }

  // Destructive actions ask once, and only when there is unsaved work to lose.
  function askIfDirty(text, okLabel) {
    if (!T.isDirty()) return Promise.resolve(true);
    return T.confirmIn(panel, text, okLabel);
  }

  function newProject() {
    askIfDirty('Start a new project? Changes since the last save are lost.', 'Start new project').then(function (ok) {
      if (!ok) return;
      var notes = T.projectChangeNotes();
      T.busy($('project-new'), statusNode, 'Starting a new project…', T.api('POST', '/api/project/new', {}))
        .then(function () { reopen('New project started.', notes); }).catch(function () {});
    });
  }

  function save(path, name) {
    return T.busy($('project-save'), statusNode, 'Saving…', T.api('POST', '/api/project/save', { path: path, name: name }))
      .then(function () {
        T.markDirty(false);
        closePanel();
        return loadMeta().then(function () { status('done', 'Saved to ' + path); });
      }).catch(function () {});
  }

  function saveAs() {
    T.clear(panel);
    var name = el('input', { id: 'project-save-name', type: 'text', value: meta.name || DEFAULT_NAME, size: 24 });
    var path = el('input', { id: 'project-save-path', type: 'text', size: 48, placeholder: '/home/me/projects/shelf.tvl',
                             value: meta.saved_path || '' });
    var ok = el('button', { id: 'project-save-confirm', type: 'button', class: 'primary' }, 'Save');
    var cancel = el('button', { type: 'button' }, 'Cancel');
    function go() {
      var p = path.value.trim();
      if (!p) { status('failed', 'Enter the path of the project file.'); path.focus(); return; }
      if (!/\.tvl$/i.test(p)) p += '.tvl';
      save(p, name.value.trim() || DEFAULT_NAME);
    }
    ok.addEventListener('click', go);
    path.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') go(); });
    cancel.addEventListener('click', closePanel);
    T.append(panel, el('div', { class: 'form-grid' }, [
      el('label', null, ['Name ', name]), el('label', null, ['File ', path]), ok, cancel]));
    panel.hidden = false;
    path.focus();
  }

  function saveCurrent() {
    if (meta.saved_path) save(String(meta.saved_path), meta.name || DEFAULT_NAME);
    else saveAs();
  }

  function load(path) {
    askIfDirty('Open ' + path + '? Changes to the open project since the last save are lost.', 'Open project').then(function (ok) {
      if (!ok) return;
      var notes = T.projectChangeNotes();
      T.busy($('project-open'), statusNode, 'Opening…', T.api('POST', '/api/project/load', { path: path }))
        .then(function () { reopen('Opened ' + path, notes); }).catch(function () {});
    });
  }

  function openPanel() {
    T.clear(panel);
    panel.hidden = false;
    var list = el('ul', { id: 'project-recent', class: 'recent' }, el('li', { class: 'empty' }, 'Loading recent projects…'));
    var path = el('input', { id: 'project-open-path', type: 'text', size: 48, placeholder: 'Path of a .tvl file' });
    var byPath = el('button', { id: 'project-open-path-go', type: 'button' }, 'Open');
    var cancel = el('button', { type: 'button' }, 'Close');
    byPath.addEventListener('click', function () {
      var p = path.value.trim();
      if (!p) { status('failed', 'Enter the path of a project file.'); return; }
      load(p);
    });
    cancel.addEventListener('click', closePanel);
    T.append(panel, [el('h3', null, 'Recent projects'), list,
      el('div', { class: 'form-grid' }, [el('label', null, ['Other file ', path]), byPath, cancel])]);
    T.api('GET', '/api/project/recent').then(function (r) {
      T.clear(list);
      var recent = Array.isArray(r.recent) ? r.recent : [];
      if (!recent.length) { list.appendChild(el('li', { class: 'empty' }, 'No recent projects.')); return; }
      recent.forEach(function (entry) {
        var b = el('button', { type: 'button', class: 'recent-open', 'data-path': entry.path, disabled: !entry.exists },
                   String(entry.name || 'Untitled'));
        b.addEventListener('click', function () { load(String(entry.path)); });
        list.appendChild(el('li', null, [b, ' ', el('span', { class: 'path' }, String(entry.path)),
          entry.exists ? '' : el('span', { class: 'missing' }, ' (file not found)')]));
      });
    }).catch(function (e) { T.clear(list); list.appendChild(el('li', { class: 'errors' }, e.message)); });
  }

  function downloadName(res) {
    var cd = res.headers.get('Content-Disposition') || '';
    var m = /filename="([^"]*)"/.exec(cd);
    return T.safeFileName(m ? m[1] : 'project.tvl', '.tvl');
  }

  function exportProject() {
    var button = $('project-export');
    button.disabled = true;
    status('running', 'Packing the project…');
    T.api('POST', '/api/project/export', { name: meta.name || DEFAULT_NAME }, { raw: true })
      .then(function (res) {
        var name = downloadName(res);
        return res.blob().then(function (blob) {
          var a = el('a', { href: URL.createObjectURL(blob), download: name });
          document.body.appendChild(a);
          a.click();
          setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
          status('done', 'Exported ' + name);
        });
      })
      .catch(function (e) { status('failed', e.message); })
      .then(function () { button.disabled = false; });
  }

  function importProject(file) {
    if (!file) return;
    askIfDirty('Import ' + file.name + '? Changes to the open project since the last save are lost.', 'Import project').then(function (ok) {
      if (!ok) return;
      var form = new FormData();
      form.append('files', file, file.name);
      var notes = T.projectChangeNotes();
      T.busy(null, statusNode, 'Importing ' + file.name + '…', T.api('POST', '/api/project/import', form))
        .then(function () { reopen('Imported ' + file.name, notes); }).catch(function () {});
    });
  }

  // Browser storage of the pages belongs to the open project: a new, opened or imported
  // project leaves a request to clear it once.
  function clearClientStorage() {
    [window.localStorage, window.sessionStorage].forEach(function (store) {
      try {
        Object.keys(store).forEach(function (k) { if (/^tavolin/.test(k) && k !== SESSION_KEY) store.removeItem(k); });
      } catch (e) { /* storage off */ }
    });
  }

  function checkPurge() {
    return T.api('GET', '/api/project/session-state').then(function (state) {
      if (state && state[PURGE_KEY] !== undefined) {
        clearClientStorage();
        return T.api('POST', '/api/project/session-state', { key: PURGE_KEY, value: null });
      }
    }).catch(function () { /* the page works without it */ });
  }

  // "new": the first page of a browser session starts a new project; "continue" keeps it.
  function startup() {
    var first = false;
    try { first = !sessionStorage.getItem(SESSION_KEY); sessionStorage.setItem(SESSION_KEY, '1'); } catch (e) { first = false; }
    if (!first || menu.getAttribute('data-startup') !== 'new') return Promise.resolve(false);
    status('running', 'Starting a new project…');
    return T.api('POST', '/api/project/new', {}).then(function () {
      T.markDirty(false);
      clearClientStorage();
      window.location.reload();
      return true;
    }).catch(function (e) { status('failed', e.message); return false; });
  }

  function init() {
    $('project-new').addEventListener('click', newProject);
    $('project-save').addEventListener('click', saveCurrent);
    $('project-save-as').addEventListener('click', saveAs);
    $('project-open').addEventListener('click', openPanel);
    $('project-export').addEventListener('click', exportProject);
    var file = $('project-import-file');
    file.addEventListener('change', function () { var f = file.files[0]; file.value = ''; importProject(f); });
    // taken before the purge below, which clears the tab's storage after a change of project
    var carried = T.takeMessage();
    if (carried) status(carried.state, carried.text);
    startup().then(function (restarted) {
      if (restarted) return;
      checkPurge();
      loadMeta();
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
