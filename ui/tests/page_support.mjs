// What the page tests share: the built program, a temporary state home, the
// loopback front end (`corvane serve`) and headless Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

// The page tests run as a user of their own, also when started by hand: every
// program they start (the application, its tmux servers, Chromium) gets a
// private HOME and XDG folders, and a tmux that is given no socket starts its
// server in a private folder (TMUX_TMPDIR), never on the user's. Removed,
// with the server of its default socket, when the test process ends.
const ownUser = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-user-'));
for (const [name, sub] of [['HOME', 'home'], ['TMUX_TMPDIR', 'tmux'], ['XDG_CONFIG_HOME', 'home/.config'],
  ['XDG_CACHE_HOME', 'home/.cache'], ['XDG_DATA_HOME', 'home/.local/share'], ['XDG_STATE_HOME', 'home/.local/state']]) {
  fs.mkdirSync(path.join(ownUser, sub), { recursive: true });
  process.env[name] = path.join(ownUser, sub);
}
for (const name of ['TMUX', 'TMUX_PANE', 'DBUS_SESSION_BUS_ADDRESS']) delete process.env[name];
// A tmux socket of the test process's own, for the programs that start no
// server of their own but might ask one (`corvane invoke`).
export const OWN_TMUX_SOCKET = path.join(ownUser, 'tmux.sock');
process.once('exit', () => {
  for (const socket of [OWN_TMUX_SOCKET, path.join(ownUser, 'tmux', `tmux-${process.getuid()}`, 'default')]) {
    if (fs.existsSync(socket)) spawnSync('tmux', ['-S', socket, 'kill-server'], { stdio: 'ignore' });
  }
  fs.rmSync(ownUser, { recursive: true, force: true });
});

export const CORVANE_BIN = process.env.CORVANE_BIN || path.resolve(here, '../../build/desktop/corvane');
// The test host: every command body real, dialogs answered from a file,
// fixtures written through their owners (desktop/tests/page_host.cpp).
export const PAGEHOST_BIN = process.env.CORVANE_PAGEHOST_BIN || path.resolve(here, '../../build/desktop/corvane_pagehost');
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.CORVANE_UI_ARTIFACTS || path.join(here, 'artifacts');
export const INTERACTIVE_DOUBLE = process.env.CORVANE_INTERACTIVE_DOUBLE
  || path.resolve(path.dirname(CORVANE_BIN), '../testing/doubles/interactive/interactive-double');
export const HERMES_DOUBLE = process.env.CORVANE_HERMES_DOUBLE
  || path.resolve(path.dirname(CORVANE_BIN), '../testing/doubles/hermes/hermes');
const PAGE_FIXTURE = process.env.CORVANE_PAGE_FIXTURE
  || path.resolve(path.dirname(CORVANE_BIN), '../testing/corvane-page-fixture');

// A state-home fixture written through the module that owns it
// (`corvane-page-fixture`); gives what the tool prints.
export function fixture(...args) {
  const run = spawnSync(PAGE_FIXTURE, args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`corvane-page-fixture ${args[0]} : ${run.stderr || run.error}`);
  return run.stdout.trim();
}

export function tempHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-'));
}

export function removeHome(home) {
  fs.rmSync(home, { recursive: true, force: true });
}

// `corvane invoke <command> <json>` on a state home: its status and answer.
// The command asks the tmux server of `env.CORVANE_TMUX_SOCKET` when given
// (the served program's, to see what it sees), the test process's own else.
export function invokeCli(home, command, args = {}, env = {}) {
  const run = spawnSync(CORVANE_BIN, ['invoke', command, JSON.stringify(args)], {
    env: { ...process.env, CORVANE_TMUX_SOCKET: process.env.CORVANE_TMUX_SOCKET || OWN_TMUX_SOCKET, CORVANE_HOME: home, ...env },
    encoding: 'utf8',
    timeout: 60000,
  });
  if (run.error) throw run.error;
  const line = run.stdout.trim().split('\n').pop();
  return { status: run.status, answer: line ? JSON.parse(line) : undefined, stderr: run.stderr };
}

// `corvane invoke <command> <json>` left running beside the test: a second
// process on the state home. Gives its pid, its end ({status, answer}) and
// a kill for a test that fails before that end.
export function invokeInBackground(home, command, args = {}, env = {}) {
  const child = spawn(CORVANE_BIN, ['invoke', command, JSON.stringify(args)], {
    env: { ...process.env, CORVANE_TMUX_SOCKET: process.env.CORVANE_TMUX_SOCKET || OWN_TMUX_SOCKET, CORVANE_HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
  const done = new Promise((resolve) => child.once('close', (code) => {
    const line = out.trim().split('\n').pop();
    resolve({ status: code, answer: line ? JSON.parse(line) : undefined });
  }));
  return { pid: child.pid, done, kill: () => child.kill('SIGKILL') };
}

// Starts `corvane serve` on a state home and resolves with its address once
// it prints it; `env` adds to the program's environment; `bin` is the program
// that serves (the shipped one unless given).
export function startServe(home, env = {}, bin = CORVANE_BIN) {
  const child = spawn(bin, ['serve'], {
    env: { ...process.env, CORVANE_HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`corvane serve n'a pas donné d'adresse : ${output}`));
    }, 30000);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/http:\/\/127\.0\.0\.1:\d+\/[^\s]*/);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        url: m[0].endsWith('/') ? m[0] : m[0] + '/',
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done();
          child.once('exit', () => done());
          child.kill('SIGTERM');
        }),
      });
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`corvane serve s'est arrêté (${code}) : ${output}`));
    });
  });
}

// Starts `bin` with `env` added to the test's environment: the child, its
// end ({code, signal, out}) and its output so far (both streams).
export function runChild(bin, args, env) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
  child.stderr.setEncoding('utf8').on('data', (c) => { out += c; });
  const done = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, out })));
  return { child, done, output: () => out };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
}

// A page that records every command it invokes through the loopback API.
// It asks for reduced motion unless told otherwise: the spinners would keep
// the browser drawing through every wait, for nothing a test checks.
export async function openPage(browser, url, { width = 1400, height = 900, reducedMotion = 'reduce', navigate = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion });
  // A sanitized server on a loaded machine may take longer than the driver's
  // 30 s to answer: waits are for conditions, bounded only far past them.
  context.setDefaultTimeout(90000);
  const page = await context.newPage();
  const commands = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message || e)));
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { commands.push(JSON.parse(req.postData() || '{}').command); } catch { commands.push('?'); }
    }
  });
  if (navigate) await page.goto(url);
  return { context, page, commands, errors };
}

// Waits until the page has started: its start-up has run to its end, where
// it shows its first view (`VIEWS_READY` is false until then; the identity
// tag is filled before the roster is read, and the chips and the views'
// set-up would land on whatever the test did meanwhile),
// and its event stream is open (the page API's listen answers once it is:
// an event sent before would never reach the page).
export async function waitStarted(page) {
  await page.waitForFunction(() => typeof VIEWS_READY === 'boolean' && VIEWS_READY, null, { timeout: 90000 });
  await page.evaluate(async () => { (await window.__CORVANE__.listen('corvane:started', () => {}))(); });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits, from the test's side, until `check()` holds (about 50 ms between
// tries) or `ms` have passed on the test's clock; fails naming `what`.
// Works on pages whose clock the test drives.
export async function until(check, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`attendu : ${what}`);
    await sleep(50);
  }
}

// Waits until `read()` answers `want` (deeply equal), then gives it; fails
// with the last answer beside the one wanted.
export async function settled(read, want, message) {
  let last;
  const same = async () => { last = await read(); return isDeepStrictEqual(last, want); };
  await until(same, message || JSON.stringify(want)).catch((e) => { if (!e.message.startsWith('attendu : ')) throw e; });
  assert.deepEqual(last, want, message);
  return last;
}

// The text of the element of id `id`.
export const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// The answers of the next native dialogs of the test host (one line each,
// in the order the dialogs open), and what the dialogs showed so far.
export function answerDialogs(home, ...answers) {
  fs.mkdirSync(path.join(home, 'page-dialogs'), { recursive: true });
  fs.writeFileSync(path.join(home, 'page-dialogs', 'answers'), answers.map((a) => a + '\n').join(''));
}

export function dialogsShown(home) {
  const file = path.join(home, 'page-dialogs', 'shown');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export function screenshotPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// Registers the hooks of one describe block: a temporary state home (prepared
// by `prepare(home)` when given; an object it answers, or resolves with, is
// added to the program's environment), `serve` of `bin` on it and a browser.
// Unless the test names a tmux socket, the program gets a tmux server of its
// own, killed at the end: the machine's, whose sessions other programs open
// and close at any moment, would show in the views. The returned holder is
// filled before the first test runs.
export function servedPage(hooks, prepare, { bin = CORVANE_BIN } = {}) {
  const served = { home: null, server: null, browser: null };
  let tmuxDir = null;
  hooks.before(async () => {
    served.home = tempHome();
    const prepared = prepare ? await prepare(served.home) : undefined;
    const env = prepared && typeof prepared === 'object' ? { ...prepared } : {};
    if (!env.CORVANE_TMUX_SOCKET && !process.env.CORVANE_TMUX_SOCKET) {
      tmuxDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-tmux-'));
      env.CORVANE_TMUX_SOCKET = path.join(tmuxDir, 'sock');
    }
    served.server = await startServe(served.home, env, bin);
    served.browser = await launchBrowser();
  });
  hooks.after(async () => {
    if (served.browser) await served.browser.close();
    if (served.server) await served.server.stop();
    if (tmuxDir) {
      spawnSync('tmux', ['-S', path.join(tmuxDir, 'sock'), 'kill-server'], { stdio: 'ignore' });
      fs.rmSync(tmuxDir, { recursive: true, force: true });
    }
    removeHome(served.home);
  });
  return served;
}

// A private user: HOME with a login profile that puts `bin` first, the
// clients named in `clients` linked into `bin`, and a private tmux socket.
export function privateUser(clients = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-user-'));
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  for (const [name, target] of Object.entries(clients)) fs.symlinkSync(target, path.join(bin, name));
  fs.writeFileSync(path.join(home, '.profile'), `PATH="${bin}:$PATH"\nexport PATH\n`);
  const socket = path.join(root, 'tmux.sock');
  return {
    root, home, socket,
    env: { HOME: home, CORVANE_TMUX_SOCKET: socket },
    close() {
      spawnSync('tmux', ['-S', socket, 'kill-server'], { stdio: 'ignore' });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// The Ollama double of testing/doubles/ollama on a free loopback port; its
// answers come from `script(...)`, read anew for each request.
export function startOllamaDouble() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-ollama-'));
  const child = spawn('python3', [path.resolve(here, '../../testing/doubles/ollama/ollama_double.py'), '--dir', dir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
      const m = output.match(/^PORT (\d+)$/m);
      if (!m) return;
      resolve({
        host: `127.0.0.1:${m[1]}`,
        script: (value) => fs.writeFileSync(path.join(dir, 'script.json'), JSON.stringify(value)),
        requests: () => fs.readdirSync(path.join(dir, 'requests')).filter((f) => f.endsWith('.raw')).sort()
          .map((f) => fs.readFileSync(path.join(dir, 'requests', f), 'utf8')),
        stop: () => new Promise((done) => {
          child.once('exit', () => { fs.rmSync(dir, { recursive: true, force: true }); done(); });
          child.stdin.end();
        }),
      });
    });
    child.once('exit', (code) => reject(new Error(`double Ollama arrêté (${code}) : ${output}`)));
  });
}

// Work that another process runs on the state home `home`, kept going by an
// answer of the Ollama double held until the file `release` exists:
// `start(release)` scripts the double so and starts that process
// (`invokeInBackground`). Resolves once the process has asked the double
// for a generation, with the process, what `status` (a status command) tells
// of it from a third process, `end()` (lets the answer go, gives the
// process's end) and `close()` (for a `finally`: the process killed, the
// answer let go, the file removed).
export async function heldElsewhere(home, ollama, status, start) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-held-'));
  const release = path.join(dir, 'release');
  const before = ollama.requests().length;
  const other = start(release);
  const close = () => {
    other.kill();
    fs.writeFileSync(release, '');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  let ended = null;
  other.done.then((end) => { ended = end; });
  try {
    await until(() => {
      if (ended) throw new Error(`l'autre processus a fini avant sa génération : ${JSON.stringify(ended)}`);
      return ollama.requests().slice(before).some((r) => r.startsWith('POST /api/generate '));
    }, 'l\'autre processus en cours', 120000);
  } catch (e) {
    close();
    throw e;
  }
  const told = invokeCli(home, status).answer.elsewhere;
  return { other, told, end: () => { fs.writeFileSync(release, ''); return other.done; }, close };
}

// What the note `id` of a view tells of work in another process: its parts
// in order, or null while it is hidden.
export function elsewhereNote(page, id) {
  return page.$eval(`#${id}`, (note) => (note.hidden ? null : [...note.children].map((c) => c.textContent)));
}

// The parts such a note shows for `work`, as a status of a third process
// told it, named `what`: the badge, the work with its pid, and its start at
// the local hour.
export function elsewhereParts(what, work) {
  const start = new Date(work.startedAt * 1000).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return ['Autre processus', `${what} ${work.runId} en cours dans un autre processus (pid ${work.pid})`, `démarré à ${start}`];
}

// The arguments of every command the page invokes from now on:
// `sent(command)` lists them in order.
export function recordArgs(page) {
  const log = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { log.push(JSON.parse(req.postData() || '{}')); } catch { /* not a command */ }
    }
  });
  return (command) => log.filter((b) => b.command === command).map((b) => b.args);
}

// Runs in the page (page.evaluate(insightsReach), or its source in a window
// script): whether each Ruvezidoz insights panel, closed and then all open at
// once, and the last team card can be scrolled fully into view (inside the
// window and every clipping box around it, and on top), and which words of
// the identity tag are cut across two lines.
export function insightsReach() {
  const clips = (v) => ['hidden', 'clip', 'auto', 'scroll'].includes(v);
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    if (r.top < -1 || r.left < -1 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1) return false;
    for (let a = el.parentElement; a; a = a.parentElement) {
      const st = getComputedStyle(a);
      const b = a.getBoundingClientRect();
      if (clips(st.overflowY) && (r.top < b.top - 1 || r.bottom > b.bottom + 1)) return false;
      if (clips(st.overflowX) && (r.left < b.left - 1 || r.right > b.right + 1)) return false;
    }
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && el.contains(top);
  };
  const shown = (el) => { el.scrollIntoView({ block: 'nearest' }); return visible(el); };
  const panels = [...document.querySelectorAll('#view-orch .orch-insights > details')];
  const closed = panels.map((p) => [p.id, shown(p)]);
  for (const p of panels) p.open = true;
  const open = panels.map((p) => [p.id, shown(p), Math.round(p.getBoundingClientRect().height)]);
  const team = document.getElementById('orchTeam');
  const wide = team.parentElement.classList.contains('orch-console');
  const tag = document.getElementById('appIdentity');
  const split = [...tag.textContent.matchAll(/\S+/g)].filter((m) => {
    const range = document.createRange();
    range.setStart(tag.firstChild, m.index);
    range.setEnd(tag.firstChild, m.index + m[0].length);
    return range.getClientRects().length !== 1;
  }).map((m) => m[0]);
  const last = team.querySelector('.orch-agent:last-child');
  return {
    size: `${innerWidth}x${innerHeight}`, closed, open, wide,
    team: wide ? [getComputedStyle(team).overflowY, !!last && shown(last)] : null,
    split,
  };
}
