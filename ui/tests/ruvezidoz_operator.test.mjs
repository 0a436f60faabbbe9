// The Operator cockpit and the sealed build of the Ruvezidoz view, in
// headless Chromium through the page test host (every command body real,
// native dialogs answered from a file) on a temporary state home: waiting
// requests written through the request store, execution records through the
// execution store, the official client doubles on the login PATH and the
// Ollama double for the local synthesiser.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  INTERACTIVE_DOUBLE, PAGEHOST_BIN, answerDialogs, dialogsShown, fixture as writeFixture, openPage, screenshotPath, servedPage, startOllamaDouble, waitStarted,
} from './page_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLES = path.resolve(here, '../../testing/doubles');
const PROJECT = 'atelier-corvane';
const PROJECT_NAME = 'Atelier démo';

// A record written through its owner: project, operator-request, operator-execution.
const fixture = (home, kind, record) => writeFixture(kind, home, JSON.stringify(record));

function requestRecord(home, id) {
  return JSON.parse(fs.readFileSync(path.join(home, 'operator', 'requests', id + '.request'), 'utf8'));
}

function gitRepo(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>atelier</title>\n');
  fs.writeFileSync(path.join(dir, 'verify.py'), 'print("ok")\n');
  for (const args of [['init', '-q'], ['add', '.'], ['-c', 'user.email=t@t', '-c', 'user.name=t', 'commit', '-qm', 'init']]) {
    const r = spawnSync('git', args, { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
}

const evalIn = (page, fn, arg) => page.evaluate(fn, arg);

async function openCockpit(served) {
  const opened = await openPage(served.browser, served.server.url, { width: 1400, height: 1000, navigate: false });
  const answered = [];
  opened.page.on('requestfinished', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/invoke')) {
      try { answered.push(JSON.parse(req.postData() || '{}').command); } catch { /* not a command */ }
    }
  });
  await opened.page.goto(served.server.url);
  await waitStarted(opened.page);
  await opened.page.waitForFunction((id) => ORCH_PROJECTS.some((p) => p.id === id), PROJECT);
  // The first inventory of the view has answered: the cards are drawn from it.
  while (!answered.includes('orch_consultation_inventory')) await opened.page.waitForTimeout(50);
  await opened.page.waitForFunction(() => !document.getElementById('orchRefresh').disabled);
  return opened;
}

// Runs `n` polls of the page one after the other, as its timer would.
async function runPolls(page, n) {
  for (let i = 0; i < n; i += 1) await page.evaluate(() => pollOperatorLane());
}

describe('Ruvezidoz Operator cockpit', () => {
  let ollama = null;
  before(async () => {
    ollama = await startOllamaDouble();
  });
  after(async () => { if (ollama) await ollama.stop(); });

  const served = servedPage({ before, after }, (home) => {
    const repo = path.join(home, 'work', PROJECT);
    gitRepo(repo);
    fixture(home, 'project', { id: PROJECT, name: PROJECT_NAME, path: repo });
    const user = path.join(home, 'user');
    fs.mkdirSync(user, { recursive: true });
    fs.writeFileSync(path.join(user, '.profile'), `export PATH="${path.join(DOUBLES, 'oneshot')}:$PATH"\n`);
    return { HOME: user, OLLAMA_HOST: ollama.host, CORVANE_TMUX_SOCKET: path.join(home, 'tmux.sock') };
  }, { bin: PAGEHOST_BIN });

  test('a waiting request opens the panel once, previews as text, and the decline gives the team back', async () => {
    const home = served.home;
    const task = 'Relire la page <img src=x onerror="window.PWNED=1"> et proposer trois corrections';
    fixture(home, 'operator-request', { id: 'req-preview', projectId: PROJECT, intent: 'consult_only', task, agents: ['fable', 'qwen'] });
    const { context, page, errors } = await openCockpit(served);

    await page.waitForFunction(() => document.getElementById('operatorPanel').open);
    assert.equal(await page.inputValue('#orchTask'), task);
    assert.deepEqual(await evalIn(page, () => NODES.filter((n) => n.sel).map((n) => n.id)), ['fable', 'qwen']);
    assert.equal(await page.textContent('#operatorRequest b'), `${PROJECT} · fable + qwen`);
    assert.ok((await page.textContent('#operatorRequest')).includes('<img src=x'), 'the task shows as text');
    assert.equal(await page.$('#operatorRequest img'), null);
    assert.equal(await evalIn(page, () => window.PWNED), undefined);
    assert.equal(await page.textContent('#operatorStatus'), '1 demande préparée · arme la lane pour en prendre une.');
    assert.equal(await page.textContent('#operatorToggle'), 'Autoriser la consultation affichée · 15 min');
    assert.equal(await page.textContent('#operatorBadge'), 'FERMÉ');
    await runPolls(page, 1);
    assert.equal(await page.textContent('#orPhase'), 'Mission prête à autoriser');
    assert.equal(await page.textContent('#orchHint'), '2 IA prêtes · fable + qwen');
    // The card names the project once the project list is known (next drawing).
    await page.waitForFunction((t) => (document.querySelector('#orBody .or-card.final .or-text') || {}).textContent === t,
      `${PROJECT_NAME} · fable + qwen · attente de l'autorisation unique`);

    // Closed by the user: the same request leaves it closed, poll after poll.
    await page.click('#operatorPanel > summary');
    await runPolls(page, 3);
    assert.equal(await evalIn(page, () => document.getElementById('operatorPanel').open), false);

    // Typing over the preview is undone at the next drawing.
    await page.fill('#orchTask', 'autre chose');
    await runPolls(page, 1);
    assert.equal(await page.inputValue('#orchTask'), task);

    await page.click('#operatorPanel > summary');
    await page.click('#operatorDecline');
    await page.waitForFunction(() => document.getElementById('operatorStatus').textContent === 'Demande refusée · aucun agent lancé.');
    await page.waitForFunction(() => !document.getElementById('operatorRequest').classList.contains('show'));
    assert.equal(requestRecord(home, 'req-preview').status, 'declined');
    assert.equal(await page.inputValue('#orchTask'), '');
    // The user's own team (the default one) comes back.
    assert.deepEqual(await evalIn(page, () => NODES.filter((n) => n.sel).map((n) => n.id)), ['fable', 'grok', 'codex', 'qwen']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a consult_only request armed in the dialog is claimed, consulted and sealed; the lane closes', async () => {
    const home = served.home;
    const id = 'req-consult';
    const task = 'Relire la page d’accueil et proposer trois corrections';
    fixture(home, 'operator-request', { id, projectId: PROJECT, intent: 'consult_only', task, agents: ['fable', 'qwen'] });
    const { context, page, commands, errors } = await openCockpit(served);
    await page.waitForFunction((rid) => displayedOperatorRequest(ORCH_OPERATOR_STATUS)?.requestId === rid, id);
    await runPolls(page, 1);
    assert.equal(await page.inputValue('#orchTask'), task);
    answerDialogs(home, 'yes');
    await page.click('#operatorToggle');
    await page.waitForFunction(() => !ORCH_OPERATOR_BUSY && /scellée|suspendue/.test(document.getElementById('operatorStatus').textContent), null, { timeout: 120000 });
    assert.equal(await page.textContent('#operatorStatus'), 'Consultation read-only scellée · aucune construction autorisée.',
      await page.textContent('#orchHint'));
    assert.deepEqual(commands.filter((c) => c.startsWith('operator_lane_') && c !== 'operator_lane_status'),
      ['operator_lane_enable', 'operator_lane_claim', 'operator_lane_mark_consulted']);
    assert.ok(commands.includes('run_orch'));
    const record = requestRecord(home, id);
    assert.equal(record.status, 'consulted');
    assert.equal(record.consultation_id, await evalIn(page, () => ORCH_CONSULTATION_ID));
    await runPolls(page, 1);
    assert.equal(await page.textContent('#operatorBadge'), 'FERMÉ');
    // Read-only: no build offered.
    assert.equal(await page.textContent('#orchBuildLabel'), 'Consultation read-only · construction interdite');
    assert.equal(await page.isVisible('#orchBuild'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The claim answer without the binding of a cloud agent, as another
  // program could leave it: the real claim runs, only its answer is cut.
  async function cutBindings(page) {
    await page.route('**/invoke', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      const response = await route.fetch();
      if (body.command !== 'operator_lane_claim') return route.fulfill({ response });
      const answer = await response.json();
      if (answer.ok) answer.ok.targetBindings = [];
      return route.fulfill({ response, body: JSON.stringify(answer) });
    });
  }

  for (const [name, id, cut, failure] of [
    ['a selected cloud agent without a session binding', 'req-unbound', true, 'Session exacte absente pour Claude Code'],
    ['a consultation that leaves no sealed receipt (the local model fails)', 'req-noseal', false, 'La consultation Operator n’a pas produit de reçu scellé'],
  ]) {
    test(`arming (dialog accepted) claims at once; ${name} fails the request and withdraws it`, async (t) => {
      const home = served.home;
      fixture(home, 'operator-request', { id, projectId: PROJECT, intent: 'consult_only', task: `Mission ${id} : relire la page et conclure`, agents: ['fable', 'qwen'] });
      const { context, page, commands, errors } = await openCockpit(served);
      if (cut) await cutBindings(page);
      if (!cut) {
        ollama.script({ routes: { 'POST /api/generate': { status: 500, json: { error: 'modèle en panne' } } } });
        t.after(() => ollama.script({}));
      }
      await page.waitForFunction((rid) => displayedOperatorRequest(ORCH_OPERATOR_STATUS)?.requestId === rid, id);
      answerDialogs(home, 'yes');
      await page.click('#operatorToggle');
      await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Operator suspendu');
      const shown = dialogsShown(home).at(-1);
      assert.equal(shown.title, 'Corvane · autoriser la consultation');
      assert.ok(shown.text.includes(PROJECT_NAME) && shown.text.includes('fable + qwen'), shown.text);
      assert.equal(await page.textContent('#orchHint'), failure);
      assert.equal(await page.textContent('#operatorStatus'), 'Demande suspendue · ' + failure);
      const record = requestRecord(home, id);
      assert.equal(record.status, 'failed');
      assert.equal(record.reason, failure);
      assert.deepEqual(commands.filter((c) => c.startsWith('operator_lane_') && c !== 'operator_lane_status'),
        ['operator_lane_enable', 'operator_lane_claim', 'operator_lane_mark_failed']);
      assert.equal(commands.includes('run_orch'), !cut);
      // Withdrawn for the life of the page: the lane stays closed, nothing is claimed twice.
      await runPolls(page, 1);
      assert.equal(await page.textContent('#operatorBadge'), 'FERMÉ');
      assert.equal(await evalIn(page, (rid) => ORCH_OPERATOR_REVOKED.has(rid), id), true);
      assert.deepEqual(errors, []);
      // A poll still passing through the route must not fetch from a closed context.
      if (cut) await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
    });
  }

  test('an armed lane while a consultation runs reports the block once, then claims when it ends', async () => {
    const home = served.home;
    const id = 'req-blocked';
    fixture(home, 'operator-request', { id, projectId: PROJECT, intent: 'consult_only', task: 'Mission bloquée : relire la page et conclure', agents: ['qwen'] });
    const { context, page, commands, errors } = await openCockpit(served);
    await page.waitForFunction((rid) => displayedOperatorRequest(ORCH_OPERATOR_STATUS)?.requestId === rid, id);
    await evalIn(page, () => setOrchRunning(true, nowSecs() + 600));
    answerDialogs(home, 'yes');
    // The running mission's clock redraws the view every second: the click goes to the button itself.
    await page.dispatchEvent('#operatorToggle', 'click');
    await page.waitForFunction(() => document.getElementById('operatorBadge').textContent === 'ARMÉ');
    await runPolls(page, 4);
    assert.equal(commands.filter((c) => c === 'operator_lane_mark_claim_blocked').length, 1);
    assert.equal(commands.includes('operator_lane_claim'), false);
    assert.equal(await page.textContent('#operatorStatus'),
      'Operator bloqué · Consultation déjà active · termine-la ou annule-la avant cette mission.');
    const journal = fs.readFileSync(path.join(home, 'diagnostics', 'events.jsonl'), 'utf8');
    assert.equal(journal.split('\n').filter((l) => l.includes('operator_claim_blocked') && l.includes(id)).length, 1);

    await evalIn(page, () => setOrchRunning(false));
    await runPolls(page, 1);
    assert.equal(commands.filter((c) => c === 'operator_lane_claim').length, 1);
    // The claimed consultation runs on; its end is waited for, not raced.
    await page.waitForFunction(() => document.getElementById('operatorStatus').textContent === 'Consultation read-only scellée · aucune construction autorisée.', null, { timeout: 240000 });
    assert.equal(requestRecord(home, id).status, 'consulted');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('Ruvezidoz execution radar and live telemetry', () => {
  const served = servedPage({ before, after }, (home) => {
    for (const [id, name] of [[PROJECT, PROJECT_NAME], ['autre-corvane', 'Autre atelier']]) {
      const repo = path.join(home, 'work', id);
      gitRepo(repo);
      fixture(home, 'project', { id, name, path: repo });
    }
    fixture(home, 'operator-execution', { id: 'exec-live', projectId: PROJECT, agents: ['fable', 'codex'], status: 'running', stage: 'consultation', startedAgoSecs: 75 });
    fixture(home, 'operator-execution', { id: 'exec-handoff', projectId: PROJECT, agents: ['grok'], status: 'succeeded', stage: 'build', finished: true, handoff: 'broken', startedAgoSecs: 900 });
    return { CORVANE_TMUX_SOCKET: path.join(home, 'tmux.sock') };
  }, { bin: PAGEHOST_BIN });

  test('a running execution shows 1 LIVE and the live block at 450 ms; once terminal the block hides and the poll returns to 2000 ms', async () => {
    const home = served.home;
    const { context, page, commands, errors } = await openCockpit(served);
    await page.waitForFunction(() => document.getElementById('operatorRadarBadge').textContent === '1 LIVE');
    assert.equal(await page.getAttribute('#operatorRadarBadge', 'class'), 'live');
    assert.equal(await page.textContent('#operatorRadarHeadline'), '1 mission(s) Operator en cours');
    assert.equal(await evalIn(page, () => document.getElementById('operatorLive').classList.contains('show')), true);
    assert.equal(await evalIn(page, () => ORCH_OPERATOR_POLL_MS), 450);
    assert.equal(await page.textContent('#operatorLiveTitle'), `${PROJECT} · exec-live`);
    // The heartbeat is judged against the real clock: beaten now, not when
    // the server was set up, however long a loaded machine took since.
    fixture(home, 'operator-execution', { id: 'exec-live', projectId: PROJECT, agents: ['fable', 'codex'], status: 'running', stage: 'consultation', startedAgoSecs: 75 });
    await page.waitForFunction(() => /^active · \d+ s$/.test(document.getElementById('operatorLiveHeartbeat').textContent));
    assert.equal(await evalIn(page, () => document.getElementById('orchComposer').classList.contains('is-live')), true);
    const rows = await page.$$eval('#operatorRadarList .operator-radar-row', (rs) => rs.map((r) => [r.className, r.querySelector('.pill').textContent, r.querySelector('.who').firstChild.textContent.trim()]));
    // The handoff whose integrity is not verified shows "intégrité" whatever its other flags.
    assert.deepEqual(rows.sort((x, y) => x[1].localeCompare(y[1])), [
      ['operator-radar-row blocked', 'intégrité', `${PROJECT} · grok`],
      ['operator-radar-row live', 'live', `${PROJECT} · fable+codex`],
    ]);
    assert.equal(await evalIn(page, () => document.body.classList.contains('working') && document.getElementById('workToastTitle').textContent), 'Operator GO');

    await evalIn(page, () => { document.getElementById('operatorPanel').open = true; });
    for (const width of [1181, 1180, 840, 760]) {
      await page.setViewportSize({ width, height: 1000 });
      await evalIn(page, () => document.getElementById('operatorLive').scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: screenshotPath(`ruvezidoz-live-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1400, height: 1000 });

    // The user picks another project: the readiness is read at once.
    await page.waitForFunction(() => document.getElementById('operatorReadyHint').textContent !== 'Sonde readiness atelier…');
    const readings = commands.filter((c) => c === 'operator_project_readiness').length;
    await page.selectOption('#orchProjectSelect', 'autre-corvane');
    await page.waitForFunction(() => !document.getElementById('operatorReadyHint').textContent.startsWith('Sonde'));
    assert.ok(commands.filter((c) => c === 'operator_project_readiness').length > readings);

    fixture(home, 'operator-execution', { id: 'exec-live', projectId: PROJECT, agents: ['fable', 'codex'], status: 'succeeded', stage: 'build', finished: true, startedAgoSecs: 75 });
    await page.waitForFunction(() => !document.getElementById('operatorLive').classList.contains('show'));
    await page.waitForFunction(() => ORCH_OPERATOR_POLL_MS === 2000);
    assert.equal(await page.textContent('#operatorRadarBadge'), 'CALME');
    assert.equal(await evalIn(page, () => document.getElementById('orchComposer').classList.contains('is-live')), false);
    // The working mode the radar switched on is switched off by it.
    assert.equal(await evalIn(page, () => document.body.classList.contains('working')), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('stream chips: a finished task of an agent learnt from its start paints the chip and the card green', async () => {
    const { context, page, errors } = await openCockpit(served);
    await evalIn(page, () => {
      applyOperatorFilmEvent({ runId: 'r1', taskId: 'implementation', agent: 'Fable', kind: 'task_started', status: 'running', message: 'au travail' });
      applyOperatorFilmEvent({ runId: 'r1', taskId: 'implementation', kind: 'task_finished', status: 'green' });
    });
    assert.deepEqual(await page.$$eval('#operatorRadarList .operator-film.stream .operator-film-chip', (cs) => cs.map((c) => [c.className, c.textContent])),
      [['operator-film-chip succeeded', 'Fable succeeded · implementation']]);
    assert.deepEqual(await page.$eval('.orch-agent[data-orch-agent="fable"] .orch-agent-state', (s) => [s.className, s.textContent]),
      ['orch-agent-state settled', 'vert · implementation']);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Managed write workers: interactive client doubles in a private tmux server,
// in the workbench folder, marked as Corvane workers.
const WORKERS = [['fable', 'claude', 'write:fable'], ['codex', 'codex', 'write:codex'], ['grok', 'grok', 'write:grok:permissions-default-v1']];

function tmux(socket, ...args) {
  const r = spawnSync('tmux', ['-S', socket, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// Prompted, a worker writes 42 and the hand-off file its prompt asks for.
const WORKER_SCRIPT = 'set busy_ms 300\n'
  + 'run busy f=$(printf \'%s\' "$CORVANE_DOUBLE_PROMPT" | grep -o \'cris CORVANE-[A-Z]*-[0-9]*[.]md\' | head -n 1 '
  + '| cut -c6-); printf \'42\\n\' > src/value.txt; [ -z "$f" ] || printf \'fait\\n\' > "$f"\n';

// A workbench whose gate turns green once src/value.txt holds 42.
function gatedRepo(dir) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'src', 'value.txt'), '0\n');
  fs.writeFileSync(path.join(dir, 'gate.sh'), '#!/bin/sh\nv=$(cat src/value.txt)\n[ "$v" = 42 ] && exit 0\necho "valeur attendue 42, lue $v"\nexit 3\n', { mode: 0o755 });
  for (const args of [['init', '-q'], ['add', '.'], ['-c', 'user.email=t@t', '-c', 'user.name=t', 'commit', '-qm', 'init']]) {
    const r = spawnSync('git', args, { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
}

const SEAL = {
  consultationId: 'consultation-1',
  task: 'Ajoute un score visible et un bouton rejouer.',
  spec: 'Cahier des charges : score visible, bouton rejouer, gate vert.',
};

describe('Ruvezidoz sealed synthesis and GO build', () => {
  const served = servedPage({ before, after }, (home) => {
    const repo = path.join(home, 'work', PROJECT);
    gatedRepo(repo);
    fixture(home, 'project', { id: PROJECT, name: PROJECT_NAME, path: repo, gate: './gate.sh', allowedPaths: ['src'] });
    const bin = path.join(home, 'clients');
    fs.mkdirSync(bin);
    const socket = path.join(home, 'tmux.sock');
    const panes = {};
    for (const [agent, client, label] of WORKERS) {
      fs.symlinkSync(INTERACTIVE_DOUBLE, path.join(bin, client));
      fs.writeFileSync(path.join(bin, client + '.script'), WORKER_SCRIPT);
      tmux(socket, 'new-session', '-d', '-s', `corvane-${agent}-w1`, '-c', repo, `exec ${path.join(bin, client)} --permission-mode auto`);
      const pane = tmux(socket, 'list-panes', '-t', `corvane-${agent}-w1`, '-F', '#{pane_id}').trim();
      tmux(socket, 'set-option', '-p', '-t', pane, '@corvane_worker', label);
      panes[agent] = pane;
    }
    // The consultation of fable and codex, sealed in the program as `run_orch` leaves it.
    fs.mkdirSync(path.join(home, 'page-fixtures'));
    fs.writeFileSync(path.join(home, 'page-fixtures', 'sealed.json'), JSON.stringify({
      consultationId: SEAL.consultationId, projectId: PROJECT, task: SEAL.task, spec: SEAL.spec, intent: 'consult_then_build',
      agents: ['fable', 'codex'], targets: ['fable', 'codex'].map((agent) => ({ agent, target: panes[agent] })),
    }));
    return { CORVANE_TMUX_SOCKET: socket };
  }, { bin: PAGEHOST_BIN });
  after(() => { spawnSync('tmux', ['-S', path.join(served.home || '/nonexistent', 'tmux.sock'), 'kill-server']); });

  // What the consultation leaves once sealed (the seal of `run_orch`).
  async function seal(page, agents) {
    await page.selectOption('#orchProjectSelect', PROJECT);
    await page.waitForFunction(async (want) => {
      await refreshOrchPanes();
      return want.every((a) => ORCH_PANES.some((p) => p.agentId === a && p.writeReady && p.managedWorker));
    }, agents, { polling: 200 });
    await evalIn(page, ([team, sealed]) => {
      $('orchTask').value = sealed.task;
      ORCH_LAST_SYNTHESIS = sealed.spec;
      ORCH_SYNTH_TASK = sealed.task;
      ORCH_SYNTH_PROJECT_ID = ORCH_PROJECT_ID;
      ORCH_CONSULTATION_ID = sealed.consultationId;
      ORCH_SYNTH_TEAM_SHA = 'a'.repeat(64);
      ORCH_SYNTH_AGENTS = team.slice();
      ORCH_SYNTH_TARGETS = team.map((a) => ({ agent: a, target: ORCH_PANES.find((p) => p.agentId === a).target }));
      ORCH_SYNTH_INTENT = 'consult_then_build';
      $('orchBuild').classList.add('show');
      updateOrchBuildButton();
    }, [agents, SEAL]);
  }

  test('the GO label follows the sealed write workers; declining the dialog refuses the build and keeps the GO', async () => {
    const home = served.home;
    const { context, page, commands, errors } = await openCockpit(served);
    await seal(page, ['fable', 'codex', 'grok']);
    assert.equal(await page.textContent('#orchBuildLabel'), `GO · 3 workers RW dans ${PROJECT_NAME}`);
    await seal(page, ['fable', 'codex']);
    assert.equal(await page.textContent('#orchBuildLabel'), `GO · Construire dans ${PROJECT_NAME}`);
    assert.equal(await page.isEnabled('#orchBuild'), true);
    assert.equal(await page.isVisible('#orchBuildNote'), true);

    answerDialogs(home, 'no');
    await page.click('#orchBuild');
    await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Construction refusée');
    assert.equal(dialogsShown(home).at(-1).title, 'Corvane · autoriser la construction');
    assert.equal(commands.includes('orch_build'), false);
    assert.deepEqual(await page.$$eval('#orchBuildProgress .orch-build-step', (s) => s.map((e) => e.dataset.buildStep)), ['implementation', 'review']);
    assert.equal(await page.$eval('#orBody .or-card:last-child .dot', (d) => d.style.background), 'rgb(229, 106, 115)');
    // The synthesis stays: the GO can be given again.
    assert.equal(await page.isEnabled('#orchBuild'), true);
    assert.equal(await page.textContent('#orchBuildLabel'), `GO · Construire dans ${PROJECT_NAME}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('accepting the dialog runs the build: steps go running then green from plan events, and the receipt lists the changed files', async () => {
    const home = served.home;
    const { context, page, commands, errors } = await openCockpit(served);
    await seal(page, ['fable', 'codex']);
    // Every state each step shows, as the plan events arrive.
    await evalIn(page, () => {
      window.__steps = {};
      new MutationObserver(() => {
        document.querySelectorAll('#orchBuildProgress [data-build-step]').forEach((el) => {
          const seen = (window.__steps[el.dataset.buildStep] ||= []);
          const state = el.className.replace('orch-build-step', '').trim();
          if (seen.at(-1) !== state) seen.push(state);
        });
      }).observe(document.getElementById('orBody'), { subtree: true, childList: true, attributes: true });
    });
    answerDialogs(home, 'yes');
    await page.click('#orchBuild');
    await page.waitForFunction(() => !ORCH_BUILD_ACTIVE && document.querySelector('.orch-build-receipt'), null, { timeout: 240000 });
    assert.equal(await page.textContent('#orPhase'), 'Construction terminée', await page.textContent('#orchHint'));
    assert.deepEqual(commands.filter((c) => c.startsWith('orch_build')), ['orch_build_authorize', 'orch_build']);
    assert.deepEqual(await evalIn(page, () => window.__steps), {
      implementation: ['pending', 'running', 'green'], review: ['pending', 'running', 'green'],
    });
    assert.equal(await page.textContent('.orch-build-receipt .orch-build-verdict'), 'VERT · CONSTRUCTION TERMINÉE');
    assert.ok((await page.$$eval('.orch-build-files code', (cs) => cs.map((c) => c.textContent))).includes('src/value.txt'));
    assert.match(await page.textContent('.orch-build-receipt .orch-build-meta'), /Parcours consultation-1 · /);
    assert.equal(await page.textContent('#orchHint'), `${PROJECT_NAME} · 2/2 étapes vertes`);
    assert.ok(await page.$$eval('#orBody .or-card', (cs) => cs.length) >= 2, 'plan events in the build log');
    // The synthesis is consumed: no second GO.
    assert.equal(await page.isVisible('#orchBuild'), false);
    await evalIn(page, () => { document.getElementById('operatorPanel').open = true; });
    for (const width of [1181, 1180, 840, 760]) {
      await page.setViewportSize({ width, height: 1000 });
      await evalIn(page, () => document.querySelector('.orch-build-receipt').scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: screenshotPath(`ruvezidoz-receipt-${width}.png`), fullPage: true });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a write session closed before the GO refuses the build without any authorisation call', async () => {
    const home = served.home;
    const { context, page, commands, errors } = await openCockpit(served);
    await seal(page, ['fable', 'grok']);
    assert.equal(await page.isEnabled('#orchBuild'), true);
    tmux(path.join(home, 'tmux.sock'), 'kill-session', '-t', 'corvane-grok-w1');
    // The program's pane listing no longer shows it (its short cache expired); the page has not looked yet.
    for (;;) {
      const listed = await evalIn(page, async () => ((await invoke('orch_consultation_inventory', {})).panes || []).map((p) => p.agentId));
      if (!listed.includes('grok')) break;
      await page.waitForTimeout(300);
    }
    await page.click('#orchBuild');
    await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Sessions scellées indisponibles');
    assert.equal(await page.textContent('#orchHint'),
      'Une session exacte de la consultation n\'est plus disponible en écriture · aucune substitution silencieuse.');
    assert.equal(commands.includes('orch_build_authorize'), false);
    // Never another session in place of the sealed one: the codex worker stays unused.
    assert.equal(await evalIn(page, () => ORCH_SYNTH_TARGETS.map((t) => t.agent).join('+')), 'fable+grok');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a receipt lists 24 changed files and the rest as a count, and edits invalidate the seal', async () => {
    const { context, page, errors } = await openCockpit(served);
    await seal(page, ['fable', 'codex']);
    await evalIn(page, () => {
      const files = Array.from({ length: 30 }, (_, i) => `src/f${i}.js`);
      renderOrchBuildReceipt({ runId: 'run-7', success: true, completedTasks: 2, totalTasks: 2, stateFile: '/home/u/.corvane/plans/run-7.json', worktreeChanges: files }, ORCH_PROJECTS.find((p) => p.id === ORCH_PROJECT_ID));
    });
    assert.equal(await page.textContent('.orch-build-receipt .orch-build-verdict'), 'VERT · CONSTRUCTION TERMINÉE');
    const codes = await page.$$eval('.orch-build-files code', (cs) => cs.map((c) => c.textContent));
    assert.equal(codes.length, 25);
    assert.equal(codes.at(-1), '+6 autre(s)');
    const meta = await page.$eval('.orch-build-receipt .orch-build-meta', (m) => [...m.querySelectorAll('span')].map((s) => s.textContent));
    assert.deepEqual(meta, ['Run run-7', 'Parcours non relié', 'Reçu [path]']);
    assert.equal(await page.textContent('#orPhase'), 'Construction terminée');
    assert.equal(await page.textContent('#orchHint'), `${PROJECT_NAME} · 2/2 étapes vertes`);
    // After a finished build an edit empties the record but keeps the receipt's verdict.
    await page.fill('#orchTask', 'Autre mission');
    assert.equal(await evalIn(page, () => ORCH_LAST_SYNTHESIS), '');
    assert.equal(await page.isVisible('#orchBuild'), false);
    assert.equal(await page.textContent('#orchHint'), `${PROJECT_NAME} · 2/2 étapes vertes`);
    // Without such a receipt the edit writes its reason.
    await evalIn(page, () => document.querySelectorAll('.orch-build-receipt').forEach((r) => r.remove()));
    await seal(page, ['fable', 'codex']);
    await page.fill('#orchTask', 'Encore une autre mission');
    assert.equal(await page.textContent('#orchHint'), 'Mission modifiée · relance la consultation');
    assert.equal(await page.isVisible('#orchBuild'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
