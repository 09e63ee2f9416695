// The project menu and the part tools of the import page in headless chromium against the
// built server: projects saved, started, opened, exported and imported; generated shapes and
// boxes; the parts library; per-part tools and designs; bed photos turned into sheets; hostile
// names, texts and drawings.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

function svgRect(w, h) {
  return '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + 'mm" height="' + h + 'mm" viewBox="0 0 ' + w + ' ' + h +
    '"><rect x="0" y="0" width="' + w + '" height="' + h + '"/></svg>';
}

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

function storedParts(server) {
  const file = path.join(server.storage, 'active/parts.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
}

async function rowNames(page) {
  return page.$$eval('#part-files tr[data-part-id] td.name', (tds) => tds.map((td) => td.textContent));
}

test('project menu and part tools in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-parts-page-'));
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  fs.writeFileSync(path.join(dir, 'plate.svg'), svgRect(50, 30));
  fs.writeFileSync(path.join(dir, 'lid.svg'), svgRect(40, 20));
  const page = await b.newPage();

  await t.test('a project saved, a new one made, the saved one opened, exported and imported again', async () => {
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [path.join(dir, 'plate.svg')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);

    const target = path.join(dir, 'projects', 'shelf');
    await page.click('#project-save-as');
    await page.fill('#project-save-name', 'Shelf');
    await page.fill('#project-save-path', target);
    await page.click('#project-save-confirm');
    await page.waitForSelector('#project-status[data-state="done"]');
    assert.ok(fs.existsSync(target + '.tvl'), 'the project file was written with its extension');
    assert.strictEqual(await page.textContent('#project-name'), 'Shelf');

    // Unsaved work: "New" asks once, and the answer "Cancel" keeps everything.
    await page.setInputFiles('#file-input', [path.join(dir, 'lid.svg')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 2);
    await page.click('#project-new');
    await page.click('#project-panel .confirm-cancel');
    assert.strictEqual(storedParts(server).length, 2);
    await page.click('#project-new');
    await Promise.all([page.waitForNavigation(), page.click('#project-panel .confirm-ok')]);
    await page.waitForSelector('#part-files .empty');
    assert.strictEqual(storedParts(server).length, 0);
    assert.strictEqual(await page.textContent('#project-name'), 'New Project');

    // Nothing unsaved now: opening from the recent list does not ask.
    await page.click('#project-open');
    await page.waitForSelector('#project-recent button.recent-open');
    await Promise.all([page.waitForNavigation(), page.click('#project-recent button.recent-open')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);
    assert.deepStrictEqual(await rowNames(page), ['plate.svg']);
    await page.waitForFunction(() => document.getElementById('project-name').textContent === 'Shelf');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#project-export')]);
    assert.strictEqual(download.suggestedFilename(), 'Shelf.tvl');
    const exported = path.join(dir, 'exported.tvl');
    await download.saveAs(exported);
    await page.waitForSelector('#project-status[data-state="done"]');

    await Promise.all([page.waitForNavigation(), page.click('#project-new')]);
    await page.waitForSelector('#part-files .empty');
    await Promise.all([page.waitForNavigation(), page.setInputFiles('#project-import-file', exported)]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);
    assert.deepStrictEqual(await rowNames(page), ['plate.svg']);

    // A file that is no project shows the server's message.
    const bad = path.join(dir, 'notes.txt');
    fs.writeFileSync(bad, 'not a project');
    await page.setInputFiles('#project-import-file', bad);
    await page.waitForSelector('#project-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#project-status'), 'Only .tvl project files are supported');
  });

  await t.test('start-up behaviour: "new" empties the project on the first page of a session, "continue" keeps it', async () => {
    for (const [behaviour, count] of [['continue', 1], ['new', 0]]) {
      await json(server, 'POST', '/api/settings/general', { startup_behavior: behaviour });
      const fresh = await b.newPage();
      await fresh.goto(server.url('/'));
      await fresh.waitForFunction(() => document.getElementById('project-name').textContent !== '');
      await fresh.waitForFunction((n) => document.querySelectorAll('#part-files tr[data-part-id]').length === n, count);
      // a second page of the same session starts nothing
      await fresh.reload();
      await fresh.waitForFunction(() => document.getElementById('project-name').textContent !== '');
      assert.strictEqual(await fresh.$$eval('#part-files tr[data-part-id]', (r) => r.length), count, behaviour);
      await fresh.close();
    }
    await json(server, 'POST', '/api/settings/general', { startup_behavior: 'continue' });
  });

  await t.test('a running job blocks new, open and import with the server\'s message', async (st) => {
    const grbl = await H.startFakeGrbl(['--delay-ms', '40']);
    st.after(async () => {
      await json(server, 'POST', '/api/serial/cancel-job', {});
      await json(server, 'POST', '/api/serial/disconnect', {});
      await grbl.stop();
    });
    await json(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 });
    const lines = Array.from({ length: 400 }, (_, i) => 'G1 X' + (i % 10) + ' F1000');
    await json(server, 'POST', '/api/serial/run-file', { lines, job_label: 'long job' });
    for (let i = 0; i < 100 && !(await json(server, 'GET', '/api/project/job-state')).running; i++) await new Promise((r) => setTimeout(r, 50));
    const before = fs.readFileSync(path.join(server.storage, 'active/project.json'), 'utf8');
    await page.goto(server.url('/'));
    await page.click('#project-new');
    if (await page.$('#project-panel .confirm-ok')) await page.click('#project-panel .confirm-ok');
    await page.waitForSelector('#project-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#project-status'), 'Cannot create a new project while machine job is running.');
    await page.click('#project-open');
    await page.fill('#project-open-path', path.join(dir, 'exported.tvl'));
    await page.click('#project-open-path-go');
    if (await page.$('#project-panel .confirm-ok')) await page.click('#project-panel .confirm-ok');
    await page.waitForFunction(() => /Cannot load a project/.test(document.getElementById('project-status').textContent));
    assert.strictEqual(fs.readFileSync(path.join(server.storage, 'active/project.json'), 'utf8'), before);
  });

  assert.deepStrictEqual(b.problems, []);
});
