// The desktop shell's headless and loopback front ends: `corvane invoke`
// answers and events, `corvane serve` in headless Chromium (served policy,
// page API, events) and the doors the loopback server keeps shut.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const UI = path.resolve(here, '..');
const BIN = process.env.CORVANE_BIN || path.resolve(here, '../../build/desktop/corvane');
const TESTHOST = process.env.CORVANE_TESTHOST_BIN || path.resolve(here, '../../build/desktop/corvane_testhost');
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const ROSTER = [
  { id: 'fable', display: 'Claude Code', kind: 'Cloud', free: false, model: null },
  { id: 'grok', display: 'Grok (xAI)', kind: 'Cloud', free: false, model: null },
  { id: 'codex', display: 'Codex (OpenAI)', kind: 'Cloud', free: false, model: null },
  { id: 'kimi', display: 'Kimi (Moonshot)', kind: 'Cloud', free: false, model: null },
  { id: 'qwen', display: 'Qwen 2.5', kind: 'Local', free: true, model: 'qwen2.5:latest' },
  { id: 'phi', display: 'Phi-4', kind: 'Local', free: true, model: 'phi4:14b' },
  { id: 'mistral', display: 'Mistral-Nemo', kind: 'Local', free: true, model: 'mistral-nemo:12b' },
  { id: 'cuda', display: 'Worker CUDA/GPU', kind: 'GpuWorker', free: true, model: null },
];

function tempHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-shell-'));
}

function invoke(bin, home, command, args) {
  const argv = ['invoke', command];
  if (args !== undefined) argv.push(typeof args === 'string' ? args : JSON.stringify(args));
  const run = spawnSync(bin, argv, { env: { ...process.env, CORVANE_HOME: home }, encoding: 'utf8', timeout: 60000 });
  if (run.error) throw run.error;
  const lines = run.stdout.split('\n').filter(Boolean);
  return { status: run.status, lines, answer: lines.length ? JSON.parse(lines[0]) : undefined, stderr: run.stderr };
}

// `corvane serve --port 0` on its own state home; resolves once the address
// is printed.
function serve(bin, home) {
  const child = spawn(bin, ['serve', '--port', '0'], {
    env: { ...process.env, CORVANE_HOME: home }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`pas d'adresse : ${output}`)); }, 30000);
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
      const m = output.match(/http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]{64})\//);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        url: m[0], port: Number(m[1]), token: m[2], pid: child.pid, output: () => output,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) return done(child.exitCode);
          child.once('exit', (code) => done(code));
          child.kill('SIGTERM');
        }),
      });
    });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`serve fini (${code}) : ${output}`)); });
  });
}

// One raw HTTP request to the loopback server, headers as given.
function request(port, { method = 'GET', target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const sized = body === undefined ? headers : { ...headers, 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: sized, setHost: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const sha256 = (text) => `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;

// What the build must have hashed: every script file, and the inline scripts
// of index.html.
function expectedScriptHashes() {
  const hashes = fs.readdirSync(UI).filter((f) => /\.m?js$/.test(f))
    .map((f) => sha256(fs.readFileSync(path.join(UI, f))));
  // The build puts each view's file in place of its "// @view" line.
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8')
    .replace(/^[ \t]*\/\/ @view (\S+)[ \t]*$/gm, (_, f) => fs.readFileSync(path.join(UI, f), 'utf8').replace(/\n+$/, ''));
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script/gi)) {
    if (!/\ssrc\s*=/i.test(m[1] || '')) hashes.push(sha256(m[2]));
  }
  return hashes.sort();
}

function directive(policy, name) {
  const part = policy.split(';').map((s) => s.trim()).find((s) => s.startsWith(`${name} `));
  return part ? part.split(/\s+/).slice(1) : [];
}

describe('corvane invoke', () => {
  let home;
  before(() => { home = tempHome(); });
  after(() => fs.rmSync(home, { recursive: true, force: true }));

  test('app_identity and roster answer the build and the catalog', () => {
    const identity = invoke(BIN, home, 'app_identity');
    assert.equal(identity.status, 0);
    assert.deepEqual(Object.keys(identity.answer), ['version', 'commit', 'platform', 'architecture', 'profile']);
    assert.equal(identity.answer.version, '0.8.0');
    assert.equal(identity.answer.platform, 'linux');
    assert.match(identity.answer.commit, /^([0-9a-f]{8}|unknown)$/);
    assert.equal(identity.lines.length, 1);

    const roster = invoke(BIN, home, 'roster', {});
    assert.equal(roster.status, 0);
    assert.deepEqual(roster.answer, ROSTER);
    assert.deepEqual(roster.answer.map((e) => Object.keys(e).join()), ROSTER.map(() => 'id,display,kind,free,model'));
  });

  test('unknown names and argument errors answer their texts with status 1', () => {
    const cases = [
      ['Roster', {}, 'Command Roster not found'],
      ['roster ', {}, 'Command roster  not found'],
      ['orch_trace_checkpoint', { traceId: 'o1', projectId: 'p' },
        'invalid args `stage` for command `orch_trace_checkpoint`: command orch_trace_checkpoint missing required key stage'],
      ['budget_set_declared', { total: -1 },
        'invalid args `agent` for command `budget_set_declared`: command budget_set_declared missing required key agent'],
      ['budget_set_declared', { agent: 'codex', total: 1.5, spent: 0 },
        'invalid args `total` for command `budget_set_declared`: invalid type: floating point `1.5`, expected u64'],
      ['dispatch_task', { task: 't', agents: 'fable' },
        'invalid args `agents` for command `dispatch_task`: invalid type: string "fable", expected a sequence'],
    ];
    for (const [command, args, text] of cases) {
      const r = invoke(BIN, home, command, args);
      assert.equal(r.status, 1, command);
      assert.equal(r.answer, text);
    }
    // Argument text that is no JSON, or no UTF-8, is refused like the rest.
    const bad = invoke(BIN, home, 'roster', '{pas du json');
    assert.equal(bad.status, 1);
    assert.deepEqual([bad.lines.length, bad.answer], [1, "arguments JSON invalides : JSON invalide à l'octet 2"]);
    const bytes = spawnSync('sh', ['-c', `"$0" invoke roster "$(printf '{"a":"\\377"}')"`, BIN],
      { env: { ...process.env, CORVANE_HOME: home }, encoding: 'utf8', timeout: 60000 });
    assert.equal(bytes.status, 1, bytes.stderr);
    const lines = bytes.stdout.split('\n').filter(Boolean);
    assert.equal(lines.length, 1);
    assert.match(JSON.parse(lines[0]), /^arguments JSON invalides : JSON invalide/);
  });

  test('events emitted during the invoke go to standard error, one JSON line each', () => {
    const r = invoke(TESTHOST, home, 'run_task', { task: 'essai' });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.answer, { task: 'essai', final_answer: 'synthèse de test', synthesizer: 'qwen' });
    const events = r.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(events, [
      { event: 'coop:phase', payload: 'Vudizuz démarre : essai' },
      { event: 'coop:dispatch', payload: [{ agent: 'qwen', role: 'synthétiseur' }] },
      { event: 'coop:final', payload: 'synthèse de test' },
    ]);
  });
});

describe('corvane serve in headless Chromium', () => {
  let home;
  let server;
  let browser;

  before(async () => {
    home = tempHome();
    server = await serve(BIN, home);
    browser = await chromium.launch({
      executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS,
    });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) assert.equal(await server.stop(), 0);
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the page carries the build-time script hashes and a fresh style nonce per load', async () => {
    const page = await browser.newPage();
    const policies = [];
    const nonces = [];
    for (let load = 0; load < 2; load++) {
      const response = load === 0 ? await page.goto(server.url) : await page.reload();
      assert.equal(response.status(), 200);
      const policy = response.headers()['content-security-policy'];
      policies.push(policy);
      assert.deepEqual(directive(policy, 'default-src'), ["'self'"]);
      assert.deepEqual(directive(policy, 'img-src'), ["'self'", 'data:']);
      const scripts = directive(policy, 'script-src');
      assert.deepEqual(scripts.slice(0, 2), ["'self'", "'unsafe-inline'"]);
      assert.deepEqual(scripts.slice(2).sort(), expectedScriptHashes());
      const styleNonces = directive(policy, 'style-src').filter((s) => s.startsWith("'nonce-"));
      const pageNonces = await page.evaluate(() => [...document.querySelectorAll('style')].map((s) => s.nonce));
      assert.ok(pageNonces.length >= 1);
      assert.deepEqual(styleNonces, pageNonces.map((n) => `'nonce-${n}'`));
      nonces.push(...pageNonces);
    }
    assert.notEqual(nonces[0], nonces[nonces.length - 1]);
    // The policy is enforced: a script the build did not hash does not run.
    const ran = await page.evaluate(() => new Promise((resolve) => {
      const s = document.createElement('script');
      s.textContent = 'window.__corvaneInlineRan = true;';
      document.head.appendChild(s);
      setTimeout(() => resolve(window.__corvaneInlineRan === true), 50);
    }));
    assert.equal(ran, false);
    await page.close();

    const script = await request(server.port, {
      target: `/${server.token}/delivery.js`, headers: { Host: `127.0.0.1:${server.port}` },
    });
    assert.equal(script.status, 200);
    assert.equal(script.headers['content-security-policy'], undefined);
    assert.equal(script.body, fs.readFileSync(path.join(UI, 'delivery.js'), 'utf8'));
  });

  test('the page API answers commands, unknown names and argument errors', async () => {
    const page = await browser.newPage();
    await page.goto(server.url);
    const answers = await page.evaluate(async () => {
      const api = window.__CORVANE__;
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
      return {
        identity: await settle(api.invoke('app_identity')),
        roster: await settle(api.invoke('roster', {})),
        unknown: await settle(api.invoke('Roster')),
        args: await settle(api.invoke('budget_set_declared', { agent: 'codex', total: -1, spent: 0 })),
        body: await settle(api.invoke('delivery_cancel_mission', { id: 'd1', requestId: 'r1', requestSha256: 'x' })),
      };
    });
    assert.equal(answers.identity.ok.version, '0.8.0');
    assert.deepEqual(answers.roster.ok, ROSTER);
    assert.equal(answers.unknown.err, 'Command Roster not found');
    assert.equal(answers.args.err,
      'invalid args `total` for command `budget_set_declared`: invalid value: integer `-1`, expected u64');
    // Every command has its body now: the page gets the body's own refusal.
    assert.equal(answers.body.err, 'DELIVERY-ID: identifiant invalide');
    await page.close();
  });

  test('requests without the token, from another host or origin, or too large are refused', async () => {
    const host = { Host: `127.0.0.1:${server.port}` };
    const post = (headers, body = '{"command":"app_identity"}') => request(server.port, {
      method: 'POST', target: `/${server.token}/__corvane/invoke`, body,
      headers: { ...host, 'Content-Type': 'application/json', ...headers },
    });
    const refusals = [
      await request(server.port, { target: '/', headers: host }),
      await request(server.port, { target: '/index.html', headers: host }),
      await request(server.port, { target: `/${'0'.repeat(64)}/`, headers: host }),
      await request(server.port, { target: `/${server.token}`, headers: host }),
      await request(server.port, { method: 'POST', target: '/__corvane/invoke', headers: host, body: '{}' }),
      await request(server.port, { target: `/${server.token}/`, headers: { Host: 'evil.example' } }),
      await request(server.port, { target: `/${server.token}/`, headers: { Host: `127.0.0.1:${server.port + 1}` } }),
      await post({ Origin: 'http://evil.example' }),
      await post({ Origin: `http://127.0.0.1:${server.port + 1}` }),
      await post({ 'Sec-Fetch-Site': 'cross-site' }),
    ];
    for (const r of refusals) assert.equal(r.status, 403, JSON.stringify(r));

    const same = await post({ Origin: `http://127.0.0.1:${server.port}` });
    assert.equal(same.status, 200);
    assert.equal(JSON.parse(same.body).ok.version, '0.8.0');
    assert.equal(same.headers['access-control-allow-origin'], undefined);

    const big = await post({}, JSON.stringify({ command: 'app_identity', args: { pad: 'x'.repeat(9 * 1024 * 1024) } }))
      .catch((e) => ({ status: 413, error: e }));
    assert.equal(big.status, 413);
  });
});

describe('corvane serve events and foreign pages', () => {
  let home;
  let server;
  let browser;
  let foreign;

  before(async () => {
    home = tempHome();
    server = await serve(TESTHOST, home);
    browser = await chromium.launch({
      executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS,
    });
    // A page of another origin that knows the address, token included.
    foreign = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<title>ailleurs</title>');
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (foreign) foreign.close();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('a listener receives the events a command emits', async () => {
    const page = await browser.newPage();
    await page.goto(server.url);
    const seen = await page.evaluate(async () => {
      const api = window.__CORVANE__;
      const events = [];
      const unlisten = await api.listen('coop:phase', (e) => events.push(e));
      await api.listen('coop:final', (e) => events.push(e));
      const arrived = async (n) => { while (events.length < n) await new Promise((r) => setTimeout(r, 50)); };
      const result = await api.invoke('run_task', { task: 'essai navigateur' });
      await arrived(2);
      unlisten();
      // The second run's phase, were it still heard, would come before its final.
      await api.invoke('run_task', { task: 'après' });
      await arrived(3);
      return { result, events };
    });
    assert.equal(seen.result.final_answer, 'synthèse de test');
    assert.deepEqual(seen.events, [
      { event: 'coop:phase', payload: 'Vudizuz démarre : essai navigateur' },
      { event: 'coop:final', payload: 'synthèse de test' },
      { event: 'coop:final', payload: 'synthèse de test' },
    ]);
    await page.close();
  });

  test('a page of another origin cannot run a command', async () => {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    // The address, token included, is known to the foreign page: the Origin
    // check still refuses the request before any command runs.
    const outcome = await page.evaluate(async (target) => {
      try {
        await fetch(target, { method: 'POST', mode: 'no-cors',
          body: JSON.stringify({ command: 'dispatch_task', args: { task: 'intrus', agents: [] } }) });
        return 'sent';
      } catch (e) {
        return 'refused';
      }
    }, `${server.url}__corvane/invoke`);
    assert.equal(outcome, 'refused');
    assert.equal(fs.existsSync(path.join(home, 'window-report.json')), false);
    await page.close();
  });
});

// `corvane serve` of the shipped program on a state home of its own, for the
// tests of one describe block.
function servedAlone() {
  const served = { home: null, server: null };
  before(async () => {
    served.home = tempHome();
    served.server = await serve(BIN, served.home);
  });
  after(async () => {
    if (served.server) assert.equal(await served.server.stop(), 0);
    fs.rmSync(served.home, { recursive: true, force: true });
  });
  return served;
}

// One invoke with the token and the page's own headers.
function invokeFromThePage(server, body) {
  return request(server.port, {
    method: 'POST', target: `/${server.token}/__corvane/invoke`, body,
    headers: { Host: `127.0.0.1:${server.port}`, Origin: `http://127.0.0.1:${server.port}`, 'Content-Type': 'application/json' },
  });
}

// What a local program without the token, or the page in a burst, can do to
// the server, measured on a real `corvane serve`.
describe('corvane serve under load from local clients', () => {
  const served = servedAlone();
  const connect = () => {
    const socket = net.connect(served.server.port, '127.0.0.1');
    socket.on('error', () => {});
    return socket;
  };
  const closed = (socket) => new Promise((resolve) => {
    if (socket.destroyed) resolve();
    else socket.once('close', resolve);
  });

  test('64 half-open connections without the token leave the page its invokes', async () => {
    const slow = Array.from({ length: 64 }, () => {
      const socket = connect();
      socket.write('GET / HTTP/1.1\r\n');
      return socket;
    });
    // A byte now and then, as a per-byte timeout would never end them.
    const trickle = setInterval(() => slow.forEach((s) => { if (s.writable) s.write('X'); }), 200);
    try {
      const answer = await invokeFromThePage(served.server, '{"command":"app_identity"}');
      assert.equal(answer.status, 200);
      assert.equal(JSON.parse(answer.body).ok.version, '0.8.0');
      await Promise.all(slow.map(closed));
    } finally {
      clearInterval(trickle);
      slow.forEach((s) => s.destroy());
    }
  });

  test('event streams, however many, leave the page its invokes', async () => {
    const { port, token } = served.server;
    const open = () => new Promise((resolve) => {
      const socket = connect();
      let seen = '';
      socket.setEncoding('utf8').on('data', (chunk) => {
        seen += chunk;
        if (seen.includes(': ouvert')) resolve(socket);
      });
      socket.write(`GET /${token}/__corvane/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
    // Two rounds of 64 streams, four times the streams' own bound, each
    // closed by its client: the page's invokes never wait on them.
    for (let round = 0; round < 2; round++) {
      const streams = await Promise.all(Array.from({ length: 64 }, open));
      streams.forEach((s) => s.destroy());
    }
    const answer = await invokeFromThePage(served.server, '{"command":"app_identity"}');
    assert.equal(answer.status, 200);
  });

  test('200 invokes at once from the page are each answered, a slot or a 503 to try again', async () => {
    const answers = await Promise.all(
      Array.from({ length: 200 }, () => invokeFromThePage(served.server, '{"command":"runtime_status"}')));
    const ran = answers.filter((a) => a.status === 200);
    for (const a of ran) assert.equal(typeof JSON.parse(a.body).ok.healthy, 'boolean');
    // Those that found no slot within their short wait hear so.
    for (const a of answers.filter((x) => x.status !== 200)) {
      assert.equal(a.status, 503);
      assert.equal(a.body, "serveur occupé : trop d'invocations en cours");
      assert.equal(a.headers['retry-after'], '1');
    }
    // The 64 slots were taken at once.
    assert.ok(ran.length >= 64, `${ran.length} invokes servis`);
    const next = await invokeFromThePage(served.server, '{"command":"app_identity"}');
    assert.equal(next.status, 200);
  });
});

describe('corvane serve and 8 MiB requests', () => {
  const served = servedAlone();

  test('arrays that fill the body cost far less memory than they would once built', async () => {
    const size = 8 * 1024 * 1024;
    const filled = (head, unit, tail) => {
      const n = Math.floor((size - head.length - tail.length) / (unit.length + 1));
      return head + Array(n).fill(unit).join(',') + tail;
    };
    // Arguments that roster never reads: answered, nothing of them built.
    for (const unit of ['[]', '[[[[[[[[[[]]]]]]]]]]']) {
      const answer = await invokeFromThePage(served.server, filled('{"command":"roster","args":[', unit, ']}'));
      assert.equal(answer.status, 200);
      assert.deepEqual(JSON.parse(answer.body).ok, ROSTER);
    }
    // An argument that is read, holding millions of values: refused.
    const read = await invokeFromThePage(served.server,
      filled('{"command":"shadow_estimate","args":{"task":"t","arrangements":[', '[]', ']}}'));
    assert.equal(read.status, 400);
    assert.match(read.body, /trop d'éléments/);
    // Under the sanitizers the peak is mostly their own shadow memory and
    // quarantine: the bound is the ordinary program's.
    if (process.env.CORVANE_SANITIZED) return;
    const status = fs.readFileSync(`/proc/${served.server.pid}/status`, 'utf8');
    const peak = Number(status.match(/^VmHWM:\s+(\d+) kB/m)[1]) / 1024;
    assert.ok(peak < 64, `pic mémoire de corvane serve : ${peak} Mio`);
  });
});
