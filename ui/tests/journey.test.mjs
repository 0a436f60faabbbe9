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
  CORVANE_BIN, PAGEHOST_BIN, invokeCli, openPage, screenshotPath, servedPage, startOllamaDouble, waitStarted,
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

const WORKERS = ['fable', 'codex'];

// A new user: HOME with a login profile that puts the client doubles first,
// and a private tmux socket.
function newUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-journey-'));
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  for (const client of ['claude', 'codex']) {
    fs.symlinkSync(INTERACTIVE_DOUBLE, path.join(bin, client));
    fs.writeFileSync(path.join(bin, `${client}.script`), WORKER_SCRIPT);
  }
  fs.symlinkSync(path.join(DOUBLES, 'oneshot', 'grok'), path.join(bin, 'grok'));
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
// The answers the test program gives its native dialogs, in order ("yes",
// "no", a path), and what each dialog showed.
function answerDialogs(home, ...answers) {
  fs.mkdirSync(path.join(home, 'page-dialogs'), { recursive: true });
  fs.writeFileSync(path.join(home, 'page-dialogs', 'answers'), answers.map((a) => a + '\n').join(''));
}
function dialogsShown(home) {
  const file = path.join(home, 'page-dialogs', 'shown');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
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
  }, { bin: PAGEHOST_BIN });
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

    // 2. A build worker for each cloud agent (a GO needs two write
    // sessions), then the team of them and one local model.
    const state = (id) => page.$eval(`[data-orch-agent="${id}"] .orch-agent-state`, (el) => el.textContent);
    for (const agent of WORKERS) {
      await page.waitForFunction((a) => document.querySelector(`[data-orch-agent="${a}"] .orch-agent-state`)?.textContent === 'Consultation CLI prête', agent, { timeout: 20000 });
      if (!(await page.$eval(`[data-orch-connection="${agent}"]`, (d) => d.open))) await page.click(`[data-orch-agent="${agent}"] [data-orch-settings]`);
      await page.click(`[data-orch-launch="${agent}"]`);
      await page.waitForFunction((a) => new RegExp(`^${a} est prêt dans|Session non ouverte|Client en attente`).test(document.getElementById('orchHint').textContent), agent, { timeout: 30000 });
      assert.equal(await page.textContent('#orchHint'), `${agent} est prêt dans corvane-${agent}-worker-vudizuz-corvane:0.0`);
      assert.equal(await state(agent), 'Session prête');
    }
    const all = await page.$$eval('#orchAgents .orch-agent-check', (bs) => bs.map((b) => b.dataset.orchSelect));
    for (const id of all) {
      const box = `[data-orch-select="${id}"]`;
      if ((await page.isChecked(box)) !== [...WORKERS, 'qwen'].includes(id)) await page.click(box);
    }
    await page.fill('#orchTask', 'Ajoute un mini-jeu canvas avec un score visible et un bouton rejouer, sans casser le gate verify.py.');
    assert.equal(await page.textContent('#orchReadyLine'), 'Prêt · 3 IA · Lecture seule · GO d’écriture séparé.');
    await snap(page, 'team');

    // 3. The consultation runs and its synthesis is sealed for a build.
    await page.click('#orchRun');
    await page.waitForFunction(() => ['Consultation scellée', 'Échec', 'Annulée'].includes(document.getElementById('orPhase').textContent)
      && !ORCH_DEADLINE, null, { timeout: 120000 });
    assert.equal(await page.textContent('#orPhase'), 'Consultation scellée', await page.textContent('#orchHint'));
    assert.equal(await page.evaluate(() => ORCH_SYNTH_INTENT), 'consult_then_build');
    assert.equal(await page.textContent('#orchHint'), 'Synthèse scellée · lecture seule jusqu\'au GO');
    await snap(page, 'sealed');

    // 4. GO: the native authorisation is accepted, the Work Plan runs on the worker until its gates are green.
    await page.waitForFunction(() => !document.getElementById('orchBuild').disabled, null, { timeout: 20000 });
    assert.equal(await page.textContent('#orchBuildLabel'), 'GO · Construire dans Vudizuz Corvane');
    answerDialogs(served.home, 'yes');
    await page.click('#orchBuild');
    await page.waitForFunction(() => !ORCH_BUILD_ACTIVE && document.querySelector('.orch-build-receipt'), null, { timeout: 240000 });
    assert.equal(await page.textContent('#orPhase'), 'Construction terminée', await page.textContent('#orchHint'));
    assert.equal(await page.textContent('#orchHint'), 'Vudizuz Corvane · 2/2 étapes vertes');
    const [dialog] = dialogsShown(served.home);
    assert.equal(dialog.title, 'Corvane · autoriser la construction');
    assert.match(dialog.text, /^Projet : vudizuz-corvane\nÉquipe : fable \+ codex \+ qwen\n/);
    assert.deepEqual(named(calls, 'orch_build_authorize').length, 1);
    assert.equal(await page.textContent('.orch-build-receipt .orch-build-verdict'), 'VERT · CONSTRUCTION TERMINÉE');
    assert.ok((await page.$$eval('.orch-build-files code', (cs) => cs.map((c) => c.textContent))).includes('index.html'));
    // The gate the receipt calls green is green in the workbench itself.
    const workbench = path.join(user.home, 'projects', 'corvane-workbench');
    const gate = spawnSync('python3', ['verify.py'], { cwd: workbench, encoding: 'utf8' });
    assert.equal(gate.status, 0, gate.stdout);
    const meta = await page.$eval('.orch-build-receipt .orch-build-meta', (m) => [...m.querySelectorAll('span')].map((s) => s.textContent));
    const runId = meta[0].replace(/^Run /, '');
    assert.match(meta[1], /^Parcours \S+ · succeeded$/);
    assert.equal(meta[2], `Reçu pilot/plans/${runId}.state`);
    assert.ok(fs.existsSync(path.join(served.home, 'pilot', 'plans', `${runId}.state`)));
    await snap(page, 'built');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
