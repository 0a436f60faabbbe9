// The Diagnostic view on a real journal: events written through the journal's
// own writer, the snapshot read by the real command bodies.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPage, fixture, screenshotPath, servedPage, sleep, textOf, until, waitStarted,
} from './page_support.mjs';

const writeJournal = (home, events) => fixture('journal', home, JSON.stringify(events));

// A mission stopped on its deadline after the preflight, a failed plan task
// with its agent, and a live consultation still ahead of its deadline.
const JOURNAL = [
  { component: 'orch', code: 'orch_ui_submit', runId: 'trace-stale', projectId: 'vitrine', state: 'requested', deadlineAgoSecs: 600 },
  { component: 'orch', code: 'orch_preflight_started', runId: 'trace-stale', projectId: 'vitrine', state: 'running', deadlineAgoSecs: 600 },
  { component: 'plan', level: 'error', code: 'plan_task_failed', runId: 'plan-7', projectId: 'atelier', state: 'failed', agent: 'codex', message: 'La tâche a échoué' },
  { component: 'orch', code: 'orch_ui_submit', runId: 'trace-live', projectId: 'atelier', state: 'requested', deadlineAgoSecs: -3600 },
];

const text = textOf;
const count = (commands, name) => commands.filter((c) => c === name).length;

// The page started on a clock that then stands still: its 10 s reads come
// only when a test runs the clock, never in the middle of its steps.
async function startStill(served) {
  const opened = await openPage(served.browser, served.server.url, { navigate: false });
  await opened.page.clock.install();
  await opened.page.goto(served.server.url);
  await waitStarted(opened.page);
  // The clock may not go back: an hour ahead is beyond any step's reach,
  // and each timer due meanwhile fires once.
  await opened.page.clock.pauseAt(Date.now() + 3600000);
  return opened;
}

async function openDiagnostic(served) {
  const opened = await startStill(served);
  await opened.page.click('.vtab[data-v="diagnostic"]');
  await opened.page.waitForFunction(() => document.getElementById('diagUpdated').textContent.startsWith('Mis à jour à '));
  return opened;
}

describe('Diagnostic view on a real journal', () => {
  const served = servedPage({ before: (f) => test.before(f), after: (f) => test.after(f) }, (home) => writeJournal(home, JOURNAL));

  test('draws the verdict, counters, the stopped journey with its missing link and the incidents', async () => {
    const { context, page, errors } = await openDiagnostic(served);
    try {
      assert.equal(await text(page, 'diagState'), 'BLOQUÉ');
      assert.match(await page.getAttribute('#diagState', 'class'), /\bdiag-state\b.*\bblocked\b/);
      assert.equal(await text(page, 'diagTraceCount'), '3');
      assert.equal(await text(page, 'diagStoppedCount'), '2');
      assert.equal(await text(page, 'diagIncidentCount'), '2');
      assert.equal(await text(page, 'diagStale'), '1');
      assert.equal(await text(page, 'diagTraceMeta'), '0 en attente humaine');
      assert.equal(await text(page, 'diagIncidentMeta'), 'Règles déterministes');
      assert.equal(await text(page, 'diagWorkspace'), 'Prêt');

      const options = await page.$$eval('#diagTraceSelect option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(options.map(([v]) => v).sort(), ['plan-7', 'trace-live', 'trace-stale']);
      assert.ok(options.some(([v, t]) => v === 'trace-stale' && t === 'vitrine · Préflight démarré · ARRÊTÉ'), JSON.stringify(options));

      await page.selectOption('#diagTraceSelect', 'trace-stale');
      const detail = await page.$eval('#diagTraceDetail', (el) => ({
        verdict: el.querySelector('.diag-verdict').className,
        steps: [...el.querySelectorAll('.diag-step')].map((s) => [s.className, s.querySelector('.num').textContent, s.querySelector('b:not(.num)').textContent]),
        missing: el.querySelector('.diag-missing') && el.querySelector('.diag-missing').textContent,
        next: el.querySelector('.diag-next').textContent,
      }));
      assert.equal(detail.verdict, 'diag-verdict stopped');
      assert.deepEqual(detail.steps, [['diag-step done', '01', 'Clic reçu'], ['diag-step done', '02', 'Préflight démarré']]);
      assert.match(detail.missing, /Premier maillon non observé\s*Sessions résolues/);
      assert.match(detail.next, /^Action suivante :/);

      const incidents = await page.$$eval('#diagIncidentList .diag-incident', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('.diag-severity').className]));
      assert.deepEqual(incidents.map(([head]) => head).sort(), ['orch · deadline_expired_without_terminal', 'plan · plan_task_failed']);
      assert.ok(incidents.every(([, cls]) => cls === 'diag-severity error'));

      for (const width of [1181, 1180, 840, 760]) {
        await page.setViewportSize({ width, height: 900 });
        await page.screenshot({ path: screenshotPath(`diagnostic-${width}.png`), fullPage: true });
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the chosen trace survives refreshes; the refresh button reads again once', async () => {
    const { context, page, commands, errors } = await openDiagnostic(served);
    try {
      await page.selectOption('#diagTraceSelect', 'trace-live');
      const before = count(commands, 'diagnostic_snapshot');
      await page.click('#diagRefresh');
      await until(async () => count(commands, 'diagnostic_snapshot') === before + 1 && !(await page.isDisabled('#diagRefresh')), 'une lecture');
      assert.equal(await page.inputValue('#diagTraceSelect'), 'trace-live');
      assert.equal(await text(page, 'diagRefresh'), '↻ Actualiser');
      assert.match(await text(page, 'diagTraceDetail'), /Clic reçu/);

      await page.clock.runFor(10000);
      await until(() => count(commands, 'diagnostic_snapshot') === before + 2 && page.evaluate(() => !DIAG_LOADING), 'la lecture du minuteur');
      assert.equal(await page.inputValue('#diagTraceSelect'), 'trace-live');
      assert.equal(await text(page, 'diagRefresh'), '↻ Actualiser');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // Last in this block: the prune changes the journal.
  test('"1 · Prune stale" closes the stale run and the note gives the count', async () => {
    const { context, page, commands, errors } = await openDiagnostic(served);
    try {
      await page.click('#diagPrune');
      await until(async () => (await text(page, 'diagDoctorNote')).startsWith('Prune stale'), 'la note du prune');
      assert.equal(await text(page, 'diagDoctorNote'), 'Prune stale · 1 run(s) clôturé(s).');
      await until(async () => (await text(page, 'diagStale')) === '0' && !(await page.isDisabled('#diagPrune')), 'la vue relue');
      const incidents = await page.$$eval('#diagIncidentList .diag-incident b', (els) => els.map((e) => e.textContent));
      assert.deepEqual(incidents, ['plan · plan_task_failed']);
      assert.ok(commands.includes('diagnostics_prune_stale'));
      assert.ok(commands.lastIndexOf('usage_snapshot') > commands.indexOf('diagnostics_prune_stale'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('Diagnostic view timer and drawing rules', () => {
  const served = servedPage({ before: (f) => test.before(f), after: (f) => test.after(f) });

  test('the 10 s timer reads nothing while another view is shown; a second tab click reads once', async () => {
    const { context, page, commands, errors } = await startStill(served);
    try {
      await page.clock.runFor(35000);
      await sleep(300);
      assert.equal(count(commands, 'diagnostic_snapshot'), 0);

      await page.click('.vtab[data-v="diagnostic"]');
      await until(() => count(commands, 'diagnostic_snapshot') === 1 && page.evaluate(() => !DIAG_LOADING), 'la première lecture');
      await page.click('.vtab[data-v="diagnostic"]');
      await until(() => count(commands, 'diagnostic_snapshot') === 2 && page.evaluate(() => !DIAG_LOADING), 'la relecture du clic');
      await page.clock.runFor(10000);
      await until(() => count(commands, 'diagnostic_snapshot') === 3 && page.evaluate(() => !DIAG_LOADING), 'la lecture du minuteur');
      assert.equal(await text(page, 'diagRefresh'), '↻ Actualiser');

      await page.click('.vtab[data-v="orch"]');
      await page.clock.runFor(30000);
      await sleep(300);
      assert.equal(count(commands, 'diagnostic_snapshot'), 3);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('drawing rules: verdict, health card, fallbacks for counters, relay, Hermes, untimed steps', async () => {
    const { context, page, errors } = await openDiagnostic(served);
    try {
      const draw = (snapshot) => page.evaluate((s) => {
        DIAG_SNAPSHOT = s;
        renderDiagnostics();
        const t = (id) => document.getElementById(id).textContent;
        return {
          state: t('diagState'), score: t('diagHealthScore'), card: document.querySelector('.diag-health-card').className,
          stopped: t('diagStoppedCount'), open: t('diagIncidentCount'), critical: t('diagIncidentMeta'),
          relay: t('diagDesktopRelay'), relayTip: document.getElementById('diagDesktopRelay').title,
          hermes: t('diagHermes'), acp: t('diagHermesAcp'), sessions: t('diagSessions'),
          select: document.getElementById('diagTraceSelect').value,
          times: [...document.querySelectorAll('.diag-step time')].map((e) => e.textContent),
          incidents: [...document.querySelectorAll('#diagIncidentList .diag-incident')].length,
        };
      }, snapshot);
      const health = (score, healthy = false) => ({ status: { health: { score, healthy } } });

      let r = await draw(health(42));
      assert.deepEqual([r.state, r.score, r.card], ['BLOQUÉ', '42/100', 'diag-health-card bad']);
      r = await draw(health(70));
      assert.deepEqual([r.state, r.card], ['ATTENTION', 'diag-health-card warn']);
      r = await draw(health(96, true));
      assert.deepEqual([r.state, r.card], ['SAIN', 'diag-health-card']);

      r = await draw({
        traces: { traces: [
          { trace_id: 'a', status: 'failed', steps: [{ label: 'x', code: 'c', timestamp: 0 }, { label: 'y', code: 'c', agent: 'codex' }] },
          { trace_id: 'b', status: 'stopped' }, { trace_id: 'c', status: 'running' }] },
        incidents: { incidents: [{ status: 'acknowledged', severity: 'critical' }, { status: 'open', severity: 'critical' }, { status: 'resolved' }] },
        desktop_relay: { source_available: true, recognized_files: 1, observed_unclaimed: 2, stale_observations: 3, limitation: 'lecture seule' },
        hermes: { installed: true, status: 'ready', consultation: 'true' },
        hermes_acp: { installed: true, status: 'ready', consultation: true, detail: 'clé token=abc' },
        sessions: { available: true, count: 2 },
      });
      assert.deepEqual([r.stopped, r.open, r.critical, r.state], ['2', '1', '1 critique', 'BLOQUÉ']);
      assert.equal(r.incidents, 2);
      assert.equal(r.relay, '1 observée · 2 sans marqueur');
      assert.equal(r.relayTip, 'Observation seule · aucun dispatch · aucun chemin · aucun nom source · 3 anciennes · lecture seule');
      assert.deepEqual([r.hermes, r.acp, r.sessions], ['Bloqué', 'Prêt · agent', '2 observée(s)']);
      assert.deepEqual(r.times, ['—', '—']);
      assert.equal(r.select, 'a');

      // The chosen trace is kept while present, else the first one is chosen.
      await page.evaluate(() => { DIAG_SELECTED_TRACE = 'b'; });
      r = await draw({ traces: { traces: [{ trace_id: 'a' }, { trace_id: 'b' }] } });
      assert.equal(r.select, 'b');
      r = await draw({ traces: { traces: [{ trace_id: 'z' }] } });
      assert.equal(r.select, 'z');
      r = await draw({ desktop_relay: { source_available: false } });
      assert.deepEqual([r.relay, r.hermes], ['Indisponible', 'Non détecté']);
      r = await draw({});
      assert.deepEqual([r.relay, r.score, r.state], ['Inconnu', '—', 'ATTENTION']);
      assert.equal(await page.isDisabled('#diagTraceSelect'), true);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
