// Display units on the pages that show stored or default millimetres converted: a value the
// operator leaves as shown goes back exactly as it was, never as its rounded display; a value
// typed in is converted.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

// The body of the page's next POST to `route` while `action` runs.
async function posted(page, route, action) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === route, { timeout: 15000 }),
    action()]);
  return req.postDataJSON();
}

// Each page: its display units, what is stored before it opens, the operator's step (leaving the
// values in question as shown), and what must arrive. Every value here shows rounded in its units.
const PAGES = [
  {
    name: 'materials: a saved list keeps the speeds and lengths not touched', units: 'in',
    async setup(server) {
      await H.api(server, 'POST', '/api/settings/materials', [{ name: 'Birch', machine_type: 'laser', settings: { cut_speed: 1000, kerf: 0.125 } }]);
    },
    async act(page, server) {
      await page.goto(server.url('/settings/materials'));
      await page.waitForSelector('#materials .material');
      assert.strictEqual(await page.inputValue('#materials .material [data-key="cut_speed"]'), '39.37');
      await page.fill('#materials .material [data-key="pass_drop_z"]', '0.05');
      await page.click('#materials-form button[type=submit]');
      await page.waitForSelector('#status[data-state="done"]');
      return (await H.api(server, 'GET', '/api/settings/materials')).body[0].settings;
    },
    want: { cut_speed: 1000, kerf: 0.125, pass_drop_z: 1.27 },
  },
  ...['in', 'mm'].map((units) => ({
    name: 'bed reference: saved offsets stay as stored (' + units + ')', units,
    async setup(server) {
      const r = await H.api(server, 'POST', '/api/bed-reference-settings', { origin_from_plate_center_offset_x_mm: 10.125, origin_from_plate_center_offset_y_mm: -3.3 });
      assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    },
    async act(page, server) {
      await page.goto(server.url('/settings/bed-reference'));
      await page.waitForFunction(() => document.getElementById('offset-x').value !== '');
      await page.click('#bed-reference-form button[type=submit]');
      await page.waitForSelector('#status[data-state="done"]');
      return (await H.api(server, 'GET', '/api/bed-reference-settings')).body.settings;
    },
    want: { origin_from_plate_center_offset_x_mm: 10.125, origin_from_plate_center_offset_y_mm: -3.3 },
  })),
  {
    name: 'import page: Nest sends the sheet sizes as given', units: 'in',
    async act(page, server) {
      await page.goto(server.url('/'));
      await page.waitForSelector('#nest-submit');
      assert.strictEqual(await page.inputValue('#sheet-width'), '78.74');
      return posted(page, '/nest', () => page.click('#nest-submit'));
    },
    want: { sheet_width: 2000, sheet_height: 1000, spacing: 5, border: 0 },
  },
  {
    name: 'import page: a text design keeps its letter height and the default placement', units: 'in',
    async act(page, server, dir) {
      fs.writeFileSync(path.join(dir, 'plate.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="31.7mm" height="20mm" viewBox="0 0 31.7 20">' +
                                                  '<rect width="31.7" height="20"/></svg>');
      await page.goto(server.url('/'));
      await page.setInputFiles('#file-input', [path.join(dir, 'plate.svg')]);
      const row = page.locator('#part-files tr[data-part-id]').filter({ hasText: 'plate.svg' });
      await row.waitFor();
      await row.locator('button.part-designs').click();
      const editor = page.locator('tr.designs-row');
      await editor.locator('.text-value').fill('Shelf A');
      await editor.locator('.text-form input[data-field="offset_y"]').fill('0.5');
      await editor.locator('.text-add').click();
      await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Designs saved.');
      const texts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/text_map.json'), 'utf8'))[await row.getAttribute('data-part-id')];
      return texts[0];
    },
    want: { height_mm: 10, offset_x: 0, offset_y: 12.7 },
  },
  {
    name: 'shapes: a default circle is drawn at its default size', units: 'in',
    async act(page, server) {
      await page.goto(server.url('/'));
      await page.click('#shapes-panel > summary');
      await page.selectOption('#shape-type', 'circle');
      return (await posted(page, '/api/generate-part', () => page.click('#shape-add'))).params;
    },
    want: { D: 50 },
  },
  {
    name: 'Z probe: the default probe values are kept as they are', units: 'in',
    async act(page, server) {
      await page.goto(server.url('/settings/z-probe'));
      await page.waitForFunction(() => document.getElementById('probe-thickness').value !== '');
      await page.evaluate(() => localStorage.clear());
      await page.click('#probe-start');
      await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('tavolin.zprobe')));
      return page.evaluate(() => JSON.parse(localStorage.getItem(Object.keys(localStorage).find((k) => k.startsWith('tavolin.zprobe')))));
    },
    want: { thickness: 20, feed: 100, distance: 30, retract: 5 },
  },
  {
    name: 'auto-engrave: a text on one object goes at the default size and feed', units: 'in',
    async act(page, server) {
      // one object found before, so that Generate is offered; the program is not made here
      await page.route('**/api/autoengrave/session', (route) => route.fulfill({
        contentType: 'application/json', body: JSON.stringify({ session: { instances: [{ centroid_mm: [30, 30], bbox_mm: [10, 10, 40, 40] }] } }) }));
      await page.route('**/api/autoengrave/generate', (route) => route.fulfill({ contentType: 'application/json', body: '{"gcode":""}' }));
      try {
        await page.goto(server.url('/execute'));
        await page.click('#autoengrave-panel summary');
        await page.waitForSelector('#ae-generate:not([disabled])');
        await page.fill('#ae-text', 'A1');
        const body = await posted(page, '/api/autoengrave/generate', () => page.click('#ae-generate'));
        return { width: body.template.width_mm, height: body.template.height_mm, feed: body.settings.engrave_speed };
      } finally {
        await page.unrouteAll();
      }
    },
    want: { width: 40, height: 20, feed: 1500 },
  },
];

test('display units in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-units-page-'));
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const page = await b.newPage();
  for (const p of PAGES) {
    await t.test(p.name, async () => {
      assert.strictEqual((await H.api(server, 'POST', '/api/settings/general', { units: p.units })).status, 200);
      if (p.setup) await p.setup(server);
      const got = await p.act(page, server, dir);
      const picked = {};
      for (const k of Object.keys(p.want)) picked[k] = got[k];
      assert.deepStrictEqual(picked, p.want);
    });
  }
  assert.deepStrictEqual(b.problems, []);
});
