// The Dovir view through `corvane serve`: arena runs against the Ollama
// double whose answers the real judge runs, the competence memory and the
// prediction from the role ledger, the stop and the ranking rules.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  elsewhereNote, elsewhereParts, heldElsewhere, invokeCli, invokeInBackground, openPage, recordArgs, screenshotPath, servedPage, settled,
  startOllamaDouble, until, waitStarted,
} from './page_support.mjs';

const MODELS = [{ name: 'qwen2.5:latest' }, { name: 'phi4:14b' }, { name: 'mistral-nemo:12b' }];
const LEDGER = 'qwen\tcoder\t10\t9\nphi\treasoner\t4\t1\n';
const GOOD = { json: { response: "```python\nprint('ok')\n```", done: true, prompt_eval_count: 12, eval_count: 30 } };
const BAD = { json: { response: '```python\nraise SystemExit(3)\n```', done: true, prompt_eval_count: 12, eval_count: 30 } };
let epoch = 0;

async function openArena(served) {
  const opened = await openPage(served.browser, served.server.url);
  const sent = recordArgs(opened.page);
  await waitStarted(opened.page);
  await opened.page.click('.vtab[data-v="arena"]');
  return { ...opened, sent };
}

// A real arena run takes what the machine needs; a run that ends otherwise
// than expected fails at once.
async function waitState(page, state) {
  await page.waitForFunction((s) => [s, 'failed', 'cancelled'].includes(document.getElementById('arenaPhase').dataset.state), state, { timeout: 0 });
  assert.equal(await page.$eval('#arenaPhase', (p) => p.dataset.state), state);
}

// The board and the prediction as the page should draw them from the ledger.
function expectedBoard(home) {
  return invokeCli(home, 'leaderboard').answer.map((e) => `${e.agent}${e.role}${Math.round(e.rate)}%${e.wins}/${e.trials}`);
}
function expectedPred(home) {
  const s = invokeCli(home, 'suggest_arrangement').answer;
  const confidence = s.enough_data ? `plancher Wilson ${Math.round(s.floor_pct)}%` : 'données encore insuffisantes — lance quelques arènes';
  return `Prédiction (avant de lancer) : ${s.arrangement} devrait suffire — ${confidence}. v0 comptage + Wilson, pré-ML.`;
}
const boardRows = (page) => page.$$eval('#arenaBoard .board-row', (rows) => rows.map((r) => r.textContent));

describe('Dovir view', () => {
  let ollama;
  before(async () => {
    ollama = await startOllamaDouble();
    process.env.OLLAMA_HOST = ollama.host;
  });
  after(async () => { if (ollama) await ollama.stop(); });
  const served = servedPage({ before, after }, (home) => fs.writeFileSync(path.join(home, 'ledger.tsv'), LEDGER));
  const script = (value) => ollama.script({ epoch: ++epoch, models: MODELS, ...value });

  test('idle lineups; the board and the prediction load from the role ledger on entering the view', async () => {
    const { context, page, commands, errors } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    assert.deepEqual(await boardRows(page), ['Runs jugés0', 'Arrangement favoriInconnu', 'ConfianceInsuffisante']);
    assert.equal(await page.$eval('#arenaPred', (p) => p.hidden), true);
    assert.deepEqual(await page.$$eval('#arenaLineups .arena-lineup-row', (rows) => rows.map((r) => r.textContent)), [
      '01qwenSolo · qwen2.5:latest—tests—s—tkÀ mesurer',
      '02phiSolo · phi4:14b—tests—s—tkÀ mesurer',
      '03mistralSolo · mistral-nemo:12b—tests—s—tkÀ mesurer',
      '04qwen + phiDuo · concertation locale—tests—s—tkÀ mesurer',
    ]);
    assert.equal(await page.textContent('#arenaRun .lbl'), "Lancer l'arène");
    const fewer = await page.evaluate(() => {
      const rows = () => [...document.querySelectorAll('#arenaLineups .arena-lineup-row')].map((r) => r.textContent);
      const saved = LOCALS;
      LOCALS = saved.slice(0, 1);
      renderArenaLineups();
      const one = rows();
      LOCALS = [];
      renderArenaLineups();
      const none = rows();
      LOCALS = saved;
      renderArenaLineups();
      return [one, none];
    });
    assert.deepEqual(fewer, [['01qwenSolo · qwen2.5:latest—tests—s—tkÀ mesurer'], ['01Aucun modèle local— · Ollama indisponible—tests—s—tkÀ mesurer']]);

    await page.click('.vtab[data-v="arena"]');
    await page.waitForFunction(() => !document.getElementById('arenaPred').hidden);
    await page.waitForFunction(() => document.querySelectorAll('#arenaBoard .board-row').length === 2);
    assert.deepEqual(await boardRows(page), expectedBoard(served.home));
    assert.deepEqual(await boardRows(page), ['qwencoder90%9/10', 'phireasoner25%1/4']);
    assert.equal(await page.textContent('#arenaPred'), expectedPred(served.home));

    // Selecting the shown view again reloads nothing; coming back does.
    const count = () => commands.filter((c) => c === 'leaderboard' || c === 'suggest_arrangement').length;
    assert.equal(count(), 2);
    await page.click('.vtab[data-v="arena"]');
    await page.click('.vtab[data-v="coop"]');
    assert.equal(count(), 2);
    await page.click('.vtab[data-v="arena"]');
    await until(() => count() >= 4, 'le rechargement du classement et de la suggestion');
    // A moment more, in which a load too many would show.
    await page.waitForTimeout(200);
    assert.equal(count(), 4, 'one more load of each, from the second entry only');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a run ranks the arrangements from the real judge, marks the winner and reloads the memory', async () => {
    // The solo's answers (a contribution and a synthesis per run) fail when
    // run; every later answer prints ok.
    script({ routes: { 'POST /api/generate': [...Array(18).fill(BAD), GOOD] } });
    const { context, page, errors, sent } = await openArena(served);
    await page.fill('#arenaTask', '  Affiche ok en Python  ');
    await page.fill('#arenaRuns', '20');
    const pending = await page.evaluate(() => {
      document.getElementById('arenaTask').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
      return [ARENA_RUN_STATE, document.getElementById('arenaRuns').disabled, document.getElementById('arenaRun').querySelector('.lbl').textContent,
        document.getElementById('arenaRank').textContent, document.getElementById('arenaPhaseTxt').textContent, document.getElementById('arenaStop').hidden];
    });
    assert.deepEqual(pending, ['queued', true, 'Dovir en cours', 'Dovir en cours · solo → duo → trio, jugés par compilation et exécution.',
      "Mise en file de l'arène…", false]);
    await waitState(page, 'succeeded');
    assert.deepEqual(sent('run_arena'), [{ task: 'Affiche ok en Python', runs: 9 }]);

    const ranks = await page.$$eval('#arenaRank .rk', (rs) => rs.map((r) => ({
      win: r.classList.contains('win'), label: r.querySelector('.rk-lbl').textContent, rate: r.querySelector('.rk-rate').textContent,
      width: r.querySelector('.rk-bar i').style.width, meta: [...r.querySelectorAll('.rk-meta span')].map((s) => s.textContent),
    })));
    assert.deepEqual(ranks.map((r) => [r.label, r.win, r.rate, r.width, r.meta[1]]), [
      ['qwen', false, '0%', '0%', '0/9 succès'],
      ['qwen+phi ✓', true, '100%', '100%', '9/9 succès'],
      ['qwen+phi+mistral', false, '100%', '100%', '9/9 succès'],
    ]);
    for (const r of ranks) {
      assert.match(r.meta[0], /^IC \[\d+, \d+\]$/);
      assert.match(r.meta[2], /^⏱ \d+\.\d+s$/);
      assert.match(r.meta[3], /^🎟 \d+ tk$/);
    }
    const reco = await page.textContent('#arenaRank .arena-reco');
    assert.ok(reco && !reco.startsWith('#'), reco);
    assert.equal(await page.isVisible('#arenaPhase'), false);

    // The memory and the prediction now read the ledger the run added to;
    // each is drawn as its own answer comes back, after the run's end.
    await settled(() => boardRows(page), expectedBoard(served.home), 'the board reloaded');
    await settled(() => page.textContent('#arenaPred'), expectedPred(served.home), 'the prediction reloaded');
    assert.match(fs.readFileSync(path.join(served.home, 'ledger.tsv'), 'utf8'), /^mistral\tcoder\t9\t9$/m);

    for (const width of [1181, 1180, 840, 760]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: screenshotPath(`dovir-${width}.png`), animations: 'disabled' });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('runs held between 3 and 9; a stop ends cancelled and leaves the ledger alone', async () => {
    const { context, page, errors, sent } = await openArena(served);
    // Every generation fails: no judged run, no winner.
    script({ routes: { 'POST /api/generate': { status: 500, json: { error: 'panne' } } } });
    for (const typed of ['1', '']) {
      await page.fill('#arenaTask', 't');
      await page.fill('#arenaRuns', typed);
      await page.click('#arenaRun');
      await waitState(page, 'succeeded');
    }
    assert.deepEqual(sent('run_arena').map((a) => a.runs), [3, 3]);
    assert.equal(await page.$$eval('#arenaRank .rk.win', (w) => w.length), 0);

    const ledger = fs.readFileSync(path.join(served.home, 'ledger.tsv'), 'utf8');
    script({ routes: { 'POST /api/generate': { ...GOOD, delay_ms: 8000 } } });
    await page.fill('#arenaRuns', '4');
    await page.click('#arenaRun');
    await page.waitForFunction(() => document.getElementById('arenaPhaseTxt').textContent === 'qwen · run 1/4');
    // A first stop refused on the way (the command made to fail once) leaves the run going.
    await page.evaluate(() => {
      const real = invoke;
      invoke = (command, args) => {
        if (command === 'arena_stop') { invoke = real; return Promise.reject('état local indisponible'); }
        return real(command, args);
      };
    });
    await page.click('#arenaStop');
    // The run was already running: the refusal's message marks its answer.
    await page.waitForFunction(() => document.getElementById('arenaRank').textContent.startsWith('Arrêt non transmis'));
    assert.equal(await page.$eval('#arenaPhase', (p) => p.dataset.state), 'running');
    assert.equal(await page.textContent('#arenaRank'), 'Arrêt non transmis : état local indisponible');
    assert.equal(await page.textContent('#arenaPhaseTxt'), "Exécution toujours active · tu peux redemander l'arrêt");
    assert.equal(sent('arena_stop').length, 0);
    const cancelling = await page.evaluate(() => {
      document.getElementById('arenaStop').click();
      return [ARENA_RUN_STATE, document.getElementById('arenaPhaseTxt').textContent, document.getElementById('arenaRun').querySelector('.lbl').textContent];
    });
    assert.deepEqual(cancelling, ['cancelling', 'Arrêt demandé… les runs en cours se terminent proprement.', 'Arrêt en cours']);
    await waitState(page, 'cancelled');
    assert.equal(await page.textContent('#arenaPhaseTxt'), 'Annulée (cancelled) · aucun verdict produit');
    assert.equal(await page.textContent('#arenaRank'), 'Dovir annulée (cancelled) · aucun verdict produit.');
    assert.equal(await page.getAttribute('#arenaRank .empty', 'role'), 'status');
    assert.equal(await page.isVisible('#arenaStop'), false);
    assert.equal(fs.readFileSync(path.join(served.home, 'ledger.tsv'), 'utf8'), ledger);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('ranking rules: ties by tokens, no winner at 0, the last recommendation line', async () => {
    const { context, page, errors } = await openArena(served);
    const row = (label, rate, tokens) => ({ label, rate, tokens, ci_lo: 10.4, ci_hi: 90.6, delay: 2.26, n: 4, successes: 2 });
    const cases = [
      [{ rows: [row('a', 50, 90), row('b', 50.0000001, 80), row('c', 20, 10)], reco: '# Reco\n\n**b** suffit\n' }, ['b'], '<strong>b</strong> suffit'],
      [{ rows: [row('a', 75, 80), row('b', 75, 80)], reco: '# Titre\n   \n## Autre\n' }, ['a'], null],
      [{ rows: [row('a', 0, 5), row('b', 0, 1)], reco: '' }, [], null],
      [{ rows: [], reco: 'x' }, [], null],
    ];
    for (const [result, winners, reco] of cases) {
      const seen = await page.evaluate((r) => {
        renderArena(r);
        const rank = document.getElementById('arenaRank');
        return {
          winners: [...rank.querySelectorAll('.rk.win .rk-lbl')].map((l) => l.textContent.replace(' ✓', '')),
          reco: rank.querySelector('.arena-reco') ? rank.querySelector('.arena-reco').innerHTML : null,
          meta: rank.querySelector('.rk-meta') ? rank.querySelector('.rk-meta').textContent : null,
          text: rank.textContent,
        };
      }, result);
      assert.deepEqual(seen.winners, winners, JSON.stringify(result.rows));
      assert.equal(seen.reco, reco);
      if (result.rows.length) assert.equal(seen.meta, 'IC [10, 91]2/4 succès⏱ 2.3s🎟 ' + result.rows[0].tokens + ' tk');
      else assert.equal(seen.text, 'aucun résultat');
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an arena that another process runs shows there, with its pid and start, and neither launch nor stop, until it ends', async () => {
    const held = await heldElsewhere(served.home, ollama, 'arena_status', (release) => {
      // The first answer waits; the runs after it fail at once.
      script({ routes: { 'POST /api/generate': [{ ...GOOD, hold_until: release }, { status: 500, json: { error: 'panne' } }] } });
      return invokeInBackground(served.home, 'run_arena', { task: 't', runs: 3 }, { OLLAMA_HOST: ollama.host });
    });
    try {
      const { told, other } = held;
      assert.deepEqual([told.length, told[0].kind, told[0].pid], [1, 'arena', other.pid]);
      const { context, page, errors, sent } = await openArena(served);
      await page.waitForFunction(() => document.getElementById('arenaPhase').dataset.state === 'elsewhere');
      assert.deepEqual(await elsewhereNote(page, 'arenaElsewhere'), elsewhereParts('Dovir locale', told[0]));
      assert.deepEqual(await page.evaluate(() => [document.getElementById('arenaRun').disabled,
        document.getElementById('arenaStop').hidden, document.getElementById('arenaPhase').classList.contains('show')]),
      [true, true, false]);
      await page.fill('#arenaTask', 't');
      await page.press('#arenaTask', 'Control+Enter');
      assert.equal(sent('run_arena').length, 0);

      const end = await held.end();
      assert.equal(end.status, 0, JSON.stringify(end.answer));
      assert.equal(end.answer.rows.length, 3);
      await page.waitForFunction(() => document.getElementById('arenaPhase').dataset.state === 'idle', null, { timeout: 60000 });
      assert.deepEqual(await page.evaluate(() => [document.getElementById('arenaRun').disabled,
        document.getElementById('arenaPhase').classList.contains('show')]), [false, false]);
      assert.equal(await elsewhereNote(page, 'arenaElsewhere'), null);
      assert.equal(sent('arena_stop').length, 0);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      held.close();
    }
  });
});
