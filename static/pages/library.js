// The parts library on the import page: the configured sources, the folder tree of one
// source with each file's quantity (from its name, editable), and adding the chosen files.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var root, statusNode, sourceSelect, treeBox, loaded = false;

  function status(state, text) { T.setStatus(statusNode, state, text); }

  function loadSources() {
    loaded = true;
    status('running', 'Reading the library settings…');
    return T.api('GET', '/api/library/sources').then(function (r) {
      var sources = Array.isArray(r.sources) ? r.sources : [];
      T.clear(sourceSelect);
      if (!sources.length) {
        T.clear(treeBox);
        treeBox.appendChild(el('p', { class: 'empty' }, ['No library folder is set up yet. ',
          el('a', { href: '/settings/library' }, 'Add one in the library settings'), '.']));
        status('idle', '');
        return;
      }
      sources.forEach(function (s) {
        sourceSelect.appendChild(el('option', { value: s.name }, String(s.name) + (s.exists ? '' : ' (folder missing)')));
      });
      if (r.active_source) sourceSelect.value = r.active_source;
      return browse();
    }).catch(function (e) { status('failed', e.message); });
  }

  function browse() {
    var name = sourceSelect.value;
    status('running', 'Reading the library…');
    return T.api('GET', '/api/library/browse?source=' + encodeURIComponent(name)).then(function (r) {
      renderTree(r.scan || {});
      var scan = r.scan || {};
      var warn = Array.isArray(scan.warnings) ? scan.warnings.join(' ') : '';
      status(warn ? 'failed' : 'done', warn || (scan.file_count || 0) + ' part file(s).');
    }).catch(function (e) { T.clear(treeBox); status('failed', e.message); });
  }

  function fileRow(f) {
    var pick = el('input', { type: 'checkbox', class: 'library-pick', 'data-path': f.path });
    var qty = el('input', { type: 'number', class: 'library-qty', min: '1', step: '1', value: f.default_qty || 1, 'aria-label': 'Quantity' });
    var vars = Array.isArray(f.vars) && f.vars.length
      ? el('span', { class: 'hint' }, ' variables: ' + f.vars.map(function (v) { return String(v.label || v.key); }).join(', ')) : '';
    return el('li', { class: 'library-file', 'data-path': f.path }, [el('label', null, [pick, String(f.name)]), ' × ', qty, vars]);
  }

  // The tree is walked with a stack: a deep library cannot exhaust the call stack.
  function renderTree(scan) {
    T.clear(treeBox);
    var top = el('ul', { class: 'library-tree', id: 'library-tree' });
    var stack = [{ nodes: Array.isArray(scan.tree) ? scan.tree : [], into: top }];
    while (stack.length) {
      var job = stack.pop();
      job.nodes.forEach(function (n) {
        if (!n || typeof n !== 'object') return;
        if (n.type === 'folder') {
          var sub = el('ul');
          job.into.appendChild(el('li', { class: 'library-folder' }, el('details', { open: true }, [el('summary', null, String(n.name)), sub])));
          stack.push({ nodes: Array.isArray(n.children) ? n.children : [], into: sub });
        } else if (n.type === 'file') {
          job.into.appendChild(fileRow(n));
        }
      });
    }
    if (!top.firstChild) top.appendChild(el('li', { class: 'empty' }, 'No part files in this library.'));
    treeBox.appendChild(top);
    var boms = Array.isArray(scan.boms) ? scan.boms : [];
    if (boms.length) {
      treeBox.appendChild(el('p', { class: 'hint' }, 'Bills of materials in this library: ' +
        boms.map(function (b) { return String(b.path); }).join(', ')));
    }
    if (scan.truncated) treeBox.appendChild(el('p', { class: 'hint' }, 'Only the first ' + (scan.file_count || 0) + ' files are listed.'));
  }

  function addChosen(button) {
    var items = [];
    var bad = false;
    treeBox.querySelectorAll('li.library-file').forEach(function (li) {
      if (!li.querySelector('.library-pick').checked) return;
      var q = Number(li.querySelector('.library-qty').value);
      if (!Number.isInteger(q) || q < 1) bad = true;
      items.push({ path: li.getAttribute('data-path'), quantity: q });
    });
    if (bad) { status('failed', 'Every quantity must be a whole number of at least 1.'); return; }
    if (!items.length) { status('failed', 'Choose one or more files first.'); return; }
    T.busy(button, statusNode, 'Adding ' + items.length + ' part(s)…',
           T.api('POST', '/api/library/add-parts', { source: sourceSelect.value, items: items })).then(function (r) {
      var added = Array.isArray(r.added_parts) ? r.added_parts : [];
      var errors = Array.isArray(r.errors) ? r.errors : [];
      window.TavolinFiles.addParts(added);
      treeBox.querySelectorAll('.library-pick').forEach(function (c) { c.checked = false; });
      var text = 'Added ' + added.length + ' part(s).';
      if (errors.length) text += ' Not added: ' + errors.map(function (e) { return String(e.path) + ': ' + String(e.error); }).join('; ');
      status(errors.length ? 'failed' : 'done', text);
    }).catch(function () {});
  }

  function init() {
    root = document.getElementById('library-tool');
    if (!root) return;
    statusNode = el('p', { id: 'library-status', class: 'status', 'data-state': 'idle', role: 'status' });
    sourceSelect = el('select', { id: 'library-source' });
    sourceSelect.addEventListener('change', browse);
    var refresh = el('button', { type: 'button', id: 'library-refresh' }, 'Refresh');
    refresh.addEventListener('click', loadSources);
    var add = el('button', { type: 'button', id: 'library-add', class: 'primary' }, 'Add chosen parts');
    add.addEventListener('click', function () { addChosen(add); });
    treeBox = el('div', { id: 'library-browser' });
    T.append(root, [el('div', { class: 'form-grid' }, [el('label', null, ['Library ', sourceSelect]), refresh, add]), treeBox, statusNode]);
    document.getElementById('library-panel').addEventListener('toggle', function () { if (this.open && !loaded) loadSources(); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
