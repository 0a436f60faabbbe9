// The Ruvezidoz view against the real program: `corvane serve` on a temporary
// state home, a private HOME whose login profile puts the client doubles
// first, a private tmux server and the Ollama double.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  INTERACTIVE_DOUBLE, elsewhereNote, elsewhereParts, fixture, heldElsewhere, invokeCli, invokeInBackground, openPage,
  privateUser, screenshotPath, servedPage, startOllamaDouble, waitStarted,
} from './page_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLES = path.resolve(here, '../../testing/doubles');

// Every command the page invokes, with its arguments; and every page error,
// policy violation included.
function watch(page, errors) {
  const calls = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { calls.push(JSON.parse(req.postData() || '{}')); } catch { calls.push({ command: '?' }); }
    }
  });
  calls.answered = [];
  page.on('requestfinished', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { calls.answered.push(JSON.parse(req.postData() || '{}').command); } catch { /* not a command */ }
    }
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Refused to/i.test(msg.text())) errors.push(msg.text());
  });
  return calls;
}

// Resolves once the page has had the answer of `command`; a loaded machine
// gets two minutes.
async function answered(calls, command) {
  for (let i = 0; i < 2400 && !calls.answered.includes(command); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(calls.answered.includes(command), `pas de réponse à ${command}`);
}

const stagesOf = (calls) => calls.filter((c) => c.command === 'orch_trace_checkpoint').map((c) => c.args.stage);
const named = (calls, command) => calls.filter((c) => c.command === command);
const uiState = (home) => JSON.parse(fs.readFileSync(path.join(home, 'orchestra/ui-state.json'), 'utf8'));

async function openOrch(served) {
  const opened = await openPage(served.browser, served.server.url, { navigate: false });
  const calls = watch(opened.page, opened.errors);
  await opened.page.goto(served.server.url);
  await waitStarted(opened.page);
  await opened.page.waitForFunction(() => document.getElementById('orchProjectSelect').value === 'vudizuz-corvane', null, { timeout: 20000 });
  // The first inventory of the view switch has answered.
  await answered(calls, 'orch_consultation_inventory');
  await opened.page.waitForFunction(() => !document.getElementById('orchRefresh').disabled, null, { timeout: 20000 });
  return { ...opened, calls };
}

// The view on a clock that stays paused until the test moves it; `setup`
// runs on the page before it loads.
async function openOrchPaused(served, setup) {
  const opened = await openPage(served.browser, served.server.url, { navigate: false });
  const calls = watch(opened.page, opened.errors);
  if (setup) await setup(opened.page);
  await opened.page.clock.install();
  await opened.page.clock.pauseAt(Date.now() + 1000);
  await opened.page.goto(served.server.url);
  await waitStarted(opened.page);
  await opened.page.waitForFunction(() => document.getElementById('orchProjectSelect').value === 'vudizuz-corvane', null, { timeout: 20000 });
  await answered(calls, 'orch_consultation_inventory');
  return { ...opened, calls };
}

const cardText = (page, id, selector) => page.$eval(`[data-orch-agent="${id}"] ${selector}`, (el) => el.textContent);
const selectedIds = (page) => page.$$eval('#orchAgents .orch-agent.selected', (cs) => cs.map((c) => c.dataset.orchAgent));

async function openConnection(page, id) {
  if (!(await page.$eval(`[data-orch-connection="${id}"]`, (d) => d.open))) await page.click(`[data-orch-agent="${id}"] [data-orch-settings]`);
}

async function setTeam(page, ids) {
  // The cards are rebuilt after every click: find each box anew.
  const all = await page.$$eval('#orchAgents .orch-agent-check', (bs) => bs.map((b) => b.dataset.orchSelect));
  for (const id of all) {
    const box = `[data-orch-select="${id}"]`;
    if ((await page.isChecked(box)) !== ids.includes(id)) await page.click(box);
  }
}

describe('Ruvezidoz on a fresh home without any cloud client', () => {
  let user;
  const served = servedPage({ before, after }, () => {
    user = privateUser();
    return user.env;
  });
  after(() => user && user.close());

  test('workbench chooser, contract rows, empty objective and the unforced fill', async () => {
    const { context, page, calls, errors } = await openOrch(served);
    const select = await page.$eval('#orchProjectSelect', (s) => ({
      options: [...s.options].map((o) => [o.value, o.textContent]), disabled: s.disabled, title: s.title,
    }));
    assert.deepEqual(select, {
      options: [['vudizuz-corvane', 'Vudizuz Corvane']], disabled: true, title: 'Vudizuz de travail unique pour le parcours simple',
    });
    assert.equal(await page.textContent('#orchProjectHint'), 'corvane-workbench · 1 gate(s) · 5 chemin(s) · écriture possible après GO');
    const contract = await page.evaluate(() => ['orchContractProject', 'orchContractGate', 'orchContractScope', 'orchContractWrite']
      .map((id) => document.getElementById(id).textContent));
    assert.deepEqual(contract, ['Vudizuz Corvane', 'python3 verify.py', '5 chemin(s)', 'Après synthèse + autorisation']);
    assert.equal(await page.$eval('#orchEmptyVudizuz', (e) => e.classList.contains('show')), false);

    // Empty objective: the primary action is closed and Ctrl+Enter only focuses.
    assert.equal(await page.isDisabled('#orchRun'), true);
    assert.equal(await page.getAttribute('#orchReadyLine', 'class'), 'orch-ready-line warn');
    assert.equal(await page.textContent('#orchReadyLine'), 'Objectif manquant · Décris le résultat attendu, puis lance la consultation.');
    await page.focus('#orchTask');
    await page.keyboard.press('Control+Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'orchTask');
    assert.equal(named(calls, 'orch_trace_start').length, 0);

    // No cloud client: the cloud cards ask for a connection.
    assert.equal(await cardText(page, 'fable', '.orch-agent-state'), 'Connexion requise');
    assert.equal(await cardText(page, 'fable', '.orch-agent-kind'), 'forfait');
    assert.equal(await cardText(page, 'qwen', '.orch-agent-state'), 'qwen2.5:latest');
    assert.equal(await page.$eval('#chips .chip[data-agent="fable"]', (c) => [c.classList.contains('off'), c.title].join('|')), 'true|Consultation indisponible');
    await page.fill('#orchTask', 'Ajoute un score visible.');
    assert.equal(await page.textContent('#orchReadyLine'),
      '3 IA à raccorder · Ouvre Claude Code, Grok (xAI), Codex (OpenAI) (client officiel), termine le dialogue, puis actualise.');
    assert.equal(await page.textContent('#orchPrepareTeam'), 'Préparer (3)');
    assert.equal(await page.isVisible('#orchPrepareTeam'), true);

    // Nothing selected and nothing cloud ready: the unforced fill takes qwen alone.
    await setTeam(page, []);
    assert.equal(await page.textContent('#selCount'), 'Aucune IA');
    assert.equal(await page.textContent('#orchReadyLine'), 'Équipe vide · Coche au moins une IA prête, ou clique « Prendre le prêt ».');
    await page.click('#orchRefresh');
    await page.waitForFunction(() => document.getElementById('selCount').textContent === '1/1 prête');
    assert.deepEqual(await selectedIds(page), ['qwen']);
    assert.equal(await page.textContent('#orchReadyLine'), 'Prêt · 1 IA · Lecture seule · GO d’écriture séparé.');
    assert.equal(await page.isDisabled('#orchRun'), false);
    await page.waitForFunction(() => ORCH_SAVE_TIMER === null);
    await page.evaluate(() => ORCH_SAVE_CHAIN);
    assert.deepEqual(uiState(served.home).selectedAgents, ['qwen']);

    // Without force, a team that has a node stays as it is, ready or not;
    // the forced fill keeps exactly the ready nodes.
    await setTeam(page, ['fable']);
    assert.equal(await page.evaluate(() => autoSelectReadyAgents(false)), false);
    assert.deepEqual(await selectedIds(page), ['fable']);
    assert.equal(await page.evaluate(() => autoSelectReadyAgents(true)), true);
    assert.deepEqual(await selectedIds(page), ['qwen', 'phi', 'mistral']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('preflight refusals stop before run_orch with their hint, checkpoint and saved event', async () => {
    const { context, page, calls, errors } = await openOrch(served);
    await page.fill('#orchTask', 'Corrige le bug le plus bloquant.');
    const refusal = async () => {
      await page.waitForFunction(() => !document.getElementById('orchRun').disabled || ORCH_UI_STATUS === 'failed');
      return { phase: await page.textContent('#orPhase'), cls: await page.getAttribute('#orPhase', 'class'), hint: await page.textContent('#orchHint') };
    };

    // A cloud agent without a ready session: the button points at its launch
    // button; the consultation itself refuses before the engine.
    await setTeam(page, ['fable', 'qwen']);
    assert.equal(await page.textContent('#orchReadyLine'),
      '1 IA à raccorder · Ouvre Claude Code (client officiel), termine le dialogue, puis actualise.');
    await page.click('#orchRun', { force: true });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.orchLaunch), 'fable');
    assert.equal(await page.$eval('[data-orch-connection="fable"]', (d) => d.open), true);
    assert.equal(named(calls, 'orch_trace_start').length, 0);
    await page.evaluate(() => dispatchOrch());
    assert.deepEqual(await refusal(), {
      phase: 'Préflight refusé', cls: 'orch-live-state red',
      hint: 'Session pas prête pour : Claude Code · ouvre le client officiel, termine le dialogue, puis actualise.',
    });
    assert.deepEqual(stagesOf(calls), ['preflight_started', 'preflight_rejected']);
    let saved = uiState(served.home);
    assert.equal(saved.status, 'failed');
    assert.deepEqual([saved.lastEvent.level, saved.lastEvent.code], ['warning', 'ORCH-SESSION-MISSING']);
    assert.match(saved.lastEvent.message, /^Session pas prête pour : Claude Code · /);

    // The objective edited while the sessions are refreshed.
    await setTeam(page, ['qwen']);
    let edited = false;
    await page.route('**/invoke', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      if (!edited && body.command === 'orch_consultation_inventory' && calls.some((c) => c.command === 'orch_trace_start' && c.args.projectId)) {
        edited = true;
        await page.fill('#orchTask', 'Une autre mission.');
      }
      await route.continue();
    });
    const before = calls.length;
    await page.fill('#orchTask', 'Corrige le bug le plus bloquant.');
    await page.click('#orchRun');
    await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Mission modifiée');
    assert.equal(await page.textContent('#orchHint'), 'La mission a changé pendant le préflight · relance-la.');
    assert.deepEqual(stagesOf(calls.slice(before)), ['preflight_started', 'task_changed']);
    await page.waitForFunction(() => ORCH_SAVE_TIMER === null && !document.getElementById('orchRun').disabled);
    await page.evaluate(() => ORCH_SAVE_CHAIN);
    saved = uiState(served.home);
    assert.deepEqual([saved.lastEvent.level, saved.lastEvent.code, saved.lastEvent.message],
      ['warning', 'ORCH-TASK-CHANGED', 'La mission a changé pendant le préflight · relance-la.']);
    await page.unroute('**/invoke');

    // An empty team (a catalog without local models, nothing selected).
    const mark = calls.length;
    await page.evaluate(() => {
      NODES = NODES.filter((n) => n.kind === 'cloud');
      NODES.forEach((n) => { n.sel = false; });
      renderOrchAgents();
    });
    await page.evaluate(() => dispatchOrch());
    assert.deepEqual(await refusal(), {
      phase: 'Équipe vide', cls: 'orch-live-state red', hint: 'Sélectionne au moins une IA (bouton « Prendre le prêt »).',
    });
    assert.deepEqual(stagesOf(calls.slice(mark)), ['preflight_started', 'preflight_rejected']);
    saved = uiState(served.home);
    assert.deepEqual([saved.status, saved.lastEvent.code], ['failed', 'ORCH-EMPTY-TEAM']);
    assert.equal(named(calls, 'run_orch').length, 0, 'no refusal reaches the engine');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a session path lies in a project root whatever its drive case, slashes or trailing slash', async () => {
    const { context, page, errors } = await openOrch(served);
    const cases = [
      ['C:\\Users\\moi\\atelier\\src', 'c:/users/moi/atelier', true],
      ['/home/moi/atelier/', '/home/moi/atelier', true],
      ['/home/moi/atelier', '/home/moi/atelier/', true],
      ['/home/moi/atelier-2/src', '/home/moi/atelier', false],
      ['', '/home/moi/atelier', false],
    ];
    const got = await page.evaluate((cs) => cs.map(([p, r]) => pathInUiProject(p, r)), cases);
    assert.deepEqual(got, cases.map(([, , want]) => want));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a launch refused by the program marks the card failed', async () => {
    const { context, page, errors } = await openOrch(served);
    await openConnection(page, 'kimi');
    assert.equal(await page.textContent('[data-orch-launch="kimi"]'), 'Ouvrir Kimi (Moonshot)');
    await page.click('[data-orch-launch="kimi"]');
    await page.waitForFunction(() => document.getElementById('orchHint').textContent.startsWith('Session non ouverte'));
    assert.equal(await page.textContent('#orchHint'), 'Session non ouverte : cet agent ne possède pas de client officiel géré');
    assert.equal(await page.getAttribute('[data-orch-agent="kimi"] .orch-agent-state', 'class'), 'orch-agent-state failed');
    assert.equal(await page.$eval('[data-orch-connection="kimi"]', (d) => d.open), true, 'the open disclosure survives the rebuild');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('autonomy switch, recovery poll and shadow estimate', async () => {
    const { context, page, calls, errors } = await openOrchPaused(served);
    await page.waitForFunction(() => document.getElementById('orchAutoStatus').textContent !== '');
    assert.equal(await page.textContent('#orchAutoStatus'), 'Mode autonome fermé pour cet atelier');

    // The recovery poll runs 700 ms after the start: the program has no
    // waiting construction to show, the panel stays hidden.
    await page.clock.runFor(800);
    await page.waitForFunction(() => ORCH_RECOVERY_BUSY === false);
    assert.equal(named(calls, 'orch_recovery_status').length, 1);
    assert.equal(await page.$eval('#orchRecovery', (p) => p.classList.contains('show')), false);
    await page.clock.runFor(5000);
    assert.equal(named(calls, 'orch_recovery_status').length, 2, 'polled again 5 s later');

    await setTeam(page, ['qwen', 'phi']);
    await page.click('#orchAuto');
    await page.waitForFunction(() => document.getElementById('orchAutoStatus').classList.contains('active'));
    assert.deepEqual(named(calls, 'autonomy_enable').map((c) => c.args),
      [{ projectId: 'vudizuz-corvane', allowedAgents: ['qwen', 'phi'], durationSecs: 43200 }]);
    // The program stamps the grant on the real clock; this page's clock is
    // paused, and behind by however long the machine took since it was set
    // (a 12-hour grant then reads 13 h). The hours are read with the page's
    // clock set against the grant: at its issue, and around the boundaries.
    const expiresAt = await page.evaluate(() => ORCH_AUTONOMY.expiresAt);
    for (const [left, hours] of [[43200, 12], [43201, 13], [3601, 2], [3600, 1], [90, 1]]) {
      await page.clock.setSystemTime((expiresAt - left) * 1000);
      const line = await page.evaluate(() => { renderOrchAutonomy(); return document.getElementById('orchAutoStatus').textContent; });
      assert.match(line, new RegExp(`^Actif ${hours} h max · 0/\\d+ transitions · phi, qwen$`), `${left} s left`);
    }
    assert.equal(await page.isChecked('#orchAuto'), true);
    assert.equal(invokeCli(served.home, 'autonomy_status', { projectId: 'vudizuz-corvane' }).answer.active, true);
    await page.click('#orchAuto');
    await page.waitForFunction(() => !document.getElementById('orchAutoStatus').classList.contains('active'));
    assert.deepEqual(named(calls, 'autonomy_disable').map((c) => c.args), [{ projectId: 'vudizuz-corvane' }]);
    assert.equal(await page.textContent('#orchAutoStatus'), 'Consentement autonome révoqué');
    assert.equal(await page.isChecked('#orchAuto'), false);

    // Shadow estimate: the team, then every local model, from the local history only.
    await page.click('#orchAdvanced > summary');
    await page.fill('#shadowTask', 'Estime un jeu de tir');
    await page.click('#shadowRun');
    await page.waitForFunction(() => document.getElementById('shadowEmpty').textContent !== 'Lecture de l\'historique local…');
    assert.deepEqual(named(calls, 'shadow_estimate').map((c) => c.args),
      [{ task: 'Estime un jeu de tir', arrangements: [['qwen', 'phi'], ['qwen', 'phi', 'mistral']] }]);
    assert.equal(await page.textContent('#shadowEmpty'), 'Prévision calculée sans lancer d\'IA.');
    const cards = await page.$$eval('#shadowResults .shadow-card', (cs) => cs.map((c) => [...c.querySelectorAll('.shadow-meta span')].map((s) => s.textContent)));
    assert.equal(cards.length, 2);
    assert.deepEqual(cards[0], ['☁ inconnu', '🖥 inconnu', '⏱ inconnu']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The answers a waiting construction gives are played through the page's
  // route here, so that the page's side of the poll is pinned down whatever
  // the program holds: a resumable run whose tick brings no receipt.
  test('a recovery tick without a receipt ends the run and polls again 500 ms later', async () => {
    const waiting = {
      available: true, runId: 'run-42', projectId: 'vudizuz-corvane', status: 'waiting_resources',
      message: 'Worker compatible retrouvé ; reprise autorisée', readyAgents: ['fable'], readyProfiles: [],
      waitingAgents: ['grok'], retryCount: 1, maxRetries: 12, completedTasks: 1, totalTasks: 3, failedTask: 'review',
      canAutoResume: true, canManualResume: true,
      continuation: { action: 'switch_local', currentProfile: 'grok · grok-4', targetProfile: null, requiresConfirmation: false },
    };
    const answers = {
      orch_recovery_status: () => waiting,
      orch_recovery_tick: () => ({ recovery: { ...waiting, canAutoResume: false, message: 'Construction conservée ; prochain contrôle planifié' }, resumed: false, result: null }),
    };
    const { context, page, calls, errors } = await openOrchPaused(served, (p) => p.route('**/invoke', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      const answer = answers[body.command];
      if (answer) await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: answer() }) });
      else await route.continue();
    }));
    const seen = [];
    await page.exposeFunction('recordBuild', (state) => seen.push(state));
    await page.evaluate(() => {
      const begin = beginOrchRecoveryRun;
      beginOrchRecoveryRun = (status) => { begin(status); recordBuild({ active: ORCH_BUILD_ACTIVE, runId: ORCH_BUILD_RUN_ID, steps: { ...ORCH_BUILD_STEPS }, phase: document.getElementById('orPhase').textContent }); };
    });
    await page.clock.runFor(800);
    await page.waitForFunction(() => ORCH_RECOVERY_BUSY === false);
    assert.deepEqual(seen, [{ active: true, runId: 'run-42', steps: { implementation: 'green', review: 'running', validation: 'pending' }, phase: 'Reprise automatique' }]);
    assert.deepEqual(await page.evaluate(() => [ORCH_BUILD_ACTIVE, ORCH_BUILD_RUN_ID, ORCH_DEADLINE]), [false, '', 0], 'no receipt: the run is left');
    assert.equal(await page.$eval('#orchRecovery', (p) => p.classList.contains('show')), true);
    assert.equal(await page.textContent('#orchRecoveryTitle'), 'Mission conservée');
    assert.equal(await page.textContent('#orchRecoveryDetail'),
      'Construction conservée ; prochain contrôle planifié · prêts : fable · attendus : grok · reprises 1/12 · réserve cognitive : basculer en local · grok · grok-4 → aucun profil disponible');
    assert.equal(await page.textContent('#orchHint'), 'Reprise du run run-42 · tâches déjà vertes revalidées avant tout nouvel appel');
    assert.equal(named(calls, 'orch_recovery_status').length, 1);
    await page.clock.runFor(500);
    await page.waitForFunction(() => ORCH_RECOVERY_BUSY === false);
    assert.equal(named(calls, 'orch_recovery_status').length, 2, 'polled again 500 ms later');
    assert.equal(named(calls, 'orch_recovery_tick').length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('Ruvezidoz with client doubles, a private tmux server and the Ollama double', () => {
  let user;
  let ollama;
  const served = servedPage({ before, after }, async () => {
    user = privateUser({
      claude: INTERACTIVE_DOUBLE,
      codex: path.join(DOUBLES, 'oneshot/codex'),
      grok: path.join(DOUBLES, 'oneshot/grok'),
    });
    ollama = await startOllamaDouble();
    return { ...user.env, OLLAMA_HOST: ollama.host };
  });
  after(async () => {
    if (ollama) await ollama.stop();
    if (user) user.close();
  });

  test('official clients make cards ready; opening a session starts the client in tmux and selects the agent', async () => {
    const { context, page, calls, errors } = await openOrch(served);
    for (const id of ['fable', 'grok', 'codex']) {
      assert.equal(await cardText(page, id, '.orch-agent-state'), 'Consultation CLI prête', id);
      assert.equal(await cardText(page, id, '.orch-agent-kind'), 'CLI', id);
      assert.equal(await page.textContent(`[data-orch-launch="${id}"]`), 'Ouvrir un worker de construction');
    }
    assert.equal(await page.$eval('#chips .chip[data-agent="codex"]', (c) => [c.classList.contains('off'), c.title].join('|')), 'false|CLI officielle · lecture seule');
    assert.equal(await page.$eval('#chips .chip[data-agent="kimi"]', (c) => c.classList.contains('off')), true);
    const options = await page.$$eval('[data-orch-target="grok"] option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [
      ['', 'Choisir une consultation', false],
      ['official-cli:grok', 'CLI officielle · lecture seule · grok · ready', true],
    ]);

    // An open disclosure and the focus survive the cards' rebuild.
    await openConnection(page, 'codex');
    await page.focus('[data-orch-target="codex"]');
    await page.evaluate(() => renderOrchAgents());
    assert.equal(await page.$eval('[data-orch-connection="codex"]', (d) => d.open), true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.orchTarget), 'codex');

    await setTeam(page, ['qwen']);
    await openConnection(page, 'fable');
    await page.click('[data-orch-launch="fable"]');
    await page.waitForFunction(() => /est prêt dans|Session non ouverte|Client en attente/.test(document.getElementById('orchHint').textContent), null, { timeout: 120000 });
    assert.equal(await page.textContent('#orchHint'), 'fable est prêt dans corvane-fable-worker-vudizuz-corvane:0.0');
    assert.deepEqual(named(calls, 'orch_launch_session').map((c) => c.args), [{ agent: 'fable', projectId: 'vudizuz-corvane' }]);
    assert.deepEqual(await selectedIds(page), ['fable', 'qwen']);
    assert.equal(await cardText(page, 'fable', '.orch-agent-kind'), 'worker');
    assert.equal(await cardText(page, 'fable', '.orch-agent-state'), 'Session prête');
    assert.equal(await page.$(`[data-orch-launch="fable"]`), null, 'a ready project worker needs no launch');
    assert.match(await cardText(page, 'fable', '.orch-connection-detail'),
      /^CLI officielle · lecture seule · authentification non vérifiée · Construction : worker Corvane prêt .* · atelier actif$/);
    const sessions = spawnSync('tmux', ['-S', user.socket, 'list-panes', '-a', '-F', '#{session_name} #{pane_current_command}'], { encoding: 'utf8' });
    assert.equal(sessions.stdout.trim(), 'corvane-fable-worker-vudizuz-corvane claude');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a consultation of a local model and a cloud agent runs from the button', async () => {
    const { context, page, calls, errors } = await openOrch(served);
    await setTeam(page, ['codex', 'qwen']);
    await page.fill('#orchTask', 'Propose 3 améliorations UX mesurables.');
    assert.equal(await page.textContent('#orchReadyLine'), 'Prêt · 2 IA · Lecture seule · GO d’écriture séparé.');
    await page.click('#orchRun');
    await page.waitForFunction(() => ['Consultation scellée', 'Échec', 'Annulée'].includes(document.getElementById('orPhase').textContent)
      && !ORCH_DEADLINE, null, { timeout: 120000 });
    assert.deepEqual(stagesOf(calls), ['preflight_started', 'sessions_resolved']);
    const run = named(calls, 'run_orch');
    assert.equal(run.length, 1);
    assert.deepEqual([run[0].args.task, run[0].args.projectId, run[0].args.agents, run[0].args.targets],
      ['Propose 3 améliorations UX mesurables.', 'vudizuz-corvane', ['codex', 'qwen'], [{ agent: 'codex', target: 'official-cli:codex' }]]);
    const traces = new Set([run[0].args.traceId, ...named(calls, 'orch_trace_checkpoint').map((c) => c.args.traceId)]);
    assert.equal(traces.size, 1, 'one trace from the preflight to the engine');
    assert.match(run[0].args.traceId, /\S/);
    const saved = uiState(served.home);
    assert.equal(await page.getAttribute('#orPhase', 'class'), 'orch-live-state green');
    assert.equal(await page.textContent('#orPhase'), 'Consultation scellée');
    const names = await page.$$eval('#orBody .or-card .or-name', (ns) => ns.map((n) => n.textContent));
    assert.ok(names.includes('codex') && names.includes('qwen'), names.join(' | '));
    assert.equal(names[names.length - 1], '✦ Synthèse finale');
    assert.deepEqual(await page.$$eval('#orchWorkPlan .orch-work-lot em', (es) => es.map((e) => e.textContent)), ['terminé', 'terminé']);
    assert.equal(await page.textContent('#orchWorkPlan .orch-work-head b'), 'Plan partagé · 2 lots exclusifs');
    assert.deepEqual([saved.status, saved.lastEvent.level, saved.lastEvent.code], ['succeeded', 'success', 'ORCH-CONSULTED']);
    assert.equal(saved.lastEvent.message, 'Consultation terminée et synthèse scellée ; GO non exécuté.');
    assert.equal(await page.textContent('#hudMsg'), '2');
    // Consulted through an official read-only client: sealed for reading only.
    assert.equal(await page.evaluate(() => ORCH_SYNTH_INTENT), 'consult_only');
    assert.equal(await page.textContent('#orchHint'), 'Consultation read-only scellée · aucune construction autorisée.');
    assert.equal(await page.$eval('#orchBuild', (b) => b.classList.contains('show')), false);
    assert.equal(await page.$eval('#orchComposer', (c) => c.classList.contains('is-synthesis')), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('screenshots of the view with a sealed synthesis at 1181, 1180, 840 and 760 px', async () => {
    const { context, page, errors } = await openOrch(served);
    await setTeam(page, ['codex', 'qwen']);
    await page.fill('#orchTask', 'Ajoute un score visible et un bouton rejouer, sans casser le gate verify.py.');
    await page.click('#orchRun');
    await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Consultation scellée' && !ORCH_DEADLINE, null, { timeout: 120000 });
    assert.equal(await page.textContent('#orPhase'), 'Consultation scellée');
    assert.equal(await page.textContent('#orBody .or-card.final:last-child .or-name'), '✦ Synthèse finale');
    for (const width of [1181, 1180, 840, 760]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      // The team moves on the resize event, dispatched with the next frame.
      await page.waitForFunction((w) => !!document.querySelector('#orchTeamSlot .orch-team') === (w <= 1180), width, { timeout: 5000 })
        .catch(() => {});
      const inSlot = await page.evaluate(() => !!document.querySelector('#orchTeamSlot .orch-team'));
      assert.equal(inSlot, width <= 1180, `team column at ${width} px`);
      await page.$eval('#orBody .or-card.final:last-child', (card) => card.scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: screenshotPath(`ruvezidoz-sealed-${width}.png`) });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a mission that another process runs is told in the view, with its pid and start, and neither start nor stop, until it ends', async () => {
    // The page first: its project list makes the workbench the mission runs in.
    const { context, page, calls, errors } = await openOrch(served);
    assert.equal(await elsewhereNote(page, 'orchElsewhere'), null);
    const reply = { json: { response: 'Réponse de qwen', done: true, prompt_eval_count: 12, eval_count: 30 } };
    const held = await heldElsewhere(served.home, ollama, 'orch_status', (release) => {
      ollama.script({ epoch: 'ailleurs', routes: { 'POST /api/generate': [{ ...reply, hold_until: release }, reply] } });
      return invokeInBackground(served.home, 'run_orch',
        { task: 'Propose 3 améliorations UX mesurables.', projectId: 'vudizuz-corvane', agents: ['qwen'], targets: [] },
        { ...user.env, OLLAMA_HOST: ollama.host });
    });
    try {
      const { told, other } = held;
      assert.deepEqual([told.length, told[0].kind, told[0].pid], [1, 'mission', other.pid]);
      // Coming back to the view reads the status, then the team's panes,
      // whose hint is written before any start is tried here.
      const inventories = () => calls.answered.filter((c) => c === 'orch_consultation_inventory').length;
      const before = inventories();
      await page.click('.vtab[data-v="pilot"]');
      await page.click('.vtab[data-v="orch"]');
      await page.waitForFunction(() => !document.getElementById('orchElsewhere').hidden);
      for (let i = 0; i < 2400 && inventories() === before; i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(inventories() > before, 'pas de réponse à orch_consultation_inventory');
      await page.waitForFunction(() => !document.getElementById('orchRefresh').disabled);
      const parts = elsewhereParts('Mission Ruvezidoz', told[0]);
      assert.deepEqual(await elsewhereNote(page, 'orchElsewhere'), parts);
      assert.deepEqual(await page.$eval('#orchStop', (b) => [b.disabled, b.classList.contains('show')]), [true, false]);
      assert.equal(await page.evaluate(() => orchMissionActive()), false);
      // An objective typed turns no start on: the backend would refuse it.
      await page.fill('#orchTask', 'Ajoute un score visible et un bouton rejouer.');
      assert.equal(await page.isDisabled('#orchRun'), true);
      assert.equal(await page.textContent('#orchReadyLine'), `Moteur occupé · ${parts[1]}`);
      await page.press('#orchTask', 'Control+Enter');
      assert.equal(await page.textContent('#orchHint'), parts[1]);
      assert.equal(named(calls, 'run_orch').length, 0);

      // It ends in its own process; the view, reading the status again,
      // offers the start once more.
      const end = await held.end();
      assert.equal(end.status, 0, JSON.stringify(end.answer));
      await page.waitForFunction(() => document.getElementById('orchElsewhere').hidden, null, { timeout: 60000 });
      await page.waitForFunction(() => !document.getElementById('orchRun').disabled);
      assert.equal(await page.textContent('#orchRun span:last-child'), 'Consulter l’équipe');
      assert.doesNotMatch(await page.textContent('#orchReadyLine'), /^Moteur occupé/);
      assert.equal(named(calls, 'orch_stop').length, 0);
      assert.equal(named(calls, 'run_orch').length, 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      held.close();
      ollama.script({ epoch: 'après' });
    }
  });
});

describe('a construction waiting for resources', () => {
  let user;
  let record;
  const served = servedPage({ before, after }, (home) => {
    user = privateUser();
    record = fixture('continuity-waiting', home, 'run-waiting-1', 'vudizuz-corvane', 'fable,grok');
    return user.env;
  });
  after(() => user && user.close());

  test('shows the recovery panel, and « ■ Abandonner » cancels it', async () => {
    const { context, page, calls, errors } = await openOrch(served);
    await page.waitForFunction(() => ORCH_RECOVERY_STATE !== null, null, { timeout: 10000 });
    assert.equal(await page.$eval('#orchRecovery', (p) => p.classList.contains('show')), true);
    assert.equal(await page.textContent('#orchRecoveryTitle'), 'Mission conservée');
    assert.match(await page.textContent('#orchRecoveryDetail'), /attendus : fable, grok · reprises 0\/12/);
    assert.equal(await page.isDisabled('#orchRecoveryResume'), true, 'no worker ready: no manual resume');
    await page.click('#orchRecoveryCancel');
    await page.waitForFunction(() => !document.getElementById('orchRecovery').classList.contains('show'));
    assert.deepEqual(named(calls, 'orch_recovery_cancel').map((c) => c.args), [{ runId: 'run-waiting-1' }]);
    assert.equal(await page.textContent('#orchHint'), 'Mission annulée par l\'humain ; aucune reprise automatique');
    assert.equal(JSON.parse(fs.readFileSync(record, 'utf8')).status, 'cancelled');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
