// The nest page with the real nesting engine in headless chromium: what it saves is what it
// shows. A part of several separate outlines on a marked sheet stays inside that sheet, in
// the saved sheets and in their G-code; curves are cut as drawn, not as chords.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

// A plate with a hole, a disc, a triangle and a tab, up to 50 mm from the plate.
const MULTI = '<svg xmlns="http://www.w3.org/2000/svg" width="135mm" height="100mm" viewBox="0 0 135 100">' +
  '<path d="M55 30 H125 V90 H55 Z M75 45 H100 V70 H75 Z"/><circle cx="20" cy="20" r="15"/>' +
  '<path d="M5 95 L35 95 L20 70 Z"/><rect x="128" y="5" width="5" height="15"/></svg>';
const SHEET = '<svg xmlns="http://www.w3.org/2000/svg" width="400mm" height="300mm" viewBox="0 0 400 300">' +
  '<rect x="0" y="0" width="400" height="300"/></svg>';
// A plate with an engraved label beside it, 5 mm to its left; a tag with its engraving inside.
const LABELLED = '<svg xmlns="http://www.w3.org/2000/svg" width="60mm" height="40mm" viewBox="0 0 60 40">' +
  '<rect x="20" y="0" width="40" height="40" fill="none" stroke="#000"/>' +
  '<g class="engrave"><path d="M 0 20 L 15 20" fill="none" stroke="#f00"/></g></svg>';
const TAGGED = '<svg xmlns="http://www.w3.org/2000/svg" width="30mm" height="20mm" viewBox="0 0 30 20">' +
  '<rect x="0" y="0" width="30" height="20" fill="none" stroke="#000"/>' +
  '<g class="engrave"><path d="M 5 5 L 25 15 M 5 15 L 25 5" fill="none" stroke="#f00"/></g></svg>';
// A plate with a hole and, beside it, marks named engrave by their group's id alone: a
// three-point stroke and a two-point one.
const MARKED = '<svg xmlns="http://www.w3.org/2000/svg" width="70mm" height="50mm" viewBox="0 0 70 50">' +
  '<path d="M 25 5 L 65 5 L 65 45 L 25 45 Z M 40 20 L 50 20 L 50 30 L 40 30 Z" fill="none" stroke="#000"/>' +
  '<g id="engrave-mark"><path d="M 2 40 L 8 10 L 14 40" fill="none" stroke="#f00"/>' +
  '<path d="M 4 28 L 12 28" fill="none" stroke="#f00"/></g></svg>';
// Discs drawn with two arcs each: the nesting input holds them as chords.
const disc = (r) => '<svg xmlns="http://www.w3.org/2000/svg" width="' + 2 * r + 'mm" height="' + 2 * r + 'mm" viewBox="0 0 ' +
  2 * r + ' ' + 2 * r + '"><path d="M0 ' + r + ' A' + r + ' ' + r + ' 0 0 1 ' + 2 * r + ' ' + r + ' A' + r + ' ' + r + ' 0 0 1 0 ' +
  r + ' Z"/></svg>';
// A plate with a hole drawn as one arc (centre (50.00005, 30), radius 10) and a tab beside it.
const HOLED = '<svg xmlns="http://www.w3.org/2000/svg" width="130mm" height="60mm" viewBox="0 0 130 60">' +
  '<path d="M 0 0 H 100 V 60 H 0 Z"/><path d="M 50 20 A 10 10 0 1 0 50.0001 20 Z"/><path d="M 110 0 H 130 V 20 H 110 Z"/></svg>';

// Points along every path of each placed copy of a saved sheet, in sheet millimetres, with the
// copy's part id and where the file's point (cx, cy) lands: the sheet drawn 1:1 in the page.
function sampleSheet({ svg, step, centre }) {
  const box = document.createElement('div');
  box.innerHTML = svg;
  document.body.appendChild(box);
  const root = box.querySelector('svg');
  const vb = root.getAttribute('viewBox').split(/\s+/).map(Number);
  root.setAttribute('width', String(vb[2]));
  root.setAttribute('height', String(vb[3]));
  const copies = [...root.querySelectorAll('g.part-group')].map((g) => {
    const pts = [];
    let at = null;
    for (const p of g.querySelectorAll('path')) {
      const m = p.getCTM(), len = p.getTotalLength();
      const put = (q) => { const r = new DOMPoint(q.x, q.y).matrixTransform(m); pts.push([r.x, r.y]); };
      for (let s = 0; s <= len; s += step) put(p.getPointAtLength(s));
      put(p.getPointAtLength(len));
      if (centre && !at) at = new DOMPoint(centre[0], centre[1]).matrixTransform(m);
    }
    return { part: g.getAttribute('data-part-id'), pts, centre: at && [at.x, at.y] };
  });
  box.remove();
  return copies;
}

// The G-code's positions (X and Y words of moves, carried over between lines).
function moves(gcode) {
  const out = [];
  let x = null, y = null;
  for (const line of gcode.split('\n')) {
    const l = line.replace(/;.*$/, '').replace(/\(.*?\)/g, '').toUpperCase();
    if (!/^\s*G0?[0123]\b/.test(l)) continue;
    const mx = /X(-?[\d.]+)/.exec(l), my = /Y(-?[\d.]+)/.exec(l);
    if (mx) x = Number(mx[1]);
    if (my) y = Number(my[1]);
    if (x !== null && y !== null && (mx || my)) out.push([x, y]);
  }
  return out;
}

async function upload(page, server, files) {
  await page.goto(server.url('/'));
  await page.setInputFiles('#file-input', files);
  await page.waitForFunction((n) => document.querySelectorAll('#part-files tr[data-part-id]').length === n, files.length);
}

async function setQuantity(page, name, qty) {
  const row = page.locator('#part-files tr[data-part-id]', { hasText: name });
  await row.locator('input[name=quantity]').fill(String(qty));
  await row.locator('input[name=quantity]').dispatchEvent('change');
}

// Nest from the import page and save the first layout that places every copy.
async function nestAndSave(page, server, settings) {
  for (const [id, v] of Object.entries(settings)) await page.fill('#' + id, String(v));
  await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
  await page.waitForSelector('#nest-save:not([disabled])', { timeout: 120000 }).catch(async (e) => {
    throw new Error(e.message + '\nstatus: ' + await page.textContent('#nest-status') + '\nsummary: ' + await page.textContent('#nest-summary'));
  });
  const summary = await page.textContent('#nest-summary');
  await Promise.all([page.waitForURL(/\/generate$/), page.click('#nest-save')]);
  const sheets = (await H.api(server, 'GET', '/api/nesting-sheets')).body.sheets;
  return { summary, sheets };
}

// The largest distance from the circle of the saved copy's points near it, and of the cut's
// positions near it and the middle of every move between two of them (the machine's y runs
// up from the lower edge of a sheet `H` high).
function offCircle(copy, r, gcode, H) {
  const [cx, cy] = copy.centre;
  const off = ([x, y]) => Math.abs(Math.hypot(x - cx, y - cy) - r);
  const saved = Math.max(...copy.pts.filter((p) => off(p) < 2).map(off));
  const on = moves(gcode).map(([x, y]) => [x, H - y]).filter((p) => off(p) < 2);
  assert.ok(on.length > 20, 'r' + r + ': the cut has its circle');
  let cut = 0;
  for (let i = 0; i < on.length; i++) {
    const [x, y] = on[i];
    cut = Math.max(cut, off(on[i]));
    const n = on[i + 1];
    if (n && Math.hypot(n[0] - x, n[1] - y) < r) cut = Math.max(cut, off([(x + n[0]) / 2, (y + n[1]) / 2]));
  }
  return { saved, cut };
}

// The least distance between the lines of two copies on the first saved sheet.
async function nearestCopies(page, sheets) {
  const copies = await page.evaluate(sampleSheet, { svg: sheets[0].toolpath_svg, step: 0.5 });
  let nearest = Infinity;
  for (let i = 0; i < copies.length; i++)
    for (let j = i + 1; j < copies.length; j++)
      for (const [x, y] of copies[i].pts) for (const [u, v] of copies[j].pts) nearest = Math.min(nearest, Math.hypot(x - u, y - v));
  return nearest;
}

async function gcodeOf(server, sheets) {
  const r = await H.api(server, 'POST', '/api/gcode', { sheets: sheets.map((s) => s.toolpath_svg), sheet_meta: sheets.map((s) => ({ name: s.name })) });
  assert.strictEqual(r.status, 200, JSON.stringify(r.body).slice(0, 300));
  return r.body.sheets.map((s) => s.gcode);
}

// Every copy of the one saved sheet, and every move of its G-code, lies inside the W x H sheet.
async function assertInside(server, page, sheets, count, W, H) {
  assert.strictEqual(sheets.length, 1);
  assert.match(sheets[0].toolpath_svg, new RegExp('viewBox="0 0 ' + W + ' ' + H + '"'));
  const copies = await page.evaluate(sampleSheet, { svg: sheets[0].toolpath_svg, step: 1 });
  assert.strictEqual(copies.length, count);
  const off = ([x, y]) => x < -0.01 || y < -0.01 || x > W + 0.01 || y > H + 0.01;
  for (const c of copies) assert.deepStrictEqual(c.pts.filter(off).slice(0, 3), [], 'a copy leaves the sheet');
  const [gcode] = await gcodeOf(server, sheets);
  const pts = moves(gcode);
  assert.ok(pts.length > 100);
  const outside = pts.filter(off);
  assert.strictEqual(outside.length, 0, outside.length + ' moves outside the sheet, e.g. ' + JSON.stringify(outside.slice(0, 3)));
}

test('nest page with the real engine', { skip: chromiumPath ? false : 'chromium not found', timeout: 280000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-nest-layout-'));
  const file = (name, text) => { fs.writeFileSync(path.join(dir, name), text); return path.join(dir, name); };
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const page = await b.newPage();

  await t.test('a part of several outlines on a marked sheet is saved and cut inside that sheet', async () => {
    await upload(page, server, [file('multi.svg', MULTI), file('stock.svg', SHEET)]);
    await setQuantity(page, 'multi.svg', 6);
    await page.locator('#part-files tr[data-part-id]', { hasText: 'stock.svg' }).locator('input[name="is_sheet"]').check();
    await page.selectOption('#nesting-mode', 'custom');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-spacing': 3, 'sheet-border': 0 });
    assert.match(summary, /^6 of 6 placed on 1 sheet\(s\)/);
    await assertInside(server, page, sheets, 6, 400, 300);
  });

  await t.test('so is a finger-jointed box', async () => {
    await page.goto(server.url('/'));
    await page.locator('#part-files tr[data-part-id]', { hasText: 'multi.svg' }).locator('input[name=quantity]').fill('1');
    await page.locator('#part-files tr[data-part-id]', { hasText: 'multi.svg' }).locator('input[name=quantity]').dispatchEvent('change');
    await page.click('#box-panel > summary');
    for (const [id, v] of [['box-x', 80], ['box-y', 50], ['box-h', 30], ['box-t', 3], ['box-name', 'Tray']]) await page.fill('#' + id, String(v));
    await page.click('#box-add');
    await page.waitForSelector('#box-status[data-state="done"]');
    await setQuantity(page, 'Tray', 2);
    await page.selectOption('#nesting-mode', 'custom');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-spacing': 3, 'sheet-border': 0 });
    assert.match(summary, /^3 of 3 placed on 1 sheet\(s\)/);
    await assertInside(server, page, sheets, 3, 400, 300);
  });

  await t.test('discs drawn with arcs are saved and cut within 0.05 mm of their circles', async () => {
    await H.api(server, 'POST', '/api/project/new', {});
    await upload(page, server, [file('big.svg', disc(150)), file('small.svg', disc(20))]);
    await page.selectOption('#nesting-mode', 'rectangular');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-width': 400, 'sheet-height': 400, 'sheet-spacing': 3, 'sheet-border': 0 });
    assert.match(summary, /^2 of 2 placed on 1 sheet\(s\)/);
    const parts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/parts.json'), 'utf8'));
    const radius = (id) => (parts.find((p) => String(p.id) === id).name === 'big.svg' ? 150 : 20);
    const gcode = (await gcodeOf(server, sheets))[0];
    for (const r of [150, 20]) {
      const copy = (await page.evaluate(sampleSheet, { svg: sheets[0].toolpath_svg, step: 0.25, centre: [r, r] }))
        .find((c) => radius(c.part) === r);
      const { saved, cut } = offCircle(copy, r, gcode, 400);
      assert.ok(saved <= 0.05, 'r' + r + ': the saved outline is ' + saved.toFixed(3) + ' mm off its circle');
      assert.ok(cut <= 0.05, 'r' + r + ': the cut is ' + cut.toFixed(3) + ' mm off its circle');
    }
  });

  await t.test('a hole drawn as one arc is cut on its circle after Split', async () => {
    await H.api(server, 'POST', '/api/project/new', {});
    await upload(page, server, [file('holed.svg', HOLED)]);
    await page.locator('#part-files tr[data-part-id]', { hasText: 'holed.svg' }).locator('button.part-split').click();
    await page.waitForFunction(() => /^Split into 2 parts/.test(document.getElementById('files-status').textContent));
    await page.selectOption('#nesting-mode', 'rectangular');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-width': 400, 'sheet-height': 400, 'sheet-spacing': 3, 'sheet-border': 0 });
    assert.match(summary, /^2 of 2 placed on 1 sheet\(s\)/);
    const parts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/parts.json'), 'utf8'));
    const plate = parts.find((p) => p.name === 'holed.svg - part 1');
    // the plate's file keeps the source's corner, so the hole's centre where it was drawn
    const copy = (await page.evaluate(sampleSheet, { svg: sheets[0].toolpath_svg, step: 0.25, centre: [50.00005, 30] }))
      .find((c) => c.part === String(plate.id));
    const { saved, cut } = offCircle(copy, 10, (await gcodeOf(server, sheets))[0], 400);
    assert.ok(saved <= 0.05, 'the saved hole is ' + saved.toFixed(3) + ' mm off its circle');
    assert.ok(cut <= 0.05, 'the cut of the hole is ' + cut.toFixed(3) + ' mm off its circle');
  });

  await t.test('engravings beside and inside the outlines stay on the sheet and off the other copies', async () => {
    await H.api(server, 'POST', '/api/project/new', {});
    await upload(page, server, [file('label.svg', LABELLED), file('tag.svg', TAGGED)]);
    await setQuantity(page, 'label.svg', 12);
    await setQuantity(page, 'tag.svg', 3);
    await page.selectOption('#nesting-mode', 'rectangular');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-width': 300, 'sheet-height': 200, 'sheet-spacing': 2, 'sheet-border': 0 });
    assert.match(summary, /^15 of 15 placed on 1 sheet\(s\)/);
    await assertInside(server, page, sheets, 15, 300, 200);
    // every copy's lines, the engraved ones too, keep the spacing from every other copy's
    const nearest = await nearestCopies(page, sheets);
    assert.ok(nearest >= 1.99, 'two copies come ' + nearest.toFixed(3) + ' mm near');
    const r = await H.api(server, 'POST', '/api/gcode', { sheets: sheets.map((s) => s.toolpath_svg), sheet_meta: sheets.map((s) => ({ name: s.name })) });
    assert.strictEqual(r.body.sheets[0].warnings, undefined);
  });

  await t.test('marks named engrave by their id are engraved and nested as those named so by their class', async () => {
    await H.api(server, 'POST', '/api/project/new', {});
    await upload(page, server, [file('marked.svg', MARKED)]);
    await setQuantity(page, 'marked.svg', 8);
    await page.selectOption('#nesting-mode', 'rectangular');
    const { summary, sheets } = await nestAndSave(page, server, { 'sheet-width': 300, 'sheet-height': 200, 'sheet-spacing': 2, 'sheet-border': 0 });
    assert.match(summary, /^8 of 8 placed on 1 sheet\(s\)/);
    await assertInside(server, page, sheets, 8, 300, 200);
    const nearest = await nearestCopies(page, sheets);
    assert.ok(nearest >= 1.99, 'two copies come ' + nearest.toFixed(3) + ' mm near');
    // each copy's two strokes are engraved, its plate and hole cut
    const count = (cls) => (sheets[0].toolpath_svg.match(new RegExp('class="' + cls + '"', 'g')) || []).length;
    assert.deepStrictEqual([count('op-outer'), count('engrave-layer')], [16, 16]);
  });

  assert.deepStrictEqual(b.problems, []);
});
