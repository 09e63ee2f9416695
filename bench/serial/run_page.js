// The start of a large stored program from the run page, in headless chromium against the
// built server and fake-grbl (answering each line after 1 ms, about a controller's pace):
// a raster of 300 x 200 mm at 0.1 mm, about 57 MB and 5.4 million lines, stored as the
// G-code result. Measured in the page: Run pressed to the confirmation shown (the checks
// before a run), the confirmation to "Running" (the program sent and the job started), and
// the longest time the page's thread did not run a 20 ms timer (how long it did not respond).
//
//   node bench/serial/run_page.js [rows=2000] [moves per row=2700]
//
// The browser runs in a private network namespace (`unshare -rn`) where only loopback
// exists, so it needs no request filter (which would carry every request body through the
// debugging protocol and measure that instead). Server share: build/bench/bench_run_start.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const H = require('../../tests/browser/harness.js');

if (!process.env.TV_NETNS) {
  const env = Object.assign({}, process.env, { TV_NETNS: '1' });
  const r = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, __filename,
    ...process.argv.slice(2)], { env, stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

function program(rows, moves) {
  const out = ['G21', 'G90', 'M4 S0'];
  for (let r = 0; r < rows; r++) {
    out.push('G0X0Y' + (r * 0.1).toFixed(1));
    for (let i = 1; i <= moves; i++) out.push((i === 1 ? 'G1F3000' : '') + 'X' + (i * 0.1).toFixed(1) + 'S' + ((i * 7 + r) % 3 ? 1000 : 0));
  }
  out.push('M5', '');
  return out.join('\n');
}

(async () => {
  const gcode = program(Number(process.argv[2] || 2000), Number(process.argv[3] || 2700));
  const server = await H.startServer();
  const grbl = await H.startFakeGrbl(['--delay-ms', '1']);
  const { chromium } = require(path.join(__dirname, '../../node_modules/playwright-core'));
  const browser = await chromium.launch({ executablePath: H.findChromium(), headless: true, args: ['--disable-gpu', '--no-first-run'] });
  try {
    const stored = await H.api(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Raster', gcode }] });
    if (stored.status !== 200) throw new Error('storing the program: ' + JSON.stringify(stored.body));
    const page = await (await browser.newContext()).newPage();
    await page.goto(server.url('/execute'));
    await page.waitForSelector('#job-sheet option', { state: 'attached', timeout: 120000 });
    await page.fill('#machine-port', grbl.device);
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });
    await page.evaluate(() => {
      const m = window.__bench = { gaps: 0 };
      let last = performance.now();
      setInterval(() => { const n = performance.now(); m.gaps = Math.max(m.gaps, n - last); last = n; }, 20);
      const at = (name) => () => { m[name] = performance.now(); };
      document.getElementById('job-run').addEventListener('click', at('run'), true);
      document.getElementById('run-confirm').addEventListener('click', at('confirm'), true);
      new MutationObserver(() => {
        if (!m.shown && !document.getElementById('run-confirm-panel').hidden) m.shown = performance.now();
        if (!m.running && /^Running/.test(document.getElementById('job-status').textContent)) m.running = performance.now();
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await page.click('#job-run');
    await page.waitForSelector('#run-confirm-panel:not([hidden])', { timeout: 120000 });
    await page.click('#run-confirm');
    await page.waitForFunction(() => window.__bench.running, null, { timeout: 180000 });
    const m = await page.evaluate(() => window.__bench);
    const state = await H.api(server, 'GET', '/api/serial/state');
    console.log(JSON.stringify({
      program_mb: +(gcode.length / 1e6).toFixed(1), lines: state.body.job_line_total,
      run_to_confirm_ms: Math.round(m.shown - m.run), confirm_to_running_ms: Math.round(m.running - m.confirm),
      longest_page_gap_ms: Math.round(m.gaps),
    }));
    await H.api(server, 'POST', '/api/serial/cancel-job', {});
  } finally {
    await browser.close();
    await server.stop();
    await grbl.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
