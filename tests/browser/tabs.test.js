// Two tabs of one browser on the open project: the tab that shows an older state is refused
// its Nest, its Save and its Export and says so; the tab that made the change goes on working.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();
const STALE = 'the project was changed in another tab: reload';

function svgRect(w, h) {
  return '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + 'mm" height="' + h + 'mm" viewBox="0 0 ' + w + ' ' + h + '">' +
    '<rect x="0" y="0" width="' + w + '" height="' + h + '"/></svg>';
}

// Clicks and waits for the status line to say something new, and gives it.
async function statusAfter(page, selector, statusSelector) {
  await page.evaluate((s) => { document.querySelector(s).setAttribute('data-state', 'idle'); }, statusSelector);
  await page.click(selector);
  await page.waitForSelector(statusSelector + ':is([data-state="done"], [data-state="failed"])');
  return page.textContent(statusSelector);
}

test('a stale tab is refused its nest, its save and its export', { skip: chromiumPath ? false : 'chromium not found', timeout: 120000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(server.root, 'files-'));
  t.after(async () => { await b.close(); await server.stop(); });
  fs.writeFileSync(path.join(dir, 'plate.svg'), svgRect(50, 30));
  fs.writeFileSync(path.join(dir, 'lid.svg'), svgRect(40, 20));
  const stored = () => JSON.parse(fs.readFileSync(path.join(server.storage, 'active', 'parts.json'), 'utf8'));
  const rows = (page, n) => page.waitForFunction((k) => document.querySelectorAll('#part-files tr[data-part-id]').length === k, n);

  const tab1 = await b.newPage();
  const tab2 = await b.newPage();
  await tab1.goto(server.url('/'));
  await tab1.setInputFiles('#file-input', [path.join(dir, 'plate.svg'), path.join(dir, 'lid.svg')]);
  await rows(tab1, 2);
  const delta = path.join(dir, 'D.tvl');
  await tab1.click('#project-save-as');
  await tab1.fill('#project-save-name', 'Delta');
  await tab1.fill('#project-save-path', delta);
  assert.strictEqual(await statusAfter(tab1, '#project-save-confirm', '#project-status'), 'Saved to ' + delta);
  // its own save left it current
  assert.strictEqual(await statusAfter(tab1, '#project-save', '#project-status'), 'Saved to ' + delta);

  // Tab 2 shows Delta as well; then tab 1 sets the plate to 4 copies and deletes the lid.
  await tab2.goto(server.url('/'));
  await rows(tab2, 2);
  const plate = await tab1.$('#part-files tr[data-part-id]:has(td.name:text-is("plate.svg")) input[name=quantity]');
  await plate.fill('4');
  await plate.dispatchEvent('change');
  await tab1.waitForSelector('#files-status[data-state="done"]');
  await tab1.click('#part-files tr[data-part-id]:has(td.name:text-is("lid.svg")) .part-delete');
  await tab1.click('#parts-confirm .confirm-ok');
  await rows(tab1, 1);

  // Tab 2 nests the list it shows: refused, and tab 1's work stays.
  assert.strictEqual(await statusAfter(tab2, '#nest-submit', '#files-status'), STALE);
  assert.deepStrictEqual(stored().map((p) => [p.filename, p.quantity]), [['plate.svg', 4]]);

  // Tab 2 starts a new project; tab 1's Save is refused and D.tvl keeps Delta.
  await tab2.click('#project-new');
  await Promise.all([tab2.waitForNavigation(), tab2.click('#project-panel .confirm-ok')]);
  await tab2.waitForSelector('#part-files .empty');
  const saved = fs.readFileSync(delta);
  assert.strictEqual(await statusAfter(tab1, '#project-save', '#project-status'), STALE);
  assert.ok(fs.readFileSync(delta).equals(saved), 'D.tvl was not written');
  // ... and its Export, which would pack the new project under Delta's name.
  const meta = fs.readFileSync(path.join(server.storage, 'active', 'project.json'), 'utf8');
  assert.strictEqual(await statusAfter(tab1, '#project-export', '#project-status'), STALE);
  assert.strictEqual(fs.readFileSync(path.join(server.storage, 'active', 'project.json'), 'utf8'), meta);
});

test('a stale tab\'s designs and nest undo nothing of another tab', { skip: chromiumPath ? false : 'chromium not found', timeout: 120000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(server.root, 'files-'));
  t.after(async () => { await b.close(); await server.stop(); });
  fs.writeFileSync(path.join(dir, 'plate.svg'), svgRect(50, 30));
  const active = (name) => JSON.parse(fs.readFileSync(path.join(server.storage, 'active', name), 'utf8'));
  const rows = (page, n) => page.waitForFunction((k) => document.querySelectorAll('#part-files tr[data-part-id]').length === k, n);
  async function addText(page, text) {
    if (!(await page.$('.designs-editor'))) await page.click('#part-files .part-designs');
    await page.fill('.text-value', text);
    return statusAfter(page, '.text-add', '#files-status');
  }

  const tabY = await b.newPage();
  await tabY.goto(server.url('/'));
  await tabY.setInputFiles('#file-input', [path.join(dir, 'plate.svg')]);
  await rows(tabY, 1);
  const tabX = await b.newPage();
  await tabX.goto(server.url('/'));
  await rows(tabX, 1);
  const id = active('parts.json')[0].id;

  // Y adds a text to the plate; X, loaded before, adds its own: refused, Y's text stays.
  assert.strictEqual(await addText(tabY, 'FROM-Y'), 'Designs saved.');
  assert.strictEqual(await addText(tabX, 'FROM-X'), STALE);
  assert.deepStrictEqual(active('text_map.json')[id].map((d) => d.text), ['FROM-Y']);
  // Y goes on adding from what it shows.
  assert.strictEqual(await addText(tabY, 'FROM-Y2'), 'Designs saved.');
  assert.deepStrictEqual(active('text_map.json')[id].map((d) => d.text), ['FROM-Y', 'FROM-Y2']);

  // Z is loaded now; Y then locks the plate's grain: Z's nest would nest it unlocked.
  const tabZ = await b.newPage();
  await tabZ.goto(server.url('/'));
  await rows(tabZ, 1);
  assert.strictEqual(await statusAfter(tabY, '#part-files input[name=grain_locked]', '#files-status'), 'Saved.');
  assert.strictEqual(await statusAfter(tabZ, '#nest-submit', '#files-status'), STALE);
  assert.strictEqual(active('parts.json')[0].grain_locked, true);
  // Y nests what it shows.
  await Promise.all([tabY.waitForURL(/\/nest\?id=/), tabY.click('#nest-submit')]);
});
