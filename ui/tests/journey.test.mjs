// One journey as a new user takes it, on the real program and a fresh state
// home: the workbench, a consultation of a local model and two cloud workers,
// the sealed synthesis, the GO, the build until its gates are green, then
// what the run left in the other views. The vendors' clients, Ollama and
// hermes are the doubles of testing/doubles; tmux runs a private server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  CORVANE_BIN, HERMES_DOUBLE, INTERACTIVE_DOUBLE, PAGEHOST_BIN, answerDialogs, dialogsShown, invokeCli, openPage,
  privateUser, recordArgs, removeHome, runChild, screenshotPath, servedPage, startOllamaDouble, tempHome, waitStarted,
} from './page_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLES = path.resolve(here, '../../testing/doubles');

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
// Corvane runs hermes from its own environment, not the login shell's.
const HERMES_ENV = { CORVANE_HERMES_BIN: HERMES_DOUBLE };

// A new user: the interactive double as the two write clients (with the
// worker script beside each), the one-shot grok and the hermes double on
// the login PATH, and a private tmux server.
function newUser() {
  const user = privateUser({
    claude: INTERACTIVE_DOUBLE,
    codex: INTERACTIVE_DOUBLE,
    grok: path.join(DOUBLES, 'oneshot', 'grok'),
    hermes: HERMES_DOUBLE,
  });
  for (const client of ['claude', 'codex']) fs.writeFileSync(path.join(user.root, 'bin', `${client}.script`), WORKER_SCRIPT);
  return user;
}

// One numbered screenshot per step of the journey, kept as test artefacts.
let shot = 0;
const stepPath = (name) => screenshotPath(`journey-${String(shot).padStart(2, '0')}-${name}.png`);
async function snap(page, name) {
  shot += 1;
  await page.screenshot({ path: stepPath(name), fullPage: true });
}

// The same step at the four widths the layout changes at.
async function snapWidths(page, name) {
  shot += 1;
  const size = page.viewportSize();
  for (const width of [1181, 1180, 840, 760]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForFunction((w) => window.innerWidth === w, width);
    await page.screenshot({ path: stepPath(`${name}-${width}`), fullPage: true });
  }
  await page.setViewportSize(size);
}

// The first steps again in the desktop window under Xvfb, driven by a script
// the test program runs in the page: it clicks and types as the Chromium
// pass does, and ends by saving the orchestra state with the code
// JOURNEY-WINDOW and what the page showed; the probe photographs the window
// once that state is on disk, then closes it.
const WINDOW_DRIVER = `
(() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const el = (sel) => document.querySelector(sel);
  const text = (sel) => (el(sel) ? el(sel).textContent : '');
  async function until(check, what, ms = 120000) {
    for (let t = 0; t < ms; t += 100) { if (check()) return; await sleep(100); }
    throw new Error('attendu : ' + what);
  }
  async function report(code, message) {
    await window.__CORVANE__.invoke('orch_ui_state_save', { state: {
      schema: '', projectId: 'vudizuz-corvane', task: '', selectedAgents: [], status: code === 'JOURNEY-WINDOW' ? 'succeeded' : 'failed',
      updatedAt: Math.floor(Date.now() / 1000), lastEvent: { timestamp: Math.floor(Date.now() / 1000), level: 'info', code, message } } });
  }
  window.addEventListener('load', async () => {
    try {
      await until(() => el('#orchProjectSelect') && el('#orchProjectSelect').value === 'vudizuz-corvane' && !el('#orchRefresh').disabled, 'l’atelier');
      for (const agent of ${JSON.stringify(WORKERS)}) {
        await until(() => text('[data-orch-agent="' + agent + '"] .orch-agent-state') === 'Consultation CLI prête', agent + ' prêt');
        const details = el('[data-orch-connection="' + agent + '"]');
        if (!details.open) el('[data-orch-agent="' + agent + '"] [data-orch-settings]').click();
        el('[data-orch-launch="' + agent + '"]').click();
        await until(() => text('#orchHint').startsWith(agent + ' est prêt dans'), 'le worker ' + agent);
      }
      for (const box of document.querySelectorAll('#orchAgents .orch-agent-check')) {
        const want = ${JSON.stringify([...WORKERS, 'qwen'])}.includes(box.dataset.orchSelect);
        if (box.checked !== want) el('[data-orch-select="' + box.dataset.orchSelect + '"]').click();
      }
      const task = el('#orchTask');
      task.value = 'Ajoute un mini-jeu canvas avec un score visible.';
      task.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => !el('#orchRun').disabled, 'le bouton Consulter');
      el('#orchRun').click();
      await until(() => text('#orPhase') === 'Consultation scellée' && el('#orchBuild') && !el('#orchBuild').disabled, 'la synthèse scellée');
      el('#orchBuild').click();
      await until(() => el('.orch-build-receipt .orch-build-verdict'), 'le reçu', 240000);
      await sleep(300);
      await report('JOURNEY-WINDOW', [text('#orPhase'), text('#orchHint'), text('.orch-build-receipt .orch-build-verdict')].join(' | '));
    } catch (e) {
      await report('JOURNEY-WINDOW-FAILED', String(e && e.message || e) + ' | ' + text('#orPhase') + ' | ' + text('#orchHint'));
    }
  });
})();
`;

describe('a new user\'s journey through the page', () => {
  let user;
  let ollama;
  const served = servedPage({ before, after }, async () => {
    user = newUser();
    ollama = await startOllamaDouble();
    return { ...user.env, ...HERMES_ENV, OLLAMA_HOST: ollama.host };
  }, { bin: PAGEHOST_BIN });
  after(async () => {
    if (ollama) await ollama.stop();
    if (user) user.close();
  });

  // No bound on the whole: each step waits for its own condition, under its
  // own bound; the test program as a whole is bounded by CTest.
  test('workbench, consultation, seal, GO, green gates, delivery, trace and proofs', async () => {
    const { context, page, errors } = await openPage(served.browser, served.server.url, { navigate: false });
    const sent = recordArgs(page);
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
      await page.waitForFunction((a) => new RegExp(`^${a} est prêt dans|Session non ouverte|Client en attente`).test(document.getElementById('orchHint').textContent), agent, { timeout: 120000 });
      assert.equal(await page.textContent('#orchHint'), `${agent} est prêt dans corvane-${agent}-worker-vudizuz-corvane:0.0`);
      // The card follows once the inventory taken after the launch is in;
      // otherwise it fails with what the card and the inventory show.
      const ready = await page.waitForFunction((a) => document.querySelector(`[data-orch-agent="${a}"] .orch-agent-state`)?.textContent === 'Session prête', agent, { timeout: 30000 })
        .then(() => true, () => false);
      assert.ok(ready, `${agent} : ${await state(agent)} · ${JSON.stringify(await page.evaluate(() => ORCH_PANES.map((p) => [p.target, p.state, p.consultationReady])))}`);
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
    assert.deepEqual([...sent('run_orch')[0].agents].sort(), ['codex', 'fable', 'qwen']);
    assert.equal(await page.evaluate(() => ORCH_SYNTH_INTENT), 'consult_then_build',
      JSON.stringify({ targets: sent('run_orch')[0].targets, paneError: await page.evaluate(() => ORCH_PANE_ERROR) }));
    assert.equal(await page.textContent('#orchHint'), 'Synthèse scellée · lecture seule jusqu\'au GO');
    await snap(page, 'sealed');

    // 4. GO: the native authorisation is accepted, the Work Plan runs on the workers until its gates are green.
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
    assert.equal(sent('orch_build_authorize').length, 1);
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
    await snapWidths(page, 'built');

    // 5. Plans lists the build's Work Plan run, green and finished.
    await page.click('.vtab[data-v="plan"]');
    await page.waitForFunction((id) => [...document.querySelectorAll('#planHistory .pilot-receipt')]
      .some((r) => r.textContent.includes(id)), runId, { timeout: 20000 });
    const receipt = await page.$$eval('#planHistory .pilot-receipt', (rs, id) => rs.filter((r) => r.textContent.includes(id))
      .map((r) => [...r.children].map((c) => c.textContent))[0], runId);
    assert.deepEqual([receipt[0], receipt[1], receipt[3]], ['corvane-workbench · 2/2', 'VERT', 'terminé']);
    assert.match(receipt[2], new RegExp(`^\\d{2}/\\d{2} \\d{2}:\\d{2} · ${runId}$`));
    await snap(page, 'plans');

    // 6. Livraisons: the built page of the workbench as a delivery, checked in
    // the browser, corrected in its private copy, accepted and exported.
    await page.click('.vtab[data-v="delivery"]');
    await page.waitForFunction(() => document.getElementById('deliverySource') && !document.getElementById('deliveryChooseSource').disabled, null, { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('deliverySource').value === 'vudizuz-corvane', null, { timeout: 20000 });
    assert.equal(await page.$eval('#deliverySource', (s) => s.selectedOptions[0].textContent), 'Vudizuz Corvane');
    await page.fill('#deliveryObjective', 'Le bouton rejouer reste visible sur mobile et sur ordinateur.');
    await page.click('#deliveryCreate');
    await page.waitForFunction(() => !['', 'Non vérifié'].includes(document.getElementById('deliveryStatus').textContent) && document.getElementById('deliveryProgress').textContent === '', null, { timeout: 240000 });
    // The built page has no button yet: the original fails its checks.
    assert.equal(await page.textContent('#deliveryStatus'), 'Correction attendue',
      `${await page.textContent('#deliveryChecks')} · ${await page.textContent('#deliveryError')}`);
    assert.match(await page.textContent('#deliveryChecks .delivery-check-phase'), /^AvantContrôles en échec390 × 844 · \d+\/\d+1280 × 800 · /);
    await snap(page, 'delivery-original');

    // The copy gets its button, as the user edits the private copy; the
    // browser checks pass on it, and it is accepted.
    const [delivery] = invokeCli(served.home, 'delivery_list', {}).answer;
    const copy = path.join(served.home, 'deliveries', delivery.id, 'candidate', 'index.html');
    const built = fs.readFileSync(path.join(workbench, 'index.html'), 'utf8');
    fs.writeFileSync(copy, built.replace('<canvas id=c></canvas>', '<canvas id=c></canvas><button id=rejouer>Rejouer</button>'));
    await page.click('#deliveryVerify');
    // The check ends within its own bounds, passed or not.
    await page.waitForFunction(() => document.getElementById('deliveryProgress').textContent === '', null, { timeout: 240000 });
    assert.equal(await page.textContent('#deliveryStatus'), 'Contrôles réussis · réception humaine restante',
      `${await page.textContent('#deliveryChecks')} · ${await page.textContent('#deliveryError')}`);
    await page.click('#deliveryAccept');
    await page.waitForFunction(() => document.getElementById('deliveryStatus').textContent === 'Copie acceptée localement · non publiée', null, { timeout: 30000 });
    await snap(page, 'delivery-accepted');

    // The accepted difference leaves as a patch, to the file the save dialog names.
    const patchFile = path.join(user.root, 'rejouer.patch');
    answerDialogs(served.home, patchFile);
    await page.click('#deliveryExport');
    await page.waitForFunction(() => document.getElementById('deliveryExportStatus').textContent === 'Patch enregistré · original inchangé'
      || document.getElementById('deliveryError').textContent, null, { timeout: 60000 });
    assert.equal(await page.textContent('#deliveryExportStatus'), 'Patch enregistré · original inchangé', await page.textContent('#deliveryError'));
    assert.equal(dialogsShown(served.home).at(-1).title, 'Exporter le patch verifie');
    const patch = fs.readFileSync(patchFile, 'utf8');
    assert.match(patch, /^\+.*<button id=rejouer>Rejouer<\/button>/m);
    assert.equal(fs.readFileSync(path.join(workbench, 'index.html'), 'utf8'), built, 'the workbench is left as built');
    // Both pages as the browser drew them.
    // Two browser runs one after the other, each bounded by the judge (its
    // start, then the page's own time): the wait is for their end.
    await page.click('#deliveryPreview');
    await page.waitForFunction(() => document.getElementById('deliveryPreview').textContent !== 'Captures en cours…', null, { timeout: 240000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.delivery-previews img')].filter((i) => !i.hidden && i.naturalWidth > 0).length === 2
      || document.getElementById('deliveryError').textContent, null, { timeout: 20000 });
    assert.equal(await page.textContent('#deliveryError'), '');
    await snapWidths(page, 'delivery-exported');

    // 7. Diagnostic: the build's trace, step by step, and the health.
    await page.click('.vtab[data-v="diagnostic"]');
    await page.waitForFunction((id) => [...document.querySelectorAll('#diagTraceSelect option')].some((o) => o.value === id), runId, { timeout: 20000 });
    await page.selectOption('#diagTraceSelect', runId);
    const trace = await page.$eval('#diagTraceDetail', (el) => ({
      verdict: el.querySelector('.diag-verdict').className,
      head: el.querySelector('.diag-verdict-head span').textContent,
      steps: [...el.querySelectorAll('.diag-step')].map((st) => st.querySelector('b:not(.num)').textContent),
      missing: !!el.querySelector('.diag-missing'),
    }));
    assert.deepEqual(trace, {
      verdict: 'diag-verdict completed', head: 'Parcours terminé · TERMINÉ',
      steps: ['Construction démarrée', 'Gate vert observé', 'Parcours terminé'], missing: false,
    });
    assert.deepEqual(await page.evaluate(() => ['diagState', 'diagHealthScore', 'diagHealthLabel', 'diagIncidentCount']
      .map((id) => document.getElementById(id).textContent)), ['SAIN', '100/100', 'OK · cockpit sain', '0']);
    // The hermes double is found and audited, without any model called.
    assert.deepEqual(await page.evaluate(() => ['diagHermes', 'diagHermesAcp'].map((id) => document.getElementById(id).title)), [
      'Hermes Agent v0.20.0 détecté ; modèle et authentification seront attestés au premier one-shot',
      'hermes-agent 0.20.0 prêt via ACP v1 ; 29 outils de contexte ; aucun modèle appelé',
    ]);
    assert.deepEqual(await page.evaluate(() => ['diagHermes', 'diagHermesAcp'].map((id) => document.getElementById(id).textContent)),
      ['Prêt · local', 'Prêt · agent']);
    // The consultation's own trace waits at its seal: the build runs under its own run id.
    const mission = sent('run_orch')[0].traceId;
    assert.match(await page.$eval(`#diagTraceSelect option[value="${mission}"]`, (o) => o.textContent), /^vudizuz-corvane · Consultation scellée · /);
    await snapWidths(page, 'diagnostic');

    // 8. Preuves: the local proofs the program stands on.
    await page.click('.vtab[data-v="preuves"]');
    await page.waitForFunction(() => document.getElementById('view-preuves').style.display !== 'none');
    assert.equal(await page.textContent('#view-preuves h1'), 'Preuves Corvane');
    assert.deepEqual(await page.$$eval('#view-preuves .preuves-grid h2', (hs) => hs.map((h) => h.textContent)), ['Kit', 'Santé', 'Terrain']);
    await snapWidths(page, 'preuves');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('the journey in the desktop window', { skip: !process.env.DISPLAY && 'sans affichage (lancer sous xvfb-run)' }, () => {
  const PROBE = process.env.CORVANE_WINDOW_PROBE || path.resolve(path.dirname(CORVANE_BIN), 'window_probe');


  test('workbench, workers, consultation, seal, GO and a green build in the window', async () => {
    const user = newUser();
    const ollama = await startOllamaDouble();
    const home = tempHome();
    let app;
    try {
      fs.mkdirSync(path.join(home, 'page-fixtures'));
      fs.writeFileSync(path.join(home, 'page-fixtures', 'window.js'), WINDOW_DRIVER);
      answerDialogs(home, 'yes');
      app = runChild(PAGEHOST_BIN, [], { CORVANE_HOME: home, ...user.env, ...HERMES_ENV, OLLAMA_HOST: ollama.host });
      const probe = runChild(PROBE, ['Corvane v0.8.0 [', screenshotPath('journey-window-built.png'), '240',
        path.join(home, 'orchestra', 'ui-state.json'), 'JOURNEY-WINDOW'], {});
      const probed = await probe.done;
      assert.equal(probed.code, 0, `sonde : ${probed.out}\ncorvane : ${app.output()}`);
      const ended = await app.done;
      assert.equal(ended.code, 0, ended.out);
      const { lastEvent } = JSON.parse(fs.readFileSync(path.join(home, 'orchestra', 'ui-state.json'), 'utf8'));
      assert.deepEqual([lastEvent.code, lastEvent.message],
        ['JOURNEY-WINDOW', 'Construction terminée | Vudizuz Corvane · 2/2 étapes vertes | VERT · CONSTRUCTION TERMINÉE']);
      assert.equal(dialogsShown(home)[0].title, 'Corvane · autoriser la construction');
      const gate = spawnSync('python3', ['verify.py'], { cwd: path.join(user.home, 'projects', 'corvane-workbench'), encoding: 'utf8' });
      assert.equal(gate.status, 0, gate.stdout);
    } finally {
      if (app && app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGKILL');
      await ollama.stop();
      user.close();
      removeHome(home);
    }
  });
});
