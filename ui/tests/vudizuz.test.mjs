// The Vudizuz view through `corvane serve`: local cooperation against the
// Ollama double (answers scripted per test) with the real `coop:*` events,
// the stop, and local construction into a temporary Git project.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  elsewhereNote, elsewhereParts, heldElsewhere, invokeInBackground, openPage, recordArgs, screenshotPath, servedPage, settled, startOllamaDouble,
  waitStarted,
} from './page_support.mjs';

const MODELS = [{ name: 'qwen2.5:latest' }, { name: 'mistral-nemo:12b' }];
const answer = (response, extra = {}) => ({ json: { response, done: true, prompt_eval_count: 12, eval_count: 30 }, ...extra });
let epoch = 0;

function git(cwd, ...args) {
  const run = spawnSync('git', args, { cwd, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

// With `holdCoopEvents`, the run's events are kept from the view once they
// reach the page, until `releaseCoopEvents()` in the page hands them on: the
// run's answer then comes first, as it may on a loaded machine.
async function openCoop(served, { holdCoopEvents = false } = {}) {
  const opened = await openPage(served.browser, served.server.url, { navigate: false });
  if (holdCoopEvents) {
    await opened.page.addInitScript(() => {
      const held = [];
      let holding = true;
      window.heldCoopEvents = () => held.map((h) => h.name);
      window.releaseCoopEvents = () => { holding = false; for (const h of held.splice(0)) h.deliver(); };
      window.EventSource = class extends window.EventSource {
        addEventListener(type, handler, options) {
          if (type !== 'message') return super.addEventListener(type, handler, options);
          return super.addEventListener(type, (e) => {
            let name = '';
            try { name = String(JSON.parse(e.data).event); } catch { /* handed on as it is */ }
            if (holding && name.startsWith('coop:')) held.push({ name, deliver: () => handler(e) });
            else handler(e);
          }, options);
        }
      };
    });
  }
  const sent = recordArgs(opened.page);
  await opened.page.goto(served.server.url);
  await waitStarted(opened.page);
  await opened.page.click('.vtab[data-v="coop"]');
  return { ...opened, sent };
}

const runState = (page) => page.$eval('#phase', (p) => p.dataset.state);
const waitState = (page, state) => page.waitForFunction((s) => document.getElementById('phase').dataset.state === s, state);

// What the run's panels show: roles, proposals, critiques and the synthesis.
const coopPanels = (page) => page.evaluate(() => {
  const all = (selector, read) => [...document.querySelectorAll(selector)].map(read);
  const text = (id) => document.getElementById(id).textContent;
  return {
    roles: all('#dispatch .role', (r) => [r.className, r.textContent]),
    draftCount: text('draftCount'),
    drafts: all('#drafts .card', (c) => [c.id, c.className, c.querySelector('.bd').innerHTML]),
    concertCount: text('concertCount'),
    critiques: all('#concert .bubble', (b) => [b.querySelector('.who').textContent, b.querySelector('.msg').textContent]),
    final: document.getElementById('finalTxt').innerHTML,
    synthBy: text('synthBy'),
    shown: ['dispatchWrap', 'draftWrap', 'concertWrap', 'finalWrap'].filter((id) => !document.getElementById(id).hidden),
  };
});
const WHOLE_RUN = {
  roles: [['role synth', 'qwen→synthétiseur'], ['role', 'phi→proposeur + critique'], ['role', 'mistral→proposeur + critique']],
  draftCount: '3',
  drafts: [
    ['d_qwen', 'card', 'Proposition <strong>qwen</strong>'],
    ['d_phi', 'card', 'Proposition de phi'],
    ['d_mistral', 'card', 'Proposition &lt;mistral&gt;'],
  ],
  concertCount: '2',
  critiques: [['phi', 'Critique de phi'], ['mistral', 'Critique de mistral']],
  final: 'Synthèse <strong>finale</strong>',
  synthBy: '· synthèse par qwen',
  shown: ['dispatchWrap', 'draftWrap', 'concertWrap', 'finalWrap'],
};
const WHOLE_RUN_ANSWERS = [
  'Proposition **qwen**', 'Proposition de phi', 'Proposition <mistral>', 'Critique de phi', 'Critique de mistral', 'Synthèse **finale**',
];

describe('Vudizuz view', () => {
  let ollama;
  before(async () => {
    ollama = await startOllamaDouble();
    process.env.OLLAMA_HOST = ollama.host;
  });
  after(async () => { if (ollama) await ollama.stop(); });
  const served = servedPage({ before, after });
  const script = (value) => ollama.script({ epoch: ++epoch, models: MODELS, ...value });

  test('a cooperation fills proposals, critiques and the attributed synthesis from the real events', async () => {
    script({ routes: { 'POST /api/generate': WHOLE_RUN_ANSWERS.map((text) => answer(text)) } });
    const { context, page, commands, errors, sent } = await openCoop(served);

    // Idle panel, ready engines and example chips.
    assert.equal(await page.textContent('#coopRosterCount'), '3 modèle(s) prêt(s)');
    assert.deepEqual(await page.$$eval('#coopRosterDetail .coop-model', (rows) => rows.map((r) => r.textContent)),
      ['qwenqwen2.5:latest', 'phiphi4:14b', 'mistralmistral-nemo:12b']);
    assert.deepEqual(await page.$$eval('#examples .ex', (cs) => cs.map((c) => [c.dataset.i, c.textContent])), [
      ['0', 'Propose 3 noms + slogan pour un outil …'],
      ['1', 'Explique RAG vs fine-tuning en 4 lignes.'],
      ['2', 'Plan en 5 étapes pour apprendre Rust e…'],
    ]);
    assert.equal(await page.isVisible('#empty'), true);
    assert.deepEqual(await page.$eval('#coopStop', (b) => [b.hidden, b.disabled]), [true, true]);
    assert.equal(await page.textContent('#run .lbl'), 'Lancer');
    await page.click('#examples .ex[data-i="0"]');
    assert.equal(await page.inputValue('#task'), "Propose 3 noms + slogan pour un outil d'IA locale.");
    assert.equal(await page.evaluate(() => document.activeElement.id), 'task');

    // An empty task sends nothing; Ctrl+Enter twice starts one run.
    await page.fill('#task', '   ');
    await page.click('#run');
    await page.fill('#task', '  Écris bonjour  ');
    const pending = await page.evaluate(() => {
      const box = document.getElementById('task');
      for (let i = 0; i < 2; i += 1) box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
      const run = document.getElementById('run');
      return [COOP_RUN_STATE, run.disabled, run.className, run.querySelector('.lbl').textContent,
        document.getElementById('phaseTxt').textContent, document.getElementById('view-coop').getAttribute('aria-busy'),
        document.getElementById('coopStop').hidden, document.body.classList.contains('working'),
        document.getElementById('workToastTitle').textContent];
    });
    assert.deepEqual(pending, ['queued', true, 'run busy', 'Coopération en cours', 'Mise en file de la coopération locale…',
      'true', false, true, 'Vudizuz local']);
    await waitState(page, 'succeeded');
    assert.deepEqual(sent('run_task'), [{ task: 'Écris bonjour' }]);
    assert.equal(commands.filter((c) => c === 'run_task').length, 1);

    // Whether its events came before its answer or not, the run ends showing
    // all of it, each critique once.
    assert.deepEqual(await coopPanels(page), WHOLE_RUN);
    assert.equal(await page.isVisible('#empty'), false);
    assert.equal(await page.$eval('#concert .bubble .who', (w) => w.style.color), 'rgb(124, 92, 255)');
    assert.equal(await page.$eval('#finalTxt', (f) => f.innerHTML), 'Synthèse <strong>finale</strong>');
    assert.equal(await page.textContent('#synthBy'), '· synthèse par qwen');
    assert.equal(await page.isVisible('#phase'), false);
    assert.equal(await page.textContent('#run .lbl'), 'Lancer');
    assert.deepEqual(await page.$eval('#coopStop', (b) => [b.hidden, b.disabled]), [true, true]);
    assert.equal(await page.getAttribute('#view-coop', 'aria-busy'), 'false');
    assert.equal(await page.isVisible('#err'), false);

    for (const width of [1181, 1180, 840, 760]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: screenshotPath(`vudizuz-${width}.png`), animations: 'disabled' });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a run whose events reach the page only after its answer still shows the whole run, once', async () => {
    script({ routes: { 'POST /api/generate': WHOLE_RUN_ANSWERS.map((text) => answer(text)) } });
    const { context, page, errors } = await openCoop(served, { holdCoopEvents: true });
    await page.fill('#task', 'Écris bonjour');
    await page.click('#run');
    await waitState(page, 'succeeded');
    assert.deepEqual(await coopPanels(page), WHOLE_RUN);
    // The events held meanwhile come late: dropped, the panels stay as drawn.
    await settled(() => page.evaluate(() => heldCoopEvents().includes('coop:final')), true, 'the run\'s events held in the page');
    assert.deepEqual(await page.evaluate(() => [...new Set(heldCoopEvents())].sort()),
      ['coop:critique', 'coop:dispatch', 'coop:draft', 'coop:final', 'coop:phase']);
    await page.evaluate(() => releaseCoopEvents());
    assert.deepEqual(await coopPanels(page), WHOLE_RUN);
    assert.equal(await runState(page), 'succeeded');
    assert.equal(await page.isVisible('#phase'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a stop during the run ends cancelled with no final text; a refused stop can be asked again', async () => {
    // qwen answers at once; the second proposal is held until the test ends.
    const hold = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-coop-hold-'));
    const release = path.join(hold, 'release');
    script({ routes: { 'POST /api/generate': [answer('Proposition rapide'), answer('trop tard', { hold_until: release })] } });
    const { context, page, errors, sent } = await openCoop(served);
    await page.fill('#task', 'Explique RAG');
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('phaseTxt').textContent === 'proposition — phi');
    assert.equal(await runState(page), 'running');
    assert.equal(await page.$eval('#d_qwen', (c) => c.classList.contains('pending')), false);
    assert.deepEqual(await page.$eval('#coopStop', (b) => [b.hidden, b.disabled]), [false, false]);

    // The first stop is refused on the way (the command is made to fail once).
    await page.evaluate(() => {
      const real = invoke;
      invoke = (command, args) => {
        if (command === 'coop_stop') { invoke = real; return Promise.reject('état local indisponible'); }
        return real(command, args);
      };
    });
    await page.click('#coopStop');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
    assert.equal(await page.textContent('#err'), 'Arrêt non transmis : état local indisponible');
    assert.equal(await runState(page), 'running');
    assert.equal(await page.textContent('#phaseTxt'), "Exécution toujours active · tu peux redemander l'arrêt");
    assert.equal(await page.isVisible('#coopStop'), true);

    // What the click shows at once, before the run's end answers.
    const cancelling = await page.evaluate(() => {
      document.getElementById('coopStop').click();
      return [COOP_RUN_STATE, document.getElementById('phaseTxt').textContent, document.getElementById('run').querySelector('.lbl').textContent,
        document.getElementById('phase').className, document.getElementById('coopStop').hidden];
    });
    assert.deepEqual(cancelling, ['cancelling', 'Arrêt demandé… la coopération se termine proprement.', 'Arrêt en cours', 'phase show cancelling', true]);
    await waitState(page, 'cancelled');
    assert.equal(await page.textContent('#phaseTxt'), 'Annulée (cancelled) · aucun nouveau résultat ne sera affiché');
    assert.equal(await page.$eval('#phase', (p) => p.className), 'phase show cancelled');
    assert.equal(await page.isVisible('#finalWrap'), false);
    assert.equal(await page.textContent('#finalTxt'), '');
    assert.equal(await page.$eval('#d_phi', (c) => c.classList.contains('pending')), true);
    assert.equal(await page.isVisible('#coopStop'), false);
    assert.equal(await page.textContent('#run .lbl'), 'Lancer');
    assert.equal(sent('coop_stop').length, 1, 'the refused stop never reached the program');
    assert.deepEqual(errors, []);
    await context.close();
    fs.writeFileSync(release, '');
    fs.rmSync(hold, { recursive: true, force: true });
  });

  test('without a ready local model in the page, the run shows no card and its drafts find none', async () => {
    script({});
    const { context, page, errors } = await openCoop(served);
    await page.evaluate(() => { LOCALS = []; renderCoopRoster(); });
    assert.equal(await page.textContent('#coopRosterCount'), '0 modèle(s) prêt(s)');
    assert.equal(await page.textContent('#coopRosterDetail'), 'Aucun moteur local prêt.');
    await page.fill('#task', 't');
    await page.click('#run');
    await waitState(page, 'succeeded');
    // The program's own locals still took part: their critiques and the
    // synthesis show.
    assert.equal(await page.textContent('#synthBy'), '· synthèse par qwen');
    assert.equal(await page.textContent('#draftCount'), '0');
    assert.equal(await page.$$eval('#drafts > *', (cs) => cs.length), 0);
    assert.equal(await page.$eval('#concert .bubble .who', (w) => w.style.color), 'var(--dim)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a run that fails shows its error and ends failed', async () => {
    script({ routes: { 'GET /api/tags': { close: true } } });
    const { context, page, errors } = await openCoop(served);
    await page.fill('#task', 't');
    await page.click('#run');
    await waitState(page, 'failed');
    assert.equal(await page.textContent('#err'), "Erreur : COOP-RUN · L'Vudizuz n'a pas abouti. · Vérifie Ollama puis relance.");
    assert.equal(await page.isVisible('#phase'), false);
    assert.equal(await page.isVisible('#draftWrap'), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a cooperation that another process runs shows there, with its pid and start, and neither launch nor stop, until it ends', async () => {
    const held = await heldElsewhere(served.home, ollama, 'coop_status', (release) => {
      script({ routes: { 'POST /api/generate': [answer('Proposition', { hold_until: release }), answer('Suite')] } });
      return invokeInBackground(served.home, 'run_task', { task: 'Écris bonjour' }, { OLLAMA_HOST: ollama.host });
    });
    try {
      const { told, other } = held;
      assert.deepEqual([told.length, told[0].kind, told[0].pid], [1, 'coop', other.pid]);
      const { context, page, errors, sent } = await openCoop(served);
      await waitState(page, 'elsewhere');
      assert.deepEqual(await elsewhereNote(page, 'coopElsewhere'), elsewhereParts('Vudizuz local', told[0]));
      assert.deepEqual(await page.evaluate(() => {
        const run = document.getElementById('run');
        return [document.getElementById('phase').className, run.disabled, run.querySelector('.lbl').textContent,
          document.getElementById('coopStop').hidden, document.body.classList.contains('working')];
      }), ['phase', true, 'Occupé ailleurs', true, false]);
      // Ctrl+Enter starts nothing meanwhile.
      await page.fill('#task', 't');
      await page.press('#task', 'Control+Enter');
      assert.equal(sent('run_task').length, 0);

      // It ends in its own process; the view, reading the status again, is free.
      const end = await held.end();
      assert.equal(end.status, 0, JSON.stringify(end.answer));
      assert.equal(end.answer.task, 'Écris bonjour');
      await page.waitForFunction(() => document.getElementById('phase').dataset.state === 'idle', null, { timeout: 60000 });
      assert.deepEqual(await page.evaluate(() => [document.getElementById('phase').className, document.getElementById('run').disabled,
        document.getElementById('run').querySelector('.lbl').textContent]), ['phase', false, 'Lancer']);
      assert.equal(await elsewhereNote(page, 'coopElsewhere'), null);
      assert.equal(sent('coop_stop').length, 0);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      held.close();
    }
  });

  test('local construction: validation, dry run, promotion and a red gate in a Git project', async () => {
    const project = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-lc-')));
    try {
      git(project, 'init', '-q');
      fs.writeFileSync(path.join(project, 'verify.py'),
        "import glob, sys\nbad = [f for f in glob.glob('src/*.txt') if 'bonjour' not in open(f).read()]\nprint('refus : ' + ' '.join(bad) if bad else 'ok')\nsys.exit(1 if bad else 0)\n");
      git(project, 'add', '.');
      git(project, '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm', 'init');
      const tracked = () => git(project, 'status', '--porcelain').split('\n').filter((l) => l && !l.startsWith('?? .corvane/'));

      const { context, page, errors, sent } = await openCoop(served);
      assert.equal(await page.inputValue('#lcModel'), 'qwen2.5:latest');
      assert.equal(await page.inputValue('#lcGate'), 'python3 verify.py');
      assert.equal(await page.inputValue('#lcPath'), 'src/hello.txt');

      // Missing fields send nothing.
      await page.fill('#lcProject', project);
      await page.click('#lcRun');
      assert.equal(await page.textContent('#lcStatus'), 'Projet, fichier et objectif sont requis.');
      assert.deepEqual(sent('local_construct_run'), []);

      const done = () => page.waitForFunction(() => !document.getElementById('lcRun').disabled
        && document.getElementById('lcStatus').textContent !== 'Construction en cours…');

      // Dry run with the turns field emptied: 3 turns sent, the project untouched.
      script({ generate_response: '```text\nbonjour\n```' });
      await page.fill('#lcObjective', '  Écris bonjour  ');
      await page.fill('#lcTurns', '');
      await page.check('#lcDry');
      await page.click('#lcRun');
      await done();
      assert.equal(await page.textContent('#lcStatus'), 'Dry-run OK · staging seul · tok 12/30');
      assert.deepEqual(sent('local_construct_run')[0], { request: {
        projectPath: project, relativePath: 'src/hello.txt', objective: 'Écris bonjour', model: 'qwen2.5:latest',
        gate: 'python3 verify.py', maxTurns: 3, dryRun: true,
      } });
      assert.equal(fs.existsSync(path.join(project, 'src/hello.txt')), false);
      assert.deepEqual(tracked(), []);

      // The real run: promoted, the file in the project.
      await page.uncheck('#lcDry');
      await page.fill('#lcTurns', '2');
      await page.click('#lcRun');
      await done();
      assert.equal(await page.textContent('#lcStatus'), 'Promu · src/hello.txt · 1 tour(s) · tok 12/30');
      assert.equal(fs.readFileSync(path.join(project, 'src/hello.txt'), 'utf8').trim(), 'bonjour');
      const out = (await page.textContent('#lcOut')).split('\n');
      assert.match(out[0], /^gate=VERT · tours=1 · bytes=\d+$/);
      assert.equal(out[1], `final: ${path.join(project, 'src/hello.txt')}`);
      assert.match(out[2], /^stage: .*src\/hello\.txt$/);
      assert.equal(sent('local_construct_run')[1].request.maxTurns, 2);

      // A gate that stays red: staging kept, the project as it was.
      script({ generate_response: '```text\nmauvais\n```' });
      await page.fill('#lcPath', 'src/autre.txt');
      await page.fill('#lcTurns', '1');
      await page.click('#lcRun');
      await done();
      assert.equal(await page.textContent('#lcStatus'), 'Gate rouge · 1 tour(s) · staging conservé · tok 12/30');
      const red = await page.textContent('#lcOut');
      assert.match(red, /^gate=ROUGE · tours=1 · bytes=\d+\n/);
      assert.match(red, /\nsortie gate:\nrefus : src\/autre\.txt/);
      assert.equal(fs.existsSync(path.join(project, 'src/autre.txt')), false);

      // A refusal of the command is shown bounded.
      await page.fill('#lcProject', path.join(project, 'absent'));
      await page.click('#lcRun');
      await done();
      assert.equal(await page.textContent('#lcStatus'), 'Échec · chemin de projet introuvable');
      assert.equal(await page.isVisible('#lcOut'), false);
      // A relative folder would land in the server's working folder (ours).
      await page.fill('#lcProject', 'vitrine');
      await page.click('#lcRun');
      await done();
      assert.equal(await page.textContent('#lcStatus'),
        'Échec · chemin absolu requis pour le projet : « vitrine » est un chemin relatif (il doit commencer par /)');
      assert.equal(fs.existsSync(path.resolve('vitrine')), false);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      fs.rmSync(project, { recursive: true, force: true });
    }
  });
});
