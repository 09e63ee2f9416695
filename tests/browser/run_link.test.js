// The run page with a network machine whose controller freezes or goes mute, in headless
// chromium against the built server and the fakes: idle or in the middle of a job, the page
// shows the machine as not connected and the job as ended once the server has closed the
// link, with Connect offered and Run held back. grblHAL and FluidNC speak telnet on port 23
// (FluidNC HTTP on 80), so everything runs in one private network namespace: the file runs
// itself again under `unshare -rn`.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

const lines = ['G21', 'G90', 'G0 X0 Y0', 'M4 S0'];
for (let i = 0; i < 60; i++) lines.push('G1 X' + (i % 20) + ' Y' + (i % 7) + ' F1200 S500');
const PROGRAM = lines.concat(['M5', '']).join('\n');

H.inNetworkNamespace(__filename, 'run page with a lost network machine, in a private network namespace', chromiumPath, inner);

function inner() {
  test('a network machine lost while idle or running', { timeout: 270000 }, async (t) => {
    H.execFileSync('ip', ['link', 'set', 'lo', 'up']);
    H.execFileSync('ip', ['addr', 'add', '192.0.2.1/24', 'dev', 'lo']);
    const server = await H.startServer();
    const b = await H.launchBrowser(chromiumPath);
    t.after(async () => { await b.close(); await server.stop(); });
    const page = await b.newPage();
    await H.api(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Long sheet', gcode: PROGRAM }] });
    const text = (sel) => page.textContent(sel);
    const failWith = async (e) => {
      throw new Error(e.message + '\njob: ' + await text('#job-status') + '\nmachine: ' + await text('#machine-status') +
                      '\nline: ' + await text('#machine-state') + '\nheader: ' + await text('#conn-text') +
                      '\nlog: ' + await text('#machine-log') + '\nproblems: ' + b.problems.join('; '));
    };
    const shows = (sel, re, ms) => page.waitForFunction(([s, r]) => new RegExp(r).test(document.querySelector(s).textContent), [sel, re], { timeout: ms })
      .catch(failWith);
    const controls = () => page.$$eval('#job-pause, #job-resume, #job-stop', (bs) => bs.filter((x) => !x.disabled).map((x) => x.id).join(' '));

    async function connect(ip, protocol, mode) {
      await page.goto(server.url('/execute'));
      await page.waitForSelector('#job-sheet option', { state: 'attached' });
      await page.check('#transport-network');
      await page.fill('#net-ip', ip);
      await page.selectOption('#net-protocol', protocol);
      await page.selectOption('#net-mode', mode);
      await page.click('#machine-connect');
      await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
      await shows('#conn-text', '^(?!Not connected)', 10000);
      assert.ok(await page.isEnabled('#job-run'));
    }
    // the server gives a silent controller seconds of grace and a few probes, more while it
    // runs a job: the page shows the loss once the server has closed the link
    async function shownLost(what) {
      await shows('#machine-status', '^Not connected', 60000);
      await shows('#conn-text', '^Not connected$', 10000);
      assert.strictEqual(await page.getAttribute('#conn-text', 'class'), 'conn conn-off', what);
      assert.match(await text('#machine-state'), /^Not connected/, what);
      assert.ok(await page.isDisabled('#job-run'), what + ': Run waits for a connection');
      assert.ok(await page.isEnabled('#machine-connect'), what);
      assert.strictEqual(await controls(), '', what);
    }

    const cases = [
      { what: 'grblHAL frozen while idle', ip: '192.0.2.10', protocol: 'grblhal', signal: 'SIGUSR2',
        start: () => H.startFakeGrblHal(['--host', '192.0.2.10', '--port', '23']) },
      { what: 'grblHAL gone mute while it streams a job', ip: '192.0.2.11', protocol: 'grblhal', mode: 'stream', signal: 'SIGUSR1',
        start: () => H.startFakeGrblHal(['--host', '192.0.2.11', '--port', '23', '--delay-ms', '500']) },
      { what: 'FluidNC frozen while it runs an uploaded job', ip: '127.0.0.3', protocol: 'fluidnc', mode: 'upload', signal: 'SIGUSR2',
        start: () => H.startFakeFluidNC(['--host', '127.0.0.3', '--http-port', '80', '--telnet-port', '23', '--run-ms', '120000']) },
    ];
    for (const c of cases) {
      await t.test(c.what, async () => {
        const fake = await c.start();
        try {
          await connect(c.ip, c.protocol, c.mode || 'upload');
          if (c.mode) {
            await page.click('#job-run');
            await page.click('#run-confirm');
            await shows('#job-status', '^Running Long sheet', 20000);
            if (c.mode === 'stream') await page.waitForFunction(() => document.getElementById('job-progress').value > 0, null, { timeout: 20000 }).catch(failWith);
            assert.strictEqual(await controls(), 'job-pause job-stop');
          }
          fake.signal(c.signal);
          await shownLost(c.what);
          if (c.mode) {
            assert.notStrictEqual(await page.getAttribute('#job-status', 'data-state'), 'running', c.what);
            assert.match(await text('#job-status'), /^Job cancelled: /, c.what);
          }
        } finally {
          await fake.stop();
        }
      });
    }

    await t.test('connected again from another tab, Run is offered again and the link followed again', async () => {
      const fake = await H.startFakeGrblHal(['--host', '192.0.2.13', '--port', '23']);
      try {
        const r = await H.api(server, 'POST', '/api/network/connect', { ip: '192.0.2.13', protocol: 'grblhal' });
        assert.strictEqual(r.status, 200, JSON.stringify(r.body));
        await page.waitForSelector('#job-run:not([disabled])', { timeout: 20000 }).catch(failWith);
        assert.strictEqual(await page.getAttribute('#machine-status', 'data-state'), 'done');
        assert.strictEqual(await page.inputValue('#net-ip'), '192.0.2.13');
        await shows('#conn-text', '^GRBLHAL @ 192\\.0\\.2\\.13$', 10000);
        assert.strictEqual(await page.getAttribute('#conn-text', 'class'), 'conn conn-on');
        fake.signal('SIGUSR2');
        await shownLost('lost after a link made elsewhere');
      } finally {
        await fake.stop();
      }
    });

    await t.test('connected again, Run is offered again', async () => {
      const fake = await H.startFakeGrblHal(['--host', '192.0.2.12', '--port', '23']);
      try {
        await page.fill('#net-ip', '192.0.2.12');
        await page.selectOption('#net-protocol', 'grblhal');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        await page.waitForSelector('#job-run:not([disabled])', { timeout: 5000 }).catch(failWith);
        await page.click('#machine-disconnect');
        await page.waitForSelector('#machine-status[data-state="idle"]');
      } finally {
        await fake.stop();
      }
    });

    assert.deepStrictEqual(b.problems, []);
  });
}
