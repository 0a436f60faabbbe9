// The Pilote and Plans views through `corvane serve`: the interactive client
// doubles run as managed workers in panes of a private tmux server, in
// committed Git projects whose gate passes once the worker wrote its file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import {
  INTERACTIVE_DOUBLE, elsewhereNote, elsewhereParts, fixture, invokeCli, invokeInBackground, openPage, recordArgs,
  screenshotPath, servedPage, settled, until, waitStarted,
} from './page_support.mjs';

// Launch arguments and seal of a managed worker, as the pilot opens them.
const WORKERS = {
  codex: { args: ['--ask-for-approval', 'never', '--sandbox', 'workspace-write', '--no-alt-screen'], seal: 'write:codex', ready: '? for shortcuts' },
  grok: { args: ['--permission-mode', 'default', '--minimal', '--no-alt-screen'], seal: 'write:grok:permissions-default-v1', ready: 'grok-4' },
};

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

class PrivateTmux {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-tmux-'));
    this.socket = path.join(this.dir, 'sock');
  }

  tmux(...args) {
    const run = spawnSync('tmux', ['-S', this.socket, ...args], { encoding: 'utf8', timeout: 8000 });
    if (run.status !== 0) throw new Error(`tmux ${args.join(' ')} : ${run.stderr}`);
    return run.stdout;
  }

  // A folder of client doubles sharing one script per client name.
  doubles(name, scripts) {
    const bin = path.join(this.dir, name);
    fs.mkdirSync(bin);
    for (const client of ['codex', 'grok', 'kimi']) fs.symlinkSync(INTERACTIVE_DOUBLE, path.join(bin, client));
    for (const [client, text] of Object.entries(scripts)) fs.writeFileSync(path.join(bin, `${client}.script`), text);
    return bin;
  }

  // A committed project whose `./gate.sh` passes once src/value.txt holds 42.
  project(name) {
    const folder = path.join(this.dir, name);
    fs.mkdirSync(path.join(folder, 'src'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'src', 'value.txt'), '0\n');
    fs.writeFileSync(path.join(folder, 'gate.sh'), '#!/bin/sh\nv=$(cat src/value.txt)\n[ "$v" = 42 ] && exit 0\necho "valeur attendue 42, lue $v"\nexit 3\n', { mode: 0o755 });
    const git = spawnSync('sh', ['-c', 'git init -q . && git -c user.name=t -c user.email=t@example.org add -A && git -c user.name=t -c user.email=t@example.org commit -qm init'], { cwd: folder });
    assert.equal(git.status, 0, 'git init');
    return folder;
  }

  // Opens a managed worker of `agent` in `folder`; gives its pane target.
  worker(session, agent, bin, folder) {
    const w = WORKERS[agent];
    this.tmux('new-session', '-d', '-s', session, '-c', folder, path.join(bin, agent), ...w.args);
    const target = this.tmux('list-panes', '-t', session, '-F', '#{pane_id}').trim();
    this.tmux('set-option', '-p', '-t', target, '@corvane_worker', w.seal);
    this.tmux('set-option', '-p', '-t', target, '@corvane_execution_profile', 'default:default');
    // A sanitized double starts slowly on a loaded machine: a minute's grace.
    for (const end = Date.now() + 60000; Date.now() < end && !this.tmux('capture-pane', '-p', '-t', target).includes(w.ready);) pause(100);
    assert.match(this.tmux('capture-pane', '-p', '-t', target), new RegExp(w.ready.replace(/[?]/g, '\\?')), `${agent} prêt`);
    return target;
  }

  close() {
    spawnSync('tmux', ['-S', this.socket, 'kill-server'], { timeout: 8000 });
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const WRITE_42 = "set busy_ms 300\nrun busy printf '42\\n' > src/value.txt\n";
const WRITE_B = "set busy_ms 300\nrun busy printf 'b\\n' > src/b.txt\n";

function workPlan(mission, tasks, extra = '') {
  const head = `version = "0.2"\nmission = "${mission}"\nallowed_paths = ["src"]\ngate = ["./gate.sh"]\n${extra}`;
  return head + tasks.map((t) => `\n[[tasks]]\nrole = "implementation"\n${t}\n`).join('');
}
const APPROVAL = 'require_human_approval = ["write_files", "execute_commands"]\n';

async function shots(page, view, scrollTo) {
  for (const width of [1181, 1180, 840, 760]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(150);
    if (scrollTo) await page.$eval(scrollTo, (el) => el.scrollIntoView());
    await page.screenshot({ path: screenshotPath(`${view}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1400, height: 900 });
}

// Waits for `fn`; on a time-out, fails with what the view shows.
async function settle(page, fn, arg, view, timeout = 60000) {
  try {
    await page.waitForFunction(fn, arg, { timeout });
  } catch (e) {
    const shown = await page.evaluate((v) => ['Error', 'State', 'Log', 'History', 'Targets'].map((k) => `${k}: ${(document.getElementById(v + k) || {}).textContent}`).join('\n'), view);
    throw new Error(`${e.message}\n${shown}`);
  }
}

// The program keeps its pane listing for two seconds, and a listing the page
// began while a pane just opened was still starting shows it as it was then:
// "Actualiser" until the view lists the panes just opened as ready.
async function refreshUntil(page, view, targets) {
  for (const end = Date.now() + 90000; Date.now() < end;) {
    await page.click(`#${view}Refresh`);
    await settle(page, (v) => !document.getElementById(`${v}Refresh`).disabled, view, view);
    const listed = await page.evaluate(([v, ts]) => ts.every((t) => (v === 'plan' ? PLAN_PANES : PILOT_PANES)
      .some((p) => p.target === t && p.state === 'ready')), [view, targets]);
    if (listed) return;
    await page.waitForTimeout(400);
  }
  assert.fail(`${targets} absents ou pas prêts dans la vue ${view}`);
}

const logTitles = (page, id) => page.$$eval(`#${id} .pilot-event b`, (bs) => bs.map((b) => b.textContent));

describe('Pilote and Plans views', () => {
  const tmux = new PrivateTmux();
  const fast = tmux.doubles('fast', { codex: WRITE_42, grok: WRITE_B });
  const slow = tmux.doubles('slow', { codex: 'set busy_ms 600000\n' });
  const plans = {};
  const served = servedPage({ before, after }, () => {
    process.env.CORVANE_TMUX_SOCKET = tmux.socket;
  });
  after(() => tmux.close());
  let page; let errors; let argsOf;

  before(async () => {
    ({ page, errors } = await openPage(served.browser, served.server.url));
    argsOf = recordArgs(page);
    await waitStarted(page);
  });

  test('Pilote: invalid requests are refused on the page, then a loop turns its gate green', async () => {
    const project = tmux.project('pilote');
    const target = tmux.worker('pilote-codex', 'codex', fast, project);
    await page.click('.vtab[data-v="pilot"]');
    await refreshUntil(page, 'pilot', [target]);
    // The only codex pane is chosen by itself and gives the project folder.
    assert.equal(await page.inputValue('#pilotTarget'), target);
    assert.equal(await page.inputValue('#pilotProject'), project);
    assert.equal(await page.inputValue('#pilotAgent'), 'codex');
    assert.equal(await page.textContent('#pilotHistory'), 'Aucun reçu.');
    await page.selectOption('#pilotAgent', 'grok');
    assert.deepEqual(await page.$$eval('#pilotTarget option', (os) => os.map((o) => o.textContent)), ['Aucune session grok détectée']);
    await page.selectOption('#pilotAgent', 'codex');
    assert.deepEqual(await page.$$eval('#pilotTarget option', (os) => os.map((o) => o.textContent)),
      ['Sélectionner une session codex', 'pilote-codex:0.0 · codex · ready']);
    assert.equal(await page.inputValue('#pilotTarget'), target);

    const defaults = { pilotProject: project, pilotObjective: 'Mets 42 dans src/value.txt', pilotPaths: 'src/,\ntests/,', pilotGates: './gate.sh\n', pilotTurns: '3', pilotTotal: '120', pilotTurnTimeout: '30', pilotGateTimeout: '20' };
    const refused = [
      [{ target: '' }, 'Aucun panneau tmux sélectionné.'],
      [{ pilotProject: '   ' }, 'Le dossier projet est obligatoire.'],
      [{ pilotObjective: ' \n ' }, "L'objectif est obligatoire."],
      [{ pilotPaths: ' , \n ,' }, 'Ajoute au moins un chemin autorisé.'],
      [{ pilotGates: '\n  \n' }, 'Ajoute au moins un gate objectif.'],
      [{ pilotTurns: '0' }, 'Le nombre de tours doit être compris entre 1 et 20.'],
      [{ pilotTurns: '21' }, 'Le nombre de tours doit être compris entre 1 et 20.'],
      [{ pilotTotal: '29' }, "La durée totale doit être d'au moins 30 secondes."],
      [{ pilotTurnTimeout: '8' }, "Le timeout d'un tour doit dépasser 8 secondes."],
    ];
    const fill = async (values) => {
      await page.selectOption('#pilotTarget', values.target ?? target);
      for (const [id, value] of Object.entries({ ...defaults, ...values })) if (id !== 'target') await page.fill(`#${id}`, value);
    };
    for (const [values, message] of refused) {
      await fill(values);
      await page.click('#pilotStart');
      assert.equal(await page.textContent('#pilotError'), message, JSON.stringify(values));
      assert.equal(await page.isVisible('#pilotError'), true);
    }
    assert.equal(argsOf('pilot_start').length, 0, 'nothing sent');
    assert.equal(await page.textContent('#pilotMetricTurn'), '0 / 3', 'the turns field drives the metric');
    // Fields that are not numbers fall back to their defaults.
    assert.deepEqual(await page.evaluate(() => {
      document.getElementById('pilotTurns').value = '';
      document.getElementById('pilotTotal').value = 'abc';
      const r = pilotRequest();
      return [r.maxTurns, r.totalTimeoutSecs, r.settleSecs];
    }), [5, 900, 8]);

    await fill({});
    await page.click('#pilotStart');
    await page.waitForFunction(() => document.getElementById('pilotState').textContent === 'Gate vert'
      && !document.getElementById('pilotStart').disabled
      && document.querySelector('#pilotHistory .pilot-receipt'), null, { timeout: 90000 });
    assert.deepEqual(argsOf('pilot_start'), [{ request: {
      agent: 'codex', target, project, objective: 'Mets 42 dans src/value.txt', allowedPaths: ['src/', 'tests/'], gateCommands: ['./gate.sh'],
      maxTurns: 3, totalTimeoutSecs: 120, turnTimeoutSecs: 30, gateTimeoutSecs: 20, settleSecs: 8,
    } }]);
    assert.equal(await page.isVisible('#pilotError'), false);
    assert.equal(await page.getAttribute('#pilotState', 'class'), 'pilot-state green');
    assert.equal(await page.textContent('#pilotRunLabel'), 'codex · pilote');
    assert.equal(await page.textContent('#pilotMetricTurn'), '1 / 3');
    assert.equal(await page.textContent('#pilotMetricGates'), '2');
    assert.match(await page.textContent('#pilotMetricTime'), /^\d{2,}:\d{2}$/);
    const titles = await logTitles(page, 'pilotLog');
    assert.equal(titles[0], 'File');
    for (const t of ['Démarrage', 'Gate', 'Injection · tour 1', 'Agent · tour 1', 'Gate · tour 1', 'Arrêt']) assert.ok(titles.includes(t), `${t} in ${titles}`);
    assert.equal(await page.$eval('#pilotLog .pilot-event:last-child', (e) => e.className), 'pilot-event green');
    assert.equal(await page.isDisabled('#pilotStop'), true);
    const receipt = await page.$$eval('#pilotHistory .pilot-receipt', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    assert.equal(receipt.length, 1);
    assert.equal(receipt[0][0], 'codex · pilote');
    assert.equal(receipt[0][1], 'VERT');
    assert.match(receipt[0][2], /^\d{2}\/\d{2} \d{2}:\d{2} · 1 tour\(s\)$/);
    assert.equal(receipt[0][3], '2 gate(s)');
    assert.equal(await page.textContent('#pilotHistory .pilot-receipt .ok'), 'VERT');
    await shots(page, 'pilot');
    assert.deepEqual(errors, []);
  });

  test('Pilote: a page opened during a loop picks it up and stops it', async () => {
    const project = tmux.project('pilote-long');
    const target = tmux.worker('pilote-long', 'codex', slow, project);
    await refreshUntil(page, 'pilot', [target]);
    await page.selectOption('#pilotTarget', target);
    assert.equal(await page.inputValue('#pilotProject'), project);
    // Bounds no loaded machine reaches before the stop: the loop must end by it.
    await page.fill('#pilotTurnTimeout', '1800');
    await page.fill('#pilotTotal', '3600');
    await page.click('#pilotStart');
    await settle(page, () => [...document.querySelectorAll('#pilotLog .pilot-event b')].some((b) => b.textContent === 'Injection · tour 1'), null, 'pilot');
    assert.equal(await page.textContent('#pilotState'), 'En cours');
    assert.equal(await page.isDisabled('#pilotStart'), true);

    const other = await openPage(served.browser, served.server.url);
    try {
      await waitStarted(other.page);
      await other.page.click('.vtab[data-v="pilot"]');
      await other.page.waitForFunction(() => !document.getElementById('pilotStop').disabled);
      const runId = await other.page.evaluate(() => PILOT_RUN_ID);
      assert.match(runId, /^p\d+$/);
      assert.equal(await other.page.textContent('#pilotRunLabel'), `codex · ${runId}`);
      assert.equal(await other.page.textContent('#pilotState'), 'En cours');
      assert.equal(await other.page.isDisabled('#pilotStart'), true);
      await other.page.click('#pilotStop');
      await settle(other.page, () => document.getElementById('pilotState').textContent === 'Arrêté', null, 'pilot');
      // The page's own stop line and the loop's end reach the log in either
      // order, as the stop's answer and the loop's event happen to arrive.
      await settle(other.page, (id) => {
        const stops = [...document.querySelectorAll('#pilotLog .pilot-event')]
          .filter((e) => e.querySelector('b').textContent === 'Arrêt').map((e) => e.querySelector('span:last-child').textContent);
        return stops.length >= 2 && stops.includes(`Arrêt demandé · ${id}`);
      }, runId, 'pilot');
      assert.equal((await logTitles(other.page, 'pilotLog'))[0], 'Arrêt', 'the loop\'s own end reaches the page that did not start it');
      assert.deepEqual(other.errors, []);

      await settle(page, () => !document.getElementById('pilotStart').disabled, null, 'pilot');
      assert.equal(await page.textContent('#pilotState'), 'Arrêté');
      assert.equal(await page.getAttribute('#pilotState', 'class'), 'pilot-state red');
      assert.equal(await page.evaluate(() => PILOT_RUN_ID), runId);
      // The history is read again once the loop has ended: its receipt follows.
      await settle(page, () => document.querySelectorAll('#pilotHistory .pilot-receipt').length === 2, null, 'pilot');
      const first = await page.$eval('#pilotHistory .pilot-receipt', (r) => [...r.children].map((c) => [c.className, c.textContent]));
      assert.equal(first[0][1], 'codex · pilote-long');
      assert.equal(first[1][0], 'ko');
      assert.notEqual(first[1][1], 'VERT');
    } finally {
      await other.context.close();
    }
    assert.deepEqual(errors, []);
  });

  test('Pilote: journal titles, metrics and clock of events', async () => {
    const seen = await page.evaluate(() => {
      setText('pilotMetricTurn', '0 / 3');
      handlePilotEvent({ payload: { runId: 'p9', kind: 'mystère', turn: 0, status: 'running', message: 'x' } });
      handlePilotEvent({ payload: { runId: 'p9', kind: 'timeout', turn: 2, status: 'blocked', message: 'y', gateRuns: 4 } });
      handlePilotEvent(null);
      const titles = [...document.querySelectorAll('#pilotLog .pilot-event b')].slice(-2).map((b) => b.textContent);
      PILOT_STARTED_AT = nowSecs() - 3665;
      startPilotClock();
      const clock = document.getElementById('pilotMetricTime').textContent;
      return [titles, document.getElementById('pilotMetricTurn').textContent, document.getElementById('pilotMetricGates').textContent,
        document.getElementById('pilotState').textContent, clock, PILOT_RUN_ID];
    });
    assert.deepEqual(seen, [['Pilote', 'Timeout · tour 2'], '2 / 3', '4', 'Arrêté', '61:05', 'p9']);
  });

  test('Plans: a Work Plan is previewed, bound and refused on the page', async () => {
    const project = tmux.project('atelier');
    const codex = tmux.worker('plan-codex', 'codex', fast, project);
    const grok = tmux.worker('plan-grok', 'grok', fast, project);
    plans.project = project;
    plans.codex = codex;
    plans.grok = grok;
    plans.bindings = path.join(tmux.dir, 'liaisons.toml');
    fs.writeFileSync(plans.bindings, workPlan('Liaisons', [
      'id = "a"\nagent = "codex"\nfallback_agents = ["Kimi"]\nobjective = "un"',
      'id = "b"\nagent = "CODEX"\nobjective = "deux"',
      'id = "c"\nagent = "grok"\ntarget = "%77"\nobjective = "trois"',
      'id = "d"\nagent = "grok"\nobjective = "quatre"',
    ], `max_duration_min = 30\n${APPROVAL}`));
    plans.unapproved = path.join(tmux.dir, 'sans-go.toml');
    fs.writeFileSync(plans.unapproved, workPlan('Sans GO', ['id = "a"\nagent = "codex"\nobjective = "un"']));
    plans.run = path.join(tmux.dir, 'deux.toml');
    fs.writeFileSync(plans.run, workPlan('Deux valeurs', [
      'id = "a"\nagent = "codex"\nobjective = "mettre 42 dans src/value.txt"',
      `id = "b"\nagent = "grok"\ntarget = "${grok}"\nobjective = "écrire b"\ndepends_on = ["a"]\ngate = ["test -f src/b.txt"]`,
    ], APPROVAL));

    await page.click('.vtab[data-v="plan"]');
    await settle(page, () => !document.getElementById('planRefresh').disabled && document.querySelector('#planBudgets [data-budget-row]'), null, 'plan');
    await refreshUntil(page, 'plan', [codex, grok]);
    await page.click('#planStart');
    assert.equal(await page.textContent('#planError'), 'Charge un Work Plan valide.');
    await page.fill('#planPath', path.join(tmux.dir, 'absent.toml'));
    await page.press('#planPath', 'Enter');
    await page.waitForFunction(() => document.getElementById('planError').textContent.startsWith('Work Plan : '));
    assert.equal(await page.textContent('#planTargets'), 'Plan non chargé.');
    assert.equal(await page.isVisible('#planSummary'), false);

    await page.fill('#planPath', plans.bindings);
    await page.press('#planPath', 'Enter');
    await page.waitForFunction(() => document.getElementById('planSummary').classList.contains('show'));
    assert.equal(await page.isVisible('#planError'), false);
    assert.equal(await page.textContent('#planSummary b'), 'Liaisons');
    assert.match(await page.textContent('#planSummary span'), /^4 tâche\(s\) · \S+ · 30 min · approbation humaine : fichiers \+ commandes$/);
    assert.equal(await page.inputValue('#planTotal'), '1800');
    const rows = () => page.$$eval('#planTargets .plan-target', (rs) => rs.map((r) => [
      r.children[0].querySelector('b').textContent, r.children[0].querySelector('small').textContent,
      r.querySelector('select') ? [...r.querySelectorAll('option')].map((o) => o.textContent) : r.children[1].textContent,
    ]));
    assert.deepEqual(await rows(), [
      ['codex', 'a · b', ['Aucune session codex dans ce projet']],
      ['Kimi', 'secours autorisé · a', ['Aucune session Kimi dans ce projet']],
      ['grok', 'c · d', '%77cible scellée dans le plan'],
    ]);
    // Only the panes of the typed project are offered; the Pilote pane lies elsewhere.
    await page.fill('#planProject', project + '/');
    assert.deepEqual((await rows())[0][2], ['Sélectionner une session codex', 'plan-codex:0.0 · codex · ready']);
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', codex);
    await page.fill('#planProject', project);
    assert.equal(await page.inputValue('#planTargets select[data-plan-agent="codex"]'), '', 'a project change resets the chosen panes');
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', codex);
    await page.click('#planStart');
    assert.equal(await page.textContent('#planError'), 'Associe chaque agent à un panneau tmux.');

    await page.fill('#planPath', plans.unapproved);
    await page.press('#planPath', 'Enter');
    await page.waitForFunction(() => document.getElementById('planSummary').textContent.includes('Sans GO'));
    assert.match(await page.textContent('#planSummary span'), / · — min · contrat d'approbation incomplet$/);
    await page.click('#planStart');
    assert.equal(await page.textContent('#planError'), 'Le Work Plan doit exiger une approbation humaine pour écrire des fichiers et exécuter des commandes.');

    await page.fill('#planPath', plans.run);
    await page.press('#planPath', 'Enter');
    await page.waitForFunction(() => document.getElementById('planSummary').textContent.includes('Deux valeurs'));
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', codex);
    // The program refuses a relative folder or plan file in these words.
    const relative = (what, text) => `chemin absolu requis pour ${what} : « ${text} » est un chemin relatif (il doit commencer par /)`;
    const refused = [
      [{ planProject: ' ' }, 'Le dossier projet est obligatoire.'],
      [{ planProject: 'atelier' }, relative('le projet', 'atelier')],
      [{ planProject: ' ./atelier/ ' }, relative('le projet', './atelier/')],
      [{ planPath: 'deux.toml', planProject: 'atelier' }, relative('le fichier du plan', 'deux.toml')],
      [{ planTurns: '21' }, 'Les tours doivent être compris entre 1 et 20.'],
      [{ planTotal: '29' }, "La durée totale doit être d'au moins 30 secondes."],
      [{ planTurnTimeout: '8' }, "Le timeout d'un tour doit dépasser 8 secondes."],
    ];
    const defaults = { planPath: plans.run, planProject: project, planTurns: '3', planTotal: '600', planTurnTimeout: '30', planGateTimeout: '20' };
    for (const [values, message] of refused) {
      for (const [id, value] of Object.entries({ ...defaults, ...values })) await page.evaluate(([i, v]) => { document.getElementById(i).value = v; }, [id, value]);
      await page.click('#planStart');
      assert.equal(await page.textContent('#planError'), message, JSON.stringify(values));
    }

    // Typed as a user would: a relative project lists no pane but says why,
    // a relative plan file is not previewed; the start is refused alike.
    const typed = [
      { id: 'planProject', value: 'atelier', targets: relative('le projet', 'atelier'), error: relative('le projet', 'atelier') },
      { id: 'planPath', value: ' plans/deux.toml ', targets: 'Plan non chargé.',
        shown: 'Work Plan : ' + relative('le fichier du plan', 'plans/deux.toml'), error: relative('le fichier du plan', 'plans/deux.toml') },
    ];
    const loaded = async () => {
      await page.fill('#planProject', project);
      if (await page.inputValue('#planPath') !== plans.run) {
        await page.fill('#planPath', plans.run);
        await page.press('#planPath', 'Enter');
        await page.waitForFunction(() => document.getElementById('planSummary').classList.contains('show'));
      }
      assert.ok(await page.$('#planTargets select[data-plan-agent="codex"]'), 'the panes listed');
    };
    for (const c of typed) {
      await loaded();
      await page.fill(`#${c.id}`, c.value);
      if (c.id === 'planPath') await page.press('#planPath', 'Enter');
      assert.equal(await page.textContent('#planTargets'), c.targets, c.value);
      if (c.shown) assert.equal(await page.textContent('#planError'), c.shown, c.value);
      await page.click('#planStart');
      assert.equal(await page.textContent('#planError'), c.error, c.value);
    }
    assert.deepEqual(argsOf('orchestrator_preview').map((a) => a.planPath).filter((p) => !p.startsWith('/')), [], 'no relative plan file sent');
    assert.equal(argsOf('orchestrator_start').length, 0, 'nothing sent');
    await loaded();
    for (const [id, value] of Object.entries(defaults)) await page.fill(`#${id}`, value);
    assert.deepEqual(errors, []);
  });

  test('Plans: a run goes green with its journal and progress, and is listed as finished', async () => {
    assert.equal(await page.textContent('#planHistory'), 'Aucun plan.');
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', plans.codex);
    await page.click('#planStart');
    await settle(page, () => document.getElementById('planState').textContent === 'Plan vert'
      && !document.getElementById('planStart').disabled && document.querySelector('#planHistory .pilot-receipt'), null, 'plan', 120000);
    const [request] = argsOf('orchestrator_start');
    assert.deepEqual(request, { request: {
      planPath: plans.run, project: plans.project, targets: [{ agent: 'codex', target: plans.codex }], resumeRunId: null,
      maxTurns: 3, totalTimeoutSecs: 600, turnTimeoutSecs: 30, gateTimeoutSecs: 20, settleSecs: 8,
    } });
    assert.equal(await page.textContent('#planMetricTask'), '2 / 2');
    assert.equal(await page.$eval('#planProgress', (i) => i.style.width), '100%');
    assert.equal(await page.textContent('#planRunLabel'), 'Deux valeurs');
    assert.equal(await page.textContent('#planStart'), '▶ Exécuter');
    const titles = await logTitles(page, 'planLog');
    assert.equal(titles[0], 'File');
    for (const t of ['Plan', 'Tâche · a', 'Verdict · a', 'Tâche · b', 'Verdict · b']) assert.ok(titles.includes(t), `${t} in ${titles}`);
    const receipt = await page.$eval('#planHistory .pilot-receipt', (r) => [...r.children].map((c) => c.textContent));
    assert.equal(receipt[0], 'atelier · 2/2');
    assert.equal(receipt[1], 'VERT');
    assert.match(receipt[2], /^\d{2}\/\d{2} \d{2}:\d{2} · m\S+$/);
    assert.equal(receipt[3], 'terminé');
    assert.equal(fs.readFileSync(path.join(plans.project, 'src', 'b.txt'), 'utf8'), 'b\n');
    await shots(page, 'plan');
    assert.deepEqual(errors, []);
  });

  test('Plans: runs started elsewhere in the page leave the start button alone; a stop offers a resume; a refused resume starts afresh', async () => {
    // A run that the Plans view did not start, blocked on its gate.
    const elsewhere = tmux.project('ailleurs');
    const worker = tmux.worker('ailleurs-codex', 'codex', slow, elsewhere);
    const blockedPlan = path.join(tmux.dir, 'ailleurs.toml');
    fs.writeFileSync(blockedPlan, workPlan('Ailleurs', ['id = "x"\nagent = "codex"\nobjective = "rien"'], APPROVAL));
    const outcome = await page.evaluate((req) => window.__CORVANE__.invoke('orchestrator_start', { request: req }), {
      planPath: blockedPlan, project: elsewhere, targets: [{ agent: 'codex', target: worker }], resumeRunId: null,
      maxTurns: 1, totalTimeoutSecs: 60, turnTimeoutSecs: 10, gateTimeoutSecs: 10, settleSecs: 1,
    });
    assert.equal(outcome.success, false);
    await settle(page, (id) => [...document.querySelectorAll('#planLog .pilot-event')].some((e) => e.textContent.includes('Plan') && e.className.includes('red'))
      && PLAN_RESUME_ID === null, outcome.runId, 'plan');
    assert.equal(await page.textContent('#planStart'), '▶ Exécuter');
    assert.equal(await page.evaluate(() => PLAN_RESUME_ID), null);

    // A run of this view, stopped while its worker is busy.
    const project = tmux.project('arret');
    const busy = tmux.worker('arret-codex', 'codex', slow, project);
    await refreshUntil(page, 'plan', [busy]);
    const stopPlanFile = path.join(tmux.dir, 'arret.toml');
    fs.writeFileSync(stopPlanFile, workPlan('Arrêt', ['id = "s"\nagent = "codex"\nobjective = "attendre"'], APPROVAL));
    await page.fill('#planPath', stopPlanFile);
    await page.press('#planPath', 'Enter');
    await settle(page, () => document.getElementById('planSummary').textContent.includes('Arrêt'), null, 'plan');
    await page.fill('#planProject', project);
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', busy);
    await page.click('#planStart');
    await settle(page, () => [...document.querySelectorAll('#planLog .pilot-event b')].some((b) => b.textContent.startsWith('Injection')), null, 'plan', 60000);
    assert.equal(await page.isDisabled('#planStart'), true);
    await page.click('#planStop');
    await settle(page, () => !document.getElementById('planStart').disabled, null, 'plan', 90000);
    const stopped = argsOf('orchestrator_start').at(-1).request;
    assert.equal(stopped.resumeRunId, null);
    assert.ok((await logTitles(page, 'planLog')).includes('Arrêt'));
    const runId = await page.evaluate(() => PLAN_RESUME_ID);
    assert.ok(runId && runId !== outcome.runId, runId);
    assert.ok((await page.textContent('#planLog')).includes(`Arrêt demandé · ${runId}`));
    assert.equal(await page.textContent('#planState'), 'Suspendu');
    assert.equal(await page.textContent('#planStart'), '↻ Reprendre');
    const first = await page.$eval('#planHistory .pilot-receipt', (r) => [...r.children].map((c) => c.textContent));
    assert.equal(first[0], 'arret · 0/1');
    assert.notEqual(first[1], 'VERT');
    assert.equal(first[3], 'Reprendre');
    assert.equal(await page.getAttribute('#planHistory .pilot-receipt [data-plan-resume]', 'data-plan-resume'), runId);

    // Resuming that run with another Work Plan in the form is refused: the
    // refusal drops the resume, so the next start begins a new run.
    await page.click('.vtab[data-v="orch"]');
    await page.click('.vtab[data-v="plan"]');
    // Entering the view reloads the preview, which renders the bindings anew.
    await settle(page, () => !document.getElementById('planRefresh').disabled, null, 'plan');
    await page.fill('#planPath', plans.run);
    await page.press('#planPath', 'Enter');
    await settle(page, () => document.getElementById('planSummary').textContent.includes('Deux valeurs'), null, 'plan');
    await page.fill('#planProject', plans.project);
    await page.selectOption('#planTargets select[data-plan-agent="codex"]', plans.codex);
    await page.click(`#planHistory [data-plan-resume="${runId}"]`);
    assert.equal(await page.textContent('#planState'), 'Reprise prête');
    assert.equal(await page.textContent('#planRunLabel'), runId);
    assert.equal(await page.textContent('#planStart'), '↻ Reprendre');
    await page.click('#planStart');
    await settle(page, () => document.getElementById('planError').textContent.startsWith('Plan : '), null, 'plan', 60000);
    assert.equal(argsOf('orchestrator_start').at(-1).request.resumeRunId, runId);
    assert.equal(await page.textContent('#planError'), 'Plan : reprise refusée : le Work Plan a changé');
    assert.equal(await page.textContent('#planState'), 'Suspendu');
    await settle(page, () => !document.getElementById('planStart').disabled, null, 'plan');
    assert.equal(await page.textContent('#planStart'), '▶ Exécuter');
    assert.equal(await page.evaluate(() => PLAN_RESUME_ID), null);
    assert.deepEqual(errors, []);
  });

  test('Plans: a run left unfinished without a failed task reads INCOMPLET', async () => {
    fixture('plan-state', served.home, 'm-fixture-1', 'atelier', 'a=succeeded,b=pending');
    await page.click('.vtab[data-v="pilot"]');
    await page.click('.vtab[data-v="plan"]');
    await settle(page, () => document.querySelector('#planHistory [data-plan-resume="m-fixture-1"]'), null, 'plan');
    const row = await page.$eval('#planHistory [data-plan-resume="m-fixture-1"]', (b) => [...b.parentElement.children].map((c) => [c.className, c.textContent]));
    assert.deepEqual(row.map(([, text]) => text).filter((_, i) => i !== 2), ['atelier · 1/2', 'INCOMPLET', 'Reprendre']);
    assert.equal(row[1][0], 'ko');
    assert.match(row[2][1], / · m-fixture-1$/);
    await settle(page, () => !document.getElementById('planRefresh').disabled, null, 'plan');
  });

  test('Pilote and Plans: a loop and a plan that another process runs show there, with its pid and no stop, until they end; every view whose start it blocks shows it too', async () => {
    const HELD = "set busy_ms 600000\nrun busy printf '42\\n' > src/value.txt\n";
    const rows = [
      { view: 'pilot', command: 'pilot_start', status: 'pilot_status', what: 'Boucle Pilote',
        request: (target, project) => ({ request: {
          agent: 'codex', target, project, objective: 'Mets 42 dans src/value.txt', allowedPaths: ['src'], gateCommands: ['./gate.sh'],
          maxTurns: 1, totalTimeoutSecs: 600, turnTimeoutSecs: 600, gateTimeoutSecs: 20, settleSecs: 1,
        } }) },
      { view: 'plan', command: 'orchestrator_start', status: 'orchestrator_status', what: 'Work Plan',
        request: (target, project) => {
          const file = path.join(tmux.dir, 'ailleurs-plan.toml');
          fs.writeFileSync(file, workPlan('Ailleurs', ['id = "e"\nagent = "codex"\nobjective = "Mets 42 dans src/value.txt"'], APPROVAL));
          return { request: { planPath: file, project, targets: [{ agent: 'codex', target }], resumeRunId: null,
            maxTurns: 1, totalTimeoutSecs: 600, turnTimeoutSecs: 600, gateTimeoutSecs: 20, settleSecs: 1 } };
        } },
    ];
    const idle = { pilot: 'Aucune boucle active', plan: 'Aucun plan actif' };
    const enter = async (view) => {
      await page.click(`.vtab[data-v="${view === 'orch' ? 'pilot' : 'orch'}"]`);
      await page.click(`.vtab[data-v="${view}"]`);
    };
    // The views without a run badge of their own, whose start a loop or a
    // plan of another process blocks: its note, start and stop buttons.
    const others = [
      { view: 'orch', note: 'orchElsewhere', start: 'orchRun', stop: '#orchStop.show' },
      { view: 'coop', note: 'coopElsewhere', start: 'run', stop: '#coopStop:not([hidden])' },
      { view: 'arena', note: 'arenaElsewhere', start: 'arenaRun', stop: '#arenaStop:not([hidden])' },
    ];
    for (const row of rows) {
      const bin = tmux.doubles(`held-${row.view}-bin`, { codex: HELD });
      const project = tmux.project(`held-${row.view}`);
      const target = tmux.worker(`held-${row.view}`, 'codex', bin, project);
      const other = invokeInBackground(served.home, row.command, row.request(target, project), { CORVANE_TMUX_SOCKET: tmux.socket });
      // The other badged view, which shows it too.
      const also = row.view === 'pilot' ? 'plan' : 'pilot';
      try {
        await until(() => fs.existsSync(path.join(bin, 'codex.log')) && fs.readFileSync(path.join(bin, 'codex.log'), 'utf8').includes('"submit"'),
          `${row.command} dans son tour`, 90000);
        const told = invokeCli(served.home, row.status).answer.elsewhere;
        assert.equal(told.length, 1, JSON.stringify(told));
        assert.deepEqual([told[0].kind, told[0].pid], [row.view, other.pid]);
        const stops = () => argsOf('pilot_stop').length + argsOf('orchestrator_stop').length + argsOf('orch_stop').length
          + argsOf('coop_stop').length + argsOf('arena_stop').length;
        const stopsBefore = stops();
        const [, running, start] = elsewhereParts(row.what, told[0]);
        const line = `${running} · ${start}`;

        // Entering a view reads the status.
        for (const view of [also, row.view]) {
          await enter(view);
          await settle(page, ([v, l]) => document.getElementById(`${v}RunLabel`).textContent === l, [view, line], view);
          assert.equal(await page.textContent(`#${view}State`), 'Autre processus');
          assert.equal(await page.getAttribute(`#${view}State`, 'class'), 'pilot-state running elsewhere');
          assert.equal(await page.isDisabled(`#${view}Start`), true);
          assert.equal(await page.isDisabled(`#${view}Stop`), true, 'no stop for another process\'s run');
          assert.match(await page.textContent(`#${view}MetricTime`), /^\d{2,}:\d{2}$/);
          assert.equal(await page.evaluate(() => document.body.classList.contains('working')), false);
        }
        for (const o of others) {
          await enter(o.view);
          await settle(page, (id) => !document.getElementById(id).hidden, o.note, o.view);
          assert.deepEqual(await elsewhereNote(page, o.note), elsewhereParts(row.what, told[0]), o.view);
          if (o.view === 'orch') await page.fill('#orchTask', 'Ajoute un score visible.');
          assert.equal(await page.isDisabled(`#${o.start}`), true, o.view);
          assert.equal(await page.$(o.stop), null, o.view);
        }
        assert.match(await page.textContent('#orchReadyLine'), new RegExp(`^Moteur occupé · ${row.what} `));

        // Its turn ends: it goes green in its own process, and the view,
        // which reads its status again meanwhile, is free once more, its
        // clock back at zero.
        await enter(row.view);
        await settle(page, (v) => document.getElementById(`${v}State`).textContent === 'Autre processus', row.view, row.view);
        await settle(page, (v) => document.getElementById(`${v}MetricTime`).textContent !== '00:00', row.view, row.view);
        fs.writeFileSync(path.join(bin, 'codex.control.tmp'), 'goto answer\n');
        fs.renameSync(path.join(bin, 'codex.control.tmp'), path.join(bin, 'codex.control'));
        const end = await other.done;
        assert.equal(end.status, 0, JSON.stringify(end.answer));
        assert.equal(end.answer.success, true, JSON.stringify(end.answer));
        assert.equal(end.answer.runId, told[0].runId);
        await settle(page, (v) => !document.getElementById(`${v}Start`).disabled, row.view, row.view, 60000);
        for (const view of [row.view, also]) {
          if (view === also) {
            await enter(view);
            await settle(page, (v) => !document.getElementById(`${v}Start`).disabled, view, view);
          }
          assert.equal(await page.textContent(`#${view}State`), 'Prêt', view);
          assert.equal(await page.textContent(`#${view}RunLabel`), idle[view]);
          assert.equal(await page.textContent(`#${view}MetricTime`), '00:00', view);
          assert.equal(await page.isDisabled(`#${view}Stop`), true);
        }
        // The other views offer their start again where they can start.
        for (const o of others) {
          await enter(o.view);
          await settle(page, (id) => document.getElementById(id).hidden, o.note, o.view);
          // The objective typed above is still there.
          if (o.view === 'orch') assert.equal(await page.inputValue('#orchTask'), 'Ajoute un score visible.');
          assert.equal(await page.isDisabled(`#${o.start}`), false, o.view);
        }
        assert.doesNotMatch(await page.textContent('#orchReadyLine'), /^Moteur occupé/);
        await enter('orch');
        await page.fill('#orchTask', '');
        assert.equal(stops(), stopsBefore);
        await enter(row.view);
      } finally {
        other.kill();
      }
    }
    assert.deepEqual(errors, []);
  });

  test('views open before another process starts a loop follow it: each shows it with its pid and start, and offers no start of engine work, until it ends', async () => {
    // A workbench with two write workers, a sealed consultation waiting for
    // its GO, a construction waiting for resources and an unfinished plan
    // run: every start of engine work is offered before the loop begins.
    const PROJECT = 'atelier-corvane';
    const atelier = tmux.project(PROJECT);
    fixture('project', served.home, JSON.stringify({ id: PROJECT, name: 'Atelier', path: atelier, gate: './gate.sh', allowedPaths: ['src'] }));
    const workers = ['codex', 'grok'].map((agent) => ({ agent, target: tmux.worker(`atelier-${agent}`, agent, fast, atelier) }));
    fixture('continuity-waiting', served.home, 'run-atelier-1', PROJECT, 'codex,grok');
    fixture('plan-state', served.home, 'm-atelier-1', PROJECT, 'a=succeeded,b=pending');
    const HELD = "set busy_ms 600000\nrun busy printf '42\\n' > src/value.txt\n";
    const bin = tmux.doubles('held-before-bin', { codex: HELD });
    const project = tmux.project('held-before');
    const target = tmux.worker('held-before', 'codex', bin, project);

    // One page a view, each opened on its view before the loop starts.
    const views = [
      { view: 'orch', note: 'orchElsewhere', start: 'orchRun', stop: '#orchStop.show' },
      { view: 'coop', note: 'coopElsewhere', start: 'run', stop: '#coopStop:not([hidden])' },
      { view: 'arena', note: 'arenaElsewhere', start: 'arenaRun', stop: '#arenaStop:not([hidden])' },
      { view: 'pilot', badge: 'pilotState', label: 'pilotRunLabel', start: 'pilotStart', stop: '#pilotStop:not([disabled])' },
      { view: 'plan', badge: 'planState', label: 'planRunLabel', start: 'planStart', stop: '#planStop:not([disabled])' },
    ];
    const opened = [];
    try {
      for (const v of views) {
        const o = await openPage(served.browser, served.server.url);
        opened.push(o);
        v.page = o.page;
        v.sent = recordArgs(o.page);
        v.errors = o.errors;
        await waitStarted(o.page);
        await o.page.click(`.vtab[data-v="${v.view}"]`);
      }
      const orch = views[0].page;
      const plan = views[4].page;
      // Ruvezidoz: an objective typed, then the consultation sealed in the workbench.
      await orch.waitForFunction((id) => ORCH_PROJECTS.some((p) => p.id === id), PROJECT);
      await orch.selectOption('#orchProjectSelect', PROJECT);
      await orch.fill('#orchTask', 'Ajoute un score visible.');
      await orch.waitForFunction(async (ts) => {
        await refreshOrchPanes();
        return ts.every((t) => ORCH_PANES.some((p) => p.target === t && p.writeReady && p.managedWorker));
      }, workers.map((w) => w.target), { polling: 300 });
      await orch.evaluate((sealed) => {
        ORCH_LAST_SYNTHESIS = 'Cahier des charges : score visible.';
        ORCH_SYNTH_TASK = $('orchTask').value.trim();
        ORCH_SYNTH_PROJECT_ID = ORCH_PROJECT_ID;
        ORCH_CONSULTATION_ID = 'consultation-atelier';
        ORCH_SYNTH_TEAM_SHA = 'a'.repeat(64);
        ORCH_SYNTH_AGENTS = sealed.map((w) => w.agent);
        ORCH_SYNTH_TARGETS = sealed;
        ORCH_SYNTH_INTENT = 'consult_then_build';
        $('orchBuild').classList.add('show');
        updateOrchBuildButton();
      }, workers);
      const offered = async () => ({
        run: !await orch.isDisabled('#orchRun'),
        go: !await orch.isDisabled('#orchBuild'),
        resume: !await orch.isDisabled('#orchRecoveryResume'),
        history: !await plan.isDisabled('#planHistory [data-plan-resume="m-atelier-1"]'),
      });
      const all = { run: true, go: true, resume: true, history: true };
      await orch.waitForFunction(() => ORCH_RECOVERY_STATE && ORCH_RECOVERY_STATE.canManualResume === true, null, { timeout: 60000 });
      await plan.waitForSelector('#planHistory [data-plan-resume="m-atelier-1"]');
      assert.deepEqual(await offered(), all);
      assert.equal(await orch.textContent('#orchBuildLabel'), 'GO · Construire dans Atelier');
      for (const v of views) {
        assert.equal(await v.page.isDisabled(`#${v.start}`), false, v.view);
        if (v.note) assert.equal(await elsewhereNote(v.page, v.note), null, v.view);
      }
      const stops = () => views.reduce((n, v) => n + ['pilot_stop', 'orchestrator_stop', 'orch_stop', 'coop_stop', 'arena_stop']
        .reduce((m, c) => m + v.sent(c).length, 0), 0);

      const request = { request: {
        agent: 'codex', target, project, objective: 'Mets 42 dans src/value.txt', allowedPaths: ['src'], gateCommands: ['./gate.sh'],
        maxTurns: 1, totalTimeoutSecs: 600, turnTimeoutSecs: 600, gateTimeoutSecs: 20, settleSecs: 1,
      } };
      const other = invokeInBackground(served.home, 'pilot_start', request, { CORVANE_TMUX_SOCKET: tmux.socket });
      try {
        let told = null;
        await until(() => {
          told = invokeCli(served.home, 'pilot_status').answer.elsewhere;
          return Array.isArray(told) && told.length === 1 && told[0].runId;
        }, 'la boucle de l\'autre processus', 90000);
        assert.deepEqual([told[0].kind, told[0].pid], ['pilot', other.pid]);
        const [badge, running, start] = elsewhereParts('Boucle Pilote', told[0]);
        const shows = (v) => (v.note
          ? elsewhereNote(v.page, v.note).then((parts) => isDeepStrictEqual(parts, [badge, running, start]))
          : v.page.evaluate(([b, l, want]) => document.getElementById(b).textContent === 'Autre processus'
            && document.getElementById(l).textContent === want, [v.badge, v.label, `${running} · ${start}`]));
        // Within 10 s of being told to a third process, every view shows it.
        let shown = [];
        await until(async () => { shown = await Promise.all(views.map(shows)); return shown.every(Boolean); }, 'chaque vue', 10000)
          .catch((e) => { throw new Error(`${e.message} montre ${running} : ${JSON.stringify(shown)}`); });
        for (const v of views) {
          assert.equal(await v.page.isDisabled(`#${v.start}`), true, v.view);
          assert.equal(await v.page.$(v.stop), null, v.view);
        }
        assert.equal(await orch.inputValue('#orchTask'), 'Ajoute un score visible.');
        assert.equal(await orch.textContent('#orchReadyLine'), `Moteur occupé · ${running}`);
        // Every start of engine work is off, saying why.
        assert.deepEqual(await offered(), { run: false, go: false, resume: false, history: false });
        assert.equal(await orch.textContent('#orchBuildLabel'), `GO indisponible · ${running}`);
        assert.match(await orch.textContent('#orchRecoveryDetail'), new RegExp(` · reprise impossible : ${running.replace(/[()]/g, '\\$&')}$`));
        assert.equal(await plan.getAttribute('#planHistory [data-plan-resume="m-atelier-1"]', 'title'), running);
        // An Operator request prepared meanwhile cannot be armed.
        fixture('operator-request', served.home, JSON.stringify({ id: 'req-ailleurs', projectId: PROJECT, intent: 'consult_only', task: 'Relire la page', agents: ['codex', 'grok'] }));
        await orch.waitForFunction(() => document.getElementById('operatorRequest').classList.contains('show'));
        assert.deepEqual(await orch.evaluate(() => [document.getElementById('operatorToggle').disabled,
          document.getElementById('operatorStatus').textContent, document.getElementById('orchRun').disabled]),
        [true, `Moteur occupé · ${running}`, true]);
        await orch.press('#orchTask', 'Control+Enter');
        assert.equal(views[0].sent('operator_lane_enable').length, 0);

        // The loop ends in its own process: every start comes back.
        fs.writeFileSync(path.join(bin, 'codex.control.tmp'), 'goto answer\n');
        fs.renameSync(path.join(bin, 'codex.control.tmp'), path.join(bin, 'codex.control'));
        const end = await other.done;
        assert.equal(end.status, 0, JSON.stringify(end.answer));
        assert.equal(end.answer.runId, told[0].runId);
        await until(async () => {
          for (const v of views) if (await v.page.isDisabled(`#${v.start}`)) return false;
          return true;
        }, 'chaque vue offre son départ', 60000);
        for (const v of views) {
          if (v.note) assert.equal(await elsewhereNote(v.page, v.note), null, v.view);
          else assert.notEqual(await v.page.textContent(`#${v.badge}`), 'Autre processus', v.view);
        }
        await settled(offered, all, 'every start of engine work offered again');
        assert.equal(await orch.textContent('#orchBuildLabel'), 'GO · Construire dans Atelier');
        await orch.waitForFunction(() => !document.getElementById('operatorToggle').disabled);
        assert.equal(await orch.textContent('#operatorToggle'), 'Autoriser la consultation affichée · 15 min');
        assert.equal(stops(), 0);
        for (const v of views) assert.deepEqual(v.errors, [], v.view);
        await orch.click('#operatorDecline');
        await orch.waitForFunction(() => document.getElementById('operatorStatus').textContent === 'Demande refusée · aucun agent lancé.');
      } finally {
        other.kill();
      }
    } finally {
      for (const o of opened) await o.context.close();
      invokeCli(served.home, 'orch_recovery_cancel', { runId: 'run-atelier-1' });
    }
  });

  test('Plans: declared budgets and subscription costs', async () => {
    const sent = (command) => argsOf(command).length;
    // Costs: every cloud agent of the roster, with the catalogue date.
    assert.deepEqual(await page.$$eval('#planCosts [data-cost-row]', (rs) => rs.map((r) => r.dataset.costRow)), ['fable', 'grok', 'codex', 'kimi']);
    assert.match(await page.textContent('#planCosts .plan-cost-summary'), /^Sous-total prouvé : 4 coût\(s\) inconnu\(s\) · catalogue \d{4}-\d{2}-\d{2}$/);
    const codex = '#planCosts [data-cost-row="codex"]';
    const cost = async (amount, currency, plan = '') => {
      await page.fill(`${codex} [data-cost-amount]`, amount);
      await page.fill(`${codex} [data-cost-currency]`, currency);
      await page.fill(`${codex} [data-cost-plan]`, plan);
      await page.click(`${codex} [data-cost-save]`);
    };
    for (const [amount, currency] of [['1,234,5', 'EUR'], ['0', 'EUR'], ['', 'EUR'], ['12', 'EU'], ['12', 'EU1'], ['-3', 'EUR']]) {
      await page.evaluate(() => planError(''));
      await cost(amount, currency);
      assert.equal(await page.textContent('#planError'), 'Coût mensuel ou devise invalide.', `${amount} ${currency}`);
    }
    assert.equal(sent('subscription_set_declared'), 0, 'nothing sent');
    await cost('19,99', 'eur', ' pro ');
    await settle(page, () => document.querySelector('#planCosts [data-cost-row="codex"] [data-cost-amount]').value === '19.99', null, 'plan');
    assert.deepEqual(argsOf('subscription_set_declared'), [{ agent: 'codex', planId: 'pro', monthlyMinor: 1999, currency: 'EUR' }]);
    assert.equal(await page.getAttribute(`${codex} [data-cost-amount]`, 'placeholder'), '19.99 EUR/mois confirmé');
    assert.equal(await page.isDisabled(`${codex} [data-cost-clear]`), false);
    assert.equal(await page.isDisabled('#planCosts [data-cost-row="grok"] [data-cost-clear]'), true);
    assert.equal(await page.textContent(`${codex} .plan-cost-agent small`), 'pro · user_declared');
    assert.match(await page.textContent('#planCosts .plan-cost-summary'), /^Sous-total prouvé : 19\.99 EUR\/mois \+ 3 coût\(s\) inconnu\(s\) · /);
    assert.equal(await page.isVisible('#planError'), false);
    // The team cards read the same status.
    assert.equal(await page.evaluate(() => orchCostLabel('codex')), '19.99 EUR/mois confirmé');
    assert.equal(await page.evaluate(() => orchCostLabel('grok')), 'coût inconnu');
    // A team card with a session shows it among the session's profile.
    tmux.tmux('new-session', '-d', '-s', 'carte-codex', '-c', tmux.project('carte'), path.join(fast, 'codex'), '--model', 'gpt-5');
    await page.click('.vtab[data-v="orch"]');
    let detail = '';
    for (const end = Date.now() + 90000; Date.now() < end && !detail.includes('19.99 EUR/mois confirmé');) {
      await page.waitForTimeout(400);
      await page.click('#orchRefresh');
      await page.waitForFunction(() => !document.getElementById('orchRefresh').disabled);
      detail = await page.$eval('[data-orch-agent="codex"] .orch-connection-detail', (d) => d.textContent).catch(() => '');
    }
    assert.match(detail, /gpt-5 · mode medium · 19\.99 EUR\/mois confirmé/);
    await page.click('.vtab[data-v="plan"]');
    await settle(page, () => !document.getElementById('planRefresh').disabled, null, 'plan');

    await cost('200000', 'EUR');
    await settle(page, () => document.getElementById('planError').textContent.startsWith('Forfait : '), null, 'plan');
    assert.equal(await page.textContent('#planError'), 'Forfait : coût mensuel hors bornes');
    assert.equal(await page.isDisabled(`${codex} [data-cost-save]`), false);

    await page.click(`${codex} [data-cost-clear]`);
    await settle(page, () => document.querySelector('#planCosts [data-cost-row="codex"] [data-cost-amount]').placeholder === 'Montant réel', null, 'plan');
    assert.deepEqual(argsOf('subscription_clear_declared'), [{ agent: 'codex' }]);
    assert.equal(await page.inputValue(`${codex} [data-cost-amount]`), '');
    assert.equal(invokeCli(served.home, 'subscription_status', { refresh: false }).answer.rows.find((r) => r.agent === 'codex').costStatus, 'unknown');

    // Budgets: refused on the page, then sent in whole numbers.
    const grok = '#planBudgets [data-budget-row="grok"]';
    assert.deepEqual(await page.$$eval('#planBudgets [data-budget-row]', (rs) => rs.map((r) => r.dataset.budgetRow)), ['fable', 'grok', 'codex', 'kimi']);
    for (const [total, spent] of [['', '0'], ['0', '0'], ['10', '-1']]) {
      await page.evaluate(() => planError(''));
      await page.fill(`${grok} [data-budget-total]`, total);
      await page.fill(`${grok} [data-budget-spent]`, spent);
      await page.click(`${grok} [data-budget-save]`);
      assert.equal(await page.textContent('#planError'), 'Budget déclaré invalide.', `${total} ${spent}`);
    }
    assert.equal(sent('budget_set_declared'), 0, 'nothing sent');
    await page.fill(`${grok} [data-budget-total]`, '500');
    await page.fill(`${grok} [data-budget-spent]`, '');
    await page.$eval(grok, (r) => { r.dataset.before = '1'; });
    await page.click(`${grok} [data-budget-save]`);
    await settle(page, () => !document.querySelector('#planBudgets [data-budget-row="grok"]').dataset.before, null, 'plan');
    assert.equal(await page.inputValue(`${grok} [data-budget-total]`), '500');
    assert.equal(await page.inputValue(`${grok} [data-budget-spent]`), '0');
    assert.equal(await page.isVisible('#planError'), false);
    assert.deepEqual(argsOf('budget_set_declared'), [{ agent: 'grok', total: 500, spent: 0 }]);
    assert.deepEqual(invokeCli(served.home, 'budget_list').answer, [{ agent: 'grok', total: 500, spent: 0, remaining: 500 }]);
    await cost('19,99', 'EUR', 'pro');
    await settle(page, () => document.querySelector('#planCosts [data-cost-row="codex"] [data-cost-amount]').value === '19.99', null, 'plan');
    await shots(page, 'plan-costs', '#planBudgets');
    assert.deepEqual(errors, []);
  });

  test('Plans: a cost typed while the fresh probe runs is kept, with the focus', async () => {
    // Opening Plans probes the vendors' plans afresh; that answer is held
    // here until the user has typed, then let through.
    let release;
    const held = new Promise((r) => { release = r; });
    let probing = false;
    const hold = async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      if (body.command === 'subscription_status' && body.args && body.args.refresh === true) {
        probing = true;
        await held;
      }
      await route.continue();
    };
    await page.route('**/invoke', hold);
    try {
      await page.click('.vtab[data-v="orch"]');
      await page.click('.vtab[data-v="plan"]');
      await until(() => probing, 'la sonde des forfaits en cours');
      const grok = '#planCosts [data-cost-row="grok"]';
      await page.focus(`${grok} [data-cost-amount]`);
      await page.keyboard.type('42,50');
      await page.fill(`${grok} [data-cost-plan]`, 'heavy');
      await page.focus(`${grok} [data-cost-amount]`);
      release();
      await settle(page, () => !document.getElementById('planRefresh').disabled, null, 'plan');
    } finally {
      release();
      await page.unroute('**/invoke', hold);
    }
    const grok = '#planCosts [data-cost-row="grok"]';
    assert.equal(await page.inputValue(`${grok} [data-cost-amount]`), '42,50');
    assert.equal(await page.inputValue(`${grok} [data-cost-plan]`), 'heavy');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-cost-row]')?.dataset.costRow), 'grok');
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-cost-amount')), true);
    // The row the user did not touch shows what the probe answered.
    assert.equal(await page.inputValue('#planCosts [data-cost-row="codex"] [data-cost-amount]'), '19.99');
    await page.click(`${grok} [data-cost-save]`);
    await settle(page, () => document.querySelector('#planCosts [data-cost-row="grok"] [data-cost-amount]').placeholder === '42.50 EUR/mois confirmé', null, 'plan');
    assert.deepEqual(argsOf('subscription_set_declared').at(-1), { agent: 'grok', planId: 'heavy', monthlyMinor: 4250, currency: 'EUR' });
    assert.equal(await page.inputValue(`${grok} [data-cost-amount]`), '42.50');
    assert.deepEqual(errors, []);
  });

  test('money texts and the subtotal', async () => {
    const seen = await page.evaluate(() => {
      const row = (min, max, currency, costStatus = 'range_catalog') => ({ minMinor: min, maxMinor: max, currency, costStatus });
      return {
        money: [2000, 1999, 5, 0].map(moneyMinor),
        labels: [row(2000, 2000, 'EUR', 'user_declared'), row(1800, 2500, 'EUR'), row(null, 100, 'EUR'), row(100, 100, null), null].map(subscriptionCostLabel),
        sums: [
          subscriptionSummary([row(2000, 2000, 'EUR', 'exact_catalog'), row(1800, 2500, 'EUR'), row(null, null, null)]),
          subscriptionSummary([row(1000, 1000, 'USD'), row(500, 500, 'EUR'), row(250, 250, 'USD')]),
          subscriptionSummary([]),
        ],
      };
    });
    assert.deepEqual(seen, {
      money: ['20.00', '19.99', '0.05', '0.00'],
      labels: ['20.00 EUR/mois confirmé', '18.00–25.00 EUR/mois catalogue', 'coût inconnu', 'coût inconnu', 'coût inconnu'],
      sums: ['38.00–45.00 EUR/mois + 1 coût(s) inconnu(s)', '12.50 USD/mois + 5.00 EUR/mois', 'Aucun coût prouvé'],
    });
  });
});
