// Browser-test harness: the built server with a fresh storage folder and fake browsers on PATH,
// the fake controllers, and headless chromium as the tests' own client, which may reach
// nothing but loopback and fails on any page error or dialog.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BIN = process.env.TV_BINARY_DIR || path.join(__dirname, '../../build');

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin'])) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
    }
  }
  return null;
}

function lineReader(stream) {
  const rl = readline.createInterface({ input: stream });
  const lines = [];
  const waiters = [];
  rl.on('line', (line) => {
    lines.push(line);
    for (const w of waiters.slice()) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  });
  return {
    lines,
    waitFor(test, ms, what) {
      const hit = lines.find(test);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms).unref();  // never keeps the test process alive
      });
    },
  };
}

async function startServer(extraEnv = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-browser-'));
  const storage = path.join(root, 'storage');
  const fakeBin = path.join(root, 'bin');
  fs.mkdirSync(storage); fs.mkdirSync(fakeBin);
  for (const b of ['chromium', 'chromium-browser', 'google-chrome', 'xdg-open']) {
    fs.writeFileSync(path.join(fakeBin, b), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }
  const env = Object.assign({}, process.env, {
    STORAGE_PATH: storage, TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP: '1', HOME: root,
    PATH: fakeBin + ':/usr/bin:/bin', LOG_FILE: path.join(root, 'app.log'),
  }, extraEnv);
  const proc = spawn(path.join(BIN, 'bin/tavolin-backend'), [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = lineReader(proc.stdout);
  proc.stderr.on('data', () => {});
  const portLine = await out.waitFor((l) => l.startsWith('PORT:'), 20000, 'PORT:');
  await out.waitFor((l) => l === 'READY', 20000, 'READY');
  const port = Number(portLine.slice(5));
  return {
    root, storage, port, url: (p) => 'http://127.0.0.1:' + port + p,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// fake-grbl on a pseudo-terminal; stop() returns the lines it received. signal('SIGSTOP')
// freezes it with its end of the wire open (a hung controller).
async function startFakeGrbl(args = []) {
  const record = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tv-grbl-')), 'lines.txt');
  const proc = spawn(path.join(BIN, 'bin/fake-grbl'), args.concat(['--record', record]), { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = lineReader(proc.stdout);
  const device = await out.waitFor((l) => l.startsWith('/dev/'), 10000, 'the fake controller device');
  return {
    device,
    signal(sig) { proc.kill(sig); },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGCONT');  // a frozen one takes its SIGTERM
        proc.kill('SIGTERM');
        await new Promise((r) => proc.once('exit', r));
      }
      const lines = fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l !== '') : [];
      fs.rmSync(path.dirname(record), { recursive: true, force: true });
      return lines;
    },
  };
}

// A fake from build/bin that prints "PORT:n" (release server, MJPEG camera, camera back end).
async function startFakeProgram(name, args = []) {
  const proc = spawn(path.join(BIN, 'bin', name), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stderr.on('data', () => {});
  const out = lineReader(proc.stdout);
  const line = await out.waitFor((l) => l.startsWith('PORT:'), 10000, name + ' PORT:');
  const port = Number(line.slice(5));
  return {
    port, url: (p) => 'http://127.0.0.1:' + port + p,
    async stop() { proc.kill('SIGTERM'); await new Promise((r) => proc.once('exit', r)); },
  };
}

async function launchBrowser(chromiumPath) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: chromiumPath, headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync',
           '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  const context = await browser.newContext({ acceptDownloads: true });
  const problems = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1' || u.hostname === 'localhost') return route.continue();
    problems.push('request outside loopback: ' + route.request().url());
    return route.abort();
  });
  async function newPage() {
    const page = await context.newPage();
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
    page.on('console', (m) => { if (m.type() === 'error' && !/status of 4\d\d/.test(m.text())) problems.push('console: ' + m.text()); });
    return page;
  }
  return { browser, context, newPage, problems, close: () => browser.close() };
}

// The job feeder's cleaning: comments go, blank lines are not sent.
function cleanLine(raw) {
  let s = raw.trim();
  if (s.startsWith(';') && s.includes('TAVOLIN_')) return '';
  let out = '';
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === ';') break;
    if (c === '(') {
      const close = s.indexOf(')', i + 1);
      if (close < 0) break;
      const before = out.length && /[ \t]$/.test(out);
      const after = /[ \t]/.test(s[close + 1] || '');
      i = close + (before && after ? 1 : 0);
      continue;
    }
    out += c;
  }
  return out.trim();
}

// fake-grblhal (TCP) and fake-fluidnc (HTTP, WebSocket and telnet) as programs; the fixed
// ports 23 and 80 only inside a private network namespace. stop() returns what was recorded;
// signal('SIGUSR1') makes one mute, signal('SIGUSR2') freezes it, its connections kept open.
async function startFakeGrblHal(args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-grblhal-'));
  const record = path.join(dir, 'lines.txt');
  const proc = spawn(path.join(BIN, 'bin/fake-grblhal'), args.concat(['--record', record]), { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = lineReader(proc.stdout);
  const port = Number((await out.waitFor((l) => l.startsWith('PORT:'), 10000, 'the fake grblHAL port')).slice(5));
  return {
    port,
    signal(sig) { proc.kill(sig); },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.once('exit', r));
      }
      const lines = fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l !== '') : [];
      fs.rmSync(dir, { recursive: true, force: true });
      return lines;
    },
  };
}

async function startFakeFluidNC(args = []) {
  const proc = spawn(path.join(BIN, 'bin/fake-fluidnc'), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = lineReader(proc.stdout);
  const http = Number((await out.waitFor((l) => l.startsWith('HTTP:'), 10000, 'the fake FluidNC HTTP port')).slice(5));
  const telnet = Number((await out.waitFor((l) => l.startsWith('TELNET:'), 10000, 'the fake FluidNC telnet port')).slice(7));
  return {
    http, telnet,
    signal(sig) { proc.kill(sig); },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.stdin.end();
      const t = setTimeout(() => proc.kill('SIGTERM'), 3000);
      await new Promise((r) => proc.once('exit', r));
      clearTimeout(t);
    },
  };
}

// JSON request to the test server, outside the browser.
async function api(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
  return { status: res.status, body: data };
}

// Runs the test file `file` again inside a private network namespace (`unshare -rn`), as one
// test named `title`; inside it (TV_NETNS set) calls `inner` instead.
function inNetworkNamespace(file, title, chromiumPath, inner) {
  if (process.env.TV_NETNS) return inner();
  const test = require('node:test');
  const assert = require('node:assert');
  const { spawnSync } = require('node:child_process');
  test(title, { skip: chromiumPath ? false : 'chromium not found', timeout: 290000 }, () => {
    const env = Object.assign({}, process.env, { TV_NETNS: '1' });
    delete env.NODE_TEST_CONTEXT;  // the inner run reports for itself
    const r = spawnSync('unshare', ['-rn', process.execPath, '--test', '--test-reporter=spec', file], {
      env, encoding: 'utf8', timeout: 280000,
    });
    assert.strictEqual(r.status, 0, (r.stdout || '') + (r.stderr || '') + (r.error ? String(r.error) : ''));
  });
}

module.exports = { findChromium, startServer, startFakeGrbl, startFakeProgram, launchBrowser, cleanLine, execFileSync,
                   startFakeGrblHal, startFakeFluidNC, api, inNetworkNamespace };
