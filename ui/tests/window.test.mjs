// The desktop window under a private X server (CTest runs this file through
// xvfb-run): the shipped program opens "main" with its build title, paints
// the page, and a close request on "main" ends it with status 0. The test
// host shows what the page saw through the window's page API.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGEHOST_BIN, insightsReach, runChild } from './page_support.mjs';

// A well-formed build request, so the record reader lets the command's body run.
const BUILD_REQUEST = JSON.stringify({ request: { task: 't', spec: 's', projectId: 'p', consultationId: 'c', agents: ['fable'], targets: [] } });
const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.CORVANE_BIN || path.resolve(here, '../../build/desktop/corvane');
const TESTHOST = process.env.CORVANE_TESTHOST_BIN || path.resolve(here, '../../build/desktop/corvane_testhost');
const PROBE = process.env.CORVANE_WINDOW_PROBE || path.resolve(here, '../../build/desktop/window_probe');
const ARTIFACTS = process.env.CORVANE_UI_ARTIFACTS || path.join(here, 'artifacts');
const TITLE = 'Corvane v0.8.0 [';


function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} : délai dépassé`)), ms); }),
  ]);
}

// The window's program starts probes and sessions of its own: they go to a
// tmux server of the test's, ended with it.
const tmuxOf = (home) => ({ CORVANE_HOME: home, CORVANE_TMUX_SOCKET: path.join(home, 'tmux.sock') });
const endTmux = (home) => spawnSync('tmux', ['-S', path.join(home, 'tmux.sock'), 'kill-server'], { stdio: 'ignore' });

// Opens the window, lets the probe photograph and close it, and returns the
// program's end and the probe's.
async function openAndClose(bin, name, waitFile, { args = [], title = TITLE, env = {}, waitText, prepare } = {}) {
  assert.ok(process.env.DISPLAY, 'DISPLAY attendu (xvfb-run)');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  if (prepare) prepare(home);
  const app = runChild(bin, args, { ...tmuxOf(home), ...env });
  const probeArgs = [title, path.join(ARTIFACTS, `${name}.png`), '90'];
  if (waitFile) probeArgs.push(path.join(home, waitFile));
  if (waitText) probeArgs.push(waitText);
  const probe = runChild(PROBE, probeArgs, env.DISPLAY ? { DISPLAY: env.DISPLAY } : {});
  try {
    const probed = await within(probe.done, 120000, 'sonde');
    assert.equal(probed.code, 0, `sonde : ${probed.out}\ncorvane : ${app.output()}`);
    const ended = await within(app.done, 30000, 'fermeture');
    return { home, ended, probed };
  } finally {
    if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGKILL');
    endTmux(home);
  }
}

describe('desktop window', () => {
  test('the shipped program opens main, paints the page and ends with 0 when main closes', async () => {
    const { home, ended, probed } = await openAndClose(BIN, 'window-main');
    assert.equal(ended.code, 0, ended.out);
    assert.match(probed.out, /window 1520x960|window \d+x\d+/);
    assert.match(probed.out, /icon ([0-9x]+,)*256x256,/);
    // A writable home: setup wrote nothing on standard error, and laid the home out.
    assert.doesNotMatch(ended.out, /Corvane continuity/);
    for (const dir of ['bus', 'bus/global', 'vault']) assert.ok(fs.statSync(path.join(home, dir)).isDirectory());
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the page reaches commands and events through the window and its policy holds', async () => {
    const { home, ended } = await openAndClose(TESTHOST, 'window-testhost', 'window-report.json');
    assert.equal(ended.code, 0, ended.out);
    const report = JSON.parse(fs.readFileSync(path.join(home, 'window-report.json'), 'utf8'));
    assert.equal(report.error, undefined, report.error);
    assert.equal(report.identity.version, '0.8.0');
    assert.equal(report.identity.platform, 'linux');
    assert.equal(report.notFound, 'Command Roster not found');
    assert.equal(report.argumentError,
      'invalid args `agent` for command `budget_set_declared`: command budget_set_declared missing required key agent');
    assert.deepEqual(report.event, { event: 'coop:phase', payload: 'Vudizuz démarre : essai de fenêtre' });
    assert.equal(report.task.final_answer, 'synthèse de test');
    assert.match(report.styleNonce, /^[0-9a-f]{32}$/);
    assert.equal(report.inlineScriptBlocked, true);
    // Only the probe's own unhashed script was refused; the page's styles and
    // scripts all loaded from the embedded assets.
    assert.deepEqual(report.violations, [{ directive: 'script-src-elem', blocked: 'inline' }]);
    assert.ok(report.stylesheets.includes('corvane://app/workspace.css'), JSON.stringify(report.stylesheets));
    assert.ok(report.scripts.includes('corvane://app/delivery.js'), JSON.stringify(report.scripts));
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('at the window\'s own size every Ruvezidoz insights panel can be scrolled into view', async () => {
    // The page measures itself once its first loads are in, and leaves what
    // it saw in the orchestra state, for the probe to wait on.
    const driver = `window.addEventListener('load', async () => {
      const ready = () => document.querySelector('#orchAgents .orch-agent') && !document.getElementById('orchRefresh').disabled;
      while (!ready()) await new Promise((r) => setTimeout(r, 100));
      const seen = (${insightsReach})();
      const bad = [...seen.closed.filter(([, ok]) => !ok).map(([id]) => id + ' fermé'),
        ...seen.open.filter(([, ok]) => !ok).map(([id]) => id + ' ouvert'),
        ...(seen.wide && (seen.team[0] !== 'auto' || !seen.team[1]) ? ['équipe'] : []), ...seen.split.map((w) => 'coupé ' + w)];
      const now = Math.floor(Date.now() / 1000);
      // Kept as the page's own last event too, so a later save of the page keeps it.
      ORCH_LAST_UI_EVENT = { timestamp: now, level: 'info', code: 'WINDOW-INSIGHTS', message: seen.size + ' ' + (bad.join(', ') || 'ok') };
      await window.__CORVANE__.invoke('orch_ui_state_save', { state: { schema: '', projectId: '', task: '', selectedAgents: [],
        status: 'idle', updatedAt: now, lastEvent: ORCH_LAST_UI_EVENT } });
    });`;
    const { home, ended } = await openAndClose(PAGEHOST_BIN, 'window-insights', 'orchestra/ui-state.json', {
      waitText: 'WINDOW-INSIGHTS',
      prepare: (h) => {
        fs.mkdirSync(path.join(h, 'page-fixtures'));
        fs.writeFileSync(path.join(h, 'page-fixtures', 'window.js'), driver);
      },
    });
    assert.equal(ended.code, 0, ended.out);
    const { lastEvent } = JSON.parse(fs.readFileSync(path.join(home, 'orchestra', 'ui-state.json'), 'utf8'));
    assert.match(lastEvent.message, /^\d+x\d+ ok$/, lastEvent.message);
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('on a 1280x800 screen the window opens within the screen', async () => {
    // A private X server of that size; it tells its display number on fd 3.
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    try {
      const display = await within(new Promise((resolve, reject) => {
        let text = '';
        xvfb.stdio[3].setEncoding('utf8').on('data', (c) => {
          text += c;
          if (text.includes('\n')) resolve(':' + text.trim());
        });
        xvfb.once('exit', (code) => reject(new Error(`Xvfb arrêté (${code})`)));
      }), 30000, 'Xvfb');
      const { home, ended, probed } = await openAndClose(BIN, 'window-1280x800', null, { env: { DISPLAY: display } });
      assert.equal(ended.code, 0, ended.out);
      const [, width, height] = probed.out.match(/window (\d+)x(\d+)/).map(Number);
      assert.ok(width <= 1280 && height <= 800, probed.out);
      fs.rmSync(home, { recursive: true, force: true });
    } finally {
      xvfb.kill('SIGTERM');
    }
  });

  test('a dialog asked by a command of the headless front end shows on the display; closing it refuses', async () => {
    const { home, ended } = await openAndClose(TESTHOST, 'dialog-confirm', null, {
      args: ['invoke', 'orch_build_authorize', BUILD_REQUEST], title: 'Corvane · autoriser la construction',
    });
    assert.equal(ended.code, 0, ended.out);
    assert.equal(ended.out.trim().split('\n').pop(), 'false');
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('without a display the same dialog is refused with its text', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const env = { ...process.env, ...tmuxOf(home) };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const app = spawn(TESTHOST, ['invoke', 'orch_build_authorize', BUILD_REQUEST], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    app.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
    const code = await within(new Promise((resolve) => app.once('exit', resolve)), 30000, 'refus');
    assert.equal(code, 1);
    assert.equal(JSON.parse(out.trim()), 'boîte de dialogue native indisponible : aucun affichage graphique');
    endTmux(home);
    fs.rmSync(home, { recursive: true, force: true });
  });
});
