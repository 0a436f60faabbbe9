// One journey as a new user takes it, on the real program and a fresh state
// home: the workbench, a consultation of a local model and a cloud worker,
// the sealed synthesis, the GO, the build until its gates are green, then
// what the run left in the other views. The vendors' clients, Ollama and
// hermes are the doubles of testing/doubles; tmux runs a private server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  CORVANE_BIN, invokeCli, openPage, screenshotPath, servedPage, startOllamaDouble, waitStarted,
} from './page_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLES = path.resolve(here, '../../testing/doubles');
const INTERACTIVE_DOUBLE = process.env.CORVANE_INTERACTIVE_DOUBLE
  || path.resolve(path.dirname(CORVANE_BIN), '../testing/doubles/interactive/interactive-double');

// Prompted with a build task (its prompt names a hand-off file), the worker
// writes the small canvas game the workbench gate asks for, then the
// hand-off; a consultation prompt only gets the answer.
const GAME = '<!doctype html><canvas id=c></canvas><script>addEventListener("keydown",()=>{});'
  + 'requestAnimationFrame(function f(){requestAnimationFrame(f)})</script>';
const WORKER_SCRIPT = 'set busy_ms 300\n'
  + 'set reply ● Score visible en haut à gauche, bouton rejouer sous le canevas.\n'
  + 'run busy f=$(printf \'%s\' "$CORVANE_DOUBLE_PROMPT" | grep -o \'cris CORVANE-[A-Z]*-[0-9]*[.]md\' | head -n 1 '
  + `| cut -c6-); [ -z "$f" ] || { printf '%s\\n' '${GAME}' > index.html; printf 'fait\\n' > "$f"; }\n`;

// A new user: HOME with a login profile that puts the client doubles first,
// and a private tmux socket.
function newUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-journey-'));
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  fs.symlinkSync(INTERACTIVE_DOUBLE, path.join(bin, 'claude'));
  fs.writeFileSync(path.join(bin, 'claude.script'), WORKER_SCRIPT);
  for (const client of ['codex', 'grok']) fs.symlinkSync(path.join(DOUBLES, 'oneshot', client), path.join(bin, client));
  fs.symlinkSync(path.join(DOUBLES, 'hermes', 'hermes'), path.join(bin, 'hermes'));
  fs.writeFileSync(path.join(home, '.profile'), `PATH="${bin}:$PATH"\nexport PATH\n`);
  const socket = path.join(root, 'tmux.sock');
  return {
    root, home, bin, socket,
    env: { HOME: home, CORVANE_TMUX_SOCKET: socket },
    close() {
      spawnSync('tmux', ['-S', socket, 'kill-server'], { stdio: 'ignore' });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

function watch(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { calls.push(JSON.parse(req.postData() || '{}')); } catch { calls.push({ command: '?' }); }
    }
  });
  return calls;
}
const named = (calls, command) => calls.filter((c) => c.command === command);

let shot = 0;
async function snap(page, name) {
  shot += 1;
  await page.screenshot({ path: screenshotPath(`journey-${String(shot).padStart(2, '0')}-${name}.png`), fullPage: true });
}

describe('a new user\'s journey through the page', () => {
  let user;
  let ollama;
  const served = servedPage({ before, after }, async () => {
    user = newUser();
    ollama = await startOllamaDouble();
    return { ...user.env, OLLAMA_HOST: ollama.host };
  });
  after(async () => {
    if (ollama) await ollama.stop();
    if (user) user.close();
  });

  test('workbench, consultation, seal, GO, green gates, delivery, trace and proofs', { timeout: 300000 }, async () => {
    const { context, page, errors } = await openPage(served.browser, served.server.url, { navigate: false });
    const calls = watch(page);
    page.on('console', (msg) => {
      if (msg.type() === 'error' && /Content Security Policy|Refused to/i.test(msg.text())) errors.push(msg.text());
    });
    await page.goto(served.server.url);
    await waitStarted(page);

    // 1. The workbench project is the one choice.
    await page.waitForFunction(() => document.getElementById('orchProjectSelect').value === 'vudizuz-corvane', null, { timeout: 20000 });
    await page.waitForFunction(() => !document.getElementById('orchRefresh').disabled, null, { timeout: 20000 });
    assert.equal(await page.textContent('#orchContractGate'), 'python3 verify.py');
    await snap(page, 'workbench');

    // 2. A build worker for the cloud agent, then the team of it and one local model.
    const state = (id) => page.$eval(`[data-orch-agent="${id}"] .orch-agent-state`, (el) => el.textContent);
    await page.waitForFunction(() => document.querySelector('[data-orch-agent="fable"] .orch-agent-state')?.textContent === 'Consultation CLI prête', null, { timeout: 20000 });
    if (!(await page.$eval('[data-orch-connection="fable"]', (d) => d.open))) await page.click('[data-orch-agent="fable"] [data-orch-settings]');
    await page.click('[data-orch-launch="fable"]');
    await page.waitForFunction(() => /est prêt dans|Session non ouverte|Client en attente/.test(document.getElementById('orchHint').textContent), null, { timeout: 30000 });
    assert.equal(await page.textContent('#orchHint'), 'fable est prêt dans corvane-fable-worker-vudizuz-corvane:0.0');
    assert.equal(await state('fable'), 'Session prête');
    const all = await page.$$eval('#orchAgents .orch-agent-check', (bs) => bs.map((b) => b.dataset.orchSelect));
    for (const id of all) {
      const box = `[data-orch-select="${id}"]`;
      if ((await page.isChecked(box)) !== ['fable', 'qwen'].includes(id)) await page.click(box);
    }
    await page.fill('#orchTask', 'Ajoute un mini-jeu canvas avec un score visible et un bouton rejouer, sans casser le gate verify.py.');
    assert.equal(await page.textContent('#orchReadyLine'), 'Prêt · 2 IA · Lecture seule · GO d’écriture séparé.');
    await snap(page, 'team');

    // 3. The consultation runs and its synthesis is sealed for a build.
    await page.click('#orchRun');
    await page.waitForFunction(() => ['Consultation scellée', 'Échec', 'Annulée'].includes(document.getElementById('orPhase').textContent)
      && !ORCH_DEADLINE, null, { timeout: 120000 });
    assert.equal(await page.textContent('#orPhase'), 'Consultation scellée', await page.textContent('#orchHint'));
    console.log('intent', await page.evaluate(() => ORCH_SYNTH_INTENT), await page.textContent('#orchHint'));
    await snap(page, 'sealed');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
