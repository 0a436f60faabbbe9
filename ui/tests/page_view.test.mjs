// The page in headless Chromium through `corvane serve` on a temporary state
// home: shell, navigation, helpers, layout, screen state and working mode.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  insightsReach, invokeCli, openPage, screenshotPath, servedPage, until, waitStarted,
} from './page_support.mjs';

const NAV = [
  ['orch', 'Ruvezidoz', 'Mission, équipe et exécution'],
  ['delivery', 'Livraisons', 'Copie, essais et réception'],
  ['diagnostic', 'Diagnostic', 'Santé, arrêts et incidents'],
  ['preuves', 'Preuves', 'v0.7 private + hash'],
  ['coop', 'Vudizuz', 'Local + fichier'],
  ['arena', 'Dovir', 'Comparer les arrangements'],
  ['pilot', 'Pilote', "Correction jusqu'au vert"],
  ['plan', 'Plans', 'Exécution multi-étapes'],
];
const SECTIONS = ['coop', 'preuves', 'orch', 'arena', 'pilot', 'plan', 'delivery', 'diagnostic'];
const COLORS = ['#16e0c8', '#7c5cff', '#ff9f43', '#ff6b9d', '#3ddc84', '#5cc8ff', '#f45cff'];

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

function shownSections(page) {
  return page.evaluate(() => [...document.querySelectorAll('main > section')]
    .filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id));
}

describe('page through corvane serve', () => {
  const served = servedPage({ before, after });

  test('navigation buttons, sections and the Preuves view', async () => {
    const { context, page, commands, errors } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    const buttons = await page.$$eval('.vtabs .vtab', (bs) => bs.map((b) => [b.dataset.v, b.querySelector('span').textContent, b.querySelector('small').textContent]));
    assert.deepEqual(buttons, NAV);
    assert.equal(await page.textContent('.vtabs .nav-group-label'), 'Laboratoire');
    assert.deepEqual(await page.$$eval('main > section', (ss) => ss.map((s) => s.id)), SECTIONS.map((k) => 'view-' + k));
    assert.deepEqual(await shownSections(page), ['view-orch']);
    assert.equal(await page.$eval('#view-orch', (s) => getComputedStyle(s).display), 'flex');
    assert.equal(await page.$eval('.vtab.active', (b) => b.dataset.v), 'orch');

    for (const [key] of NAV) {
      await page.click(`.vtab[data-v="${key}"]`);
      assert.deepEqual(await shownSections(page), ['view-' + key], key);
      assert.deepEqual(await page.$$eval('.vtab.active', (bs) => bs.map((b) => b.dataset.v)), [key]);
    }
    assert.equal(await page.$eval('#view-delivery', (s) => s.hidden), true, 'Livraisons hidden again');
    await page.evaluate(() => {
      window.DELIVERY_REFRESHES = 0;
      const refresh = CorvaneDelivery.refresh;
      window.DELIVERY_READS = [];
      CorvaneDelivery.refresh = () => {
        window.DELIVERY_REFRESHES += 1;
        const read = refresh();
        window.DELIVERY_READS.push(read);
        return read;
      };
    });
    await page.click('.vtab[data-v="delivery"]');
    await page.click('.vtab[data-v="delivery"]');
    assert.equal(await page.evaluate(() => window.DELIVERY_REFRESHES), 2, 'Livraisons reloads on every selection');
    // The two Livraisons reads end before the count below starts.
    await page.evaluate(() => Promise.all(window.DELIVERY_READS));

    // The Operator and recovery polls run for the life of the page, whatever
    // the view; the Livraisons poll lists the deliveries while its view is
    // shown, and a tick may leave just before the view changes.
    const loads = () => commands.filter((c) => !/^operator_|^orch_recovery_status$|^delivery_list$/.test(c));
    const before = loads().length;
    await page.click('.vtab[data-v="preuves"]');
    await page.click('.vtab[data-v="coop"]');
    await page.click('.vtab[data-v="preuves"]');
    // Vudizuz reads its run state (a cooperation another process may run).
    await until(() => loads().length > before, 'la lecture de l’état Vudizuz');
    assert.deepEqual(loads().slice(before), ['coop_status'], 'Preuves reloads nothing, Vudizuz its run state only');
    assert.equal(await page.textContent('#view-preuves h1'), 'Preuves Corvane');
    assert.deepEqual(await page.$$eval('#view-preuves .preuves-grid article h2', (hs) => hs.map((h) => h.textContent)), ['Kit', 'Santé', 'Terrain']);
    assert.match(await page.textContent('#view-preuves .preuves-grid'), /Usage ledger · reco Wilson 95\u00a0%/);
    const link = await page.$eval('.preuves-foot a', (a) => [a.target, a.rel]);
    assert.equal(link[0], '_blank');
    assert.match(link[1], /noopener/);

    // Ruvezidoz again: the screen state is not loaded a second time.
    // Coming back loads the projects, then the panes last: once that answer
    // is in, every load of the view has left.
    const inventories = () => commands.filter((c) => c === 'orch_consultation_inventory').length;
    const listed = inventories();
    await page.click('.vtab[data-v="orch"]');
    await until(() => inventories() > listed, 'l’inventaire des sessions');
    await page.waitForFunction(() => !document.getElementById('orchRefresh').disabled);
    assert.equal(commands.filter((c) => c === 'orch_ui_state_load').length, 1);
    const diag = loads().length;
    await page.click('.vtab[data-v="orch"]');
    await page.waitForTimeout(200);
    assert.equal(loads().length, diag, 'selecting the shown Ruvezidoz view reloads nothing');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a shown view reads its status every 4 s while shown, with one timer however often it is entered; a hidden view reads none', async () => {
    const { context, page, errors } = await openPage(served.browser, served.server.url, { navigate: false });
    // Reads answered, by command: a read still under way would let the next turn pass.
    const answered = {};
    page.on('requestfinished', (req) => {
      if (req.method() !== 'POST' || !new URL(req.url()).pathname.endsWith('/invoke')) return;
      try {
        const { command } = JSON.parse(req.postData() || '{}');
        answered[command] = (answered[command] || 0) + 1;
      } catch { /* not a command */ }
    });
    const reads = (command) => answered[command] || 0;
    await page.clock.install();
    await page.goto(served.server.url);
    await waitStarted(page);
    // The clock stands still but when the test runs it.
    await page.clock.pauseAt(Date.now() + 3600000);
    await page.click('.vtab[data-v="preuves"]');
    // Every read asked before the marker is answered before it.
    const marked = async () => {
      const before = reads('app_identity');
      await page.evaluate(() => invoke('app_identity', {}));
      await until(() => reads('app_identity') > before, 'la marque');
    };
    const views = [['orch', 'orch_status'], ['coop', 'coop_status'], ['arena', 'arena_status'], ['pilot', 'pilot_status'], ['plan', 'orchestrator_status']];
    for (const [view, command] of views) {
      await marked();
      const start = reads(command);
      // Entered five times: one read each time, and one timer after.
      for (let i = 0; i < 5; i += 1) {
        await page.click(`.vtab[data-v="${view}"]`);
        if (i < 4) await page.click('.vtab[data-v="preuves"]');
      }
      await until(() => reads(command) === start + 5, `${command} à l'entrée`);
      for (let turn = 1; turn <= 3; turn += 1) {
        await page.clock.runFor(3999);
        await marked();
        assert.equal(reads(command), start + 5 + turn - 1, `${view} avant ${turn * 4} s`);
        await page.clock.runFor(1);
        await until(() => reads(command) === start + 5 + turn, `${command} lu au tour ${turn}`);
      }
      // Hidden: no read any more.
      await page.click('.vtab[data-v="preuves"]');
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(4000);
      await marked();
      assert.equal(reads(command), start + 8, `${view} caché`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('identity tag and agent chips come from the native side', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    const id = invokeCli(served.home, 'app_identity').answer;
    const roster = invokeCli(served.home, 'roster').answer;
    const platform = { windows: 'Windows', linux: 'Linux', macos: 'macOS' }[id.platform] || id.platform;
    const line = `v${id.version} · ${id.commit} · ${platform} ${id.architecture} · ${id.profile === 'development' ? 'dev' : 'release'}`;
    assert.equal(await page.textContent('#appIdentity'), line);
    assert.equal(await page.getAttribute('#appIdentity', 'title'), line);
    assert.equal(await page.title(), `Corvane v${id.version} · ${id.commit} · ${platform}`);

    const chips = await page.$$eval('#chips .chip', (cs) => cs.map((c) => ({
      id: c.dataset.agent, text: c.textContent, off: c.classList.contains('off'),
      dot: getComputedStyle(c.querySelector('.dot')).backgroundColor,
    })));
    assert.deepEqual(chips.map((c) => c.id), roster.map((r) => r.id));
    let next = 0;
    for (const [i, entry] of roster.entries()) {
      const local = entry.free && !!entry.model;
      assert.equal(chips[i].text, entry.id);
      assert.equal(chips[i].off, !local, entry.id);
      if (local) assert.equal(chips[i].dot, rgb(COLORS[next++ % COLORS.length]), entry.id);
    }
    // Team cards: every agent with a model or a cloud client, the GPU worker left out.
    const cards = await page.$$eval('#orchAgents .orch-agent', (cs) => cs.map((c) => c.dataset.orchAgent));
    assert.deepEqual(cards, roster.filter((r) => r.model || r.kind === 'Cloud').map((r) => r.id));

    // Eight local models: the eighth takes the first colour again.
    const colours = await page.evaluate(() => {
      ROSTER = Array.from({ length: 8 }, (_, i) => ({ id: 'l' + i, display: 'L', kind: 'Local', free: true, model: 'm' + i }));
      fillChips();
      return LOCALS.map((l) => l.color);
    });
    assert.equal(colours[7], colours[0]);
    assert.deepEqual(colours.slice(0, 7), COLORS);
    await context.close();
  });

  test('page helpers: escaping, bounded errors, wording, cancellation, elapsed time', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    const long = 'x'.repeat(500);
    const cases = [
      ['boundedUiError', null, 'Erreur inconnue'],
      ['boundedUiError', undefined, 'Erreur inconnue'],
      ['boundedUiError', '', 'Erreur bornée indisponible'],
      ['boundedUiError', ' \n\t ', 'Erreur bornée indisponible'],
      ['boundedUiError', 'a\r\n\tb   c', 'a b c'],
      ['boundedUiError', 'refus : Bearer abc.def-123 puis', 'refus : [secret] puis'],
      ['boundedUiError', 'les tokens mesurés', 'les [secret] mesurés'],
      ['boundedUiError', 'échec api-key=XYZ ; PASSWORD: hunter2 fin', 'échec [secret] ; [secret] fin'],
      ['boundedUiError', 'lecture impossible C:\\Users\\moi\\projet\\index.html', 'lecture impossible [path]'],
      ['boundedUiError', 'fichier "/home/moi/a b.txt" absent du dossier', 'fichier [path] absent du dossier'],
      ['boundedUiError', "voir '\\\\serveur\\partage' puis réessayer", 'voir [path] puis réessayer'],
      ['boundedUiError', 'erreur /tmp/x/y et suite', 'erreur [path]'],
      ['boundedUiError', 'chemin /usr/bin/git reste', 'chemin /usr/bin/git reste'],
      ['boundedUiError', 'ORCH-CANCELLED · La consultation a été annulée. · Tu peux la relancer.', 'Mission annulée. La consultation a été annulée. · Tu peux la relancer.'],
      ['boundedUiError', 'orch-session-missing: fable', 'Session pas prête : fable'],
      ['boundedUiError', 'DIAGNOSTIC-START · trace refusée', 'Diagnostic : trace refusée'],
      ['boundedUiError', 'tmux indisponible ici', 'Sessions locales indisponibles ici'],
      ['boundedUiError', long, 'x'.repeat(360)],
      ['humanizeOrchError', 'ORCH-FAILED ·   refus  ', 'Mission refusée. refus'],
      ['humanizeOrchError', 'Sélectionner un panneau tmux', 'Choisir une session ouverte'],
      ['isCancelledUiError', 'COOP-CANCELLED · stop', true],
      ['isCancelledUiError', 'ARENA-CANCELLED', true],
      ['isCancelledUiError', 'la mission est annulée.', true],
      ['isCancelledUiError', 'Annulé par toi', true],
      ['isCancelledUiError', 'cancelled', true],
      ['isCancelledUiError', 'tâches annulées', false],
      ['isCancelledUiError', 'uncancelled', false],
      ['isCancelledUiError', null, false],
      ['esc', 'a<b>&"c"', 'a&lt;b&gt;&amp;&quot;c&quot;'],
      ['esc', null, ''],
      ['fmt', 'un **gras** et **<b>**', 'un <strong>gras</strong> et <strong>&lt;b&gt;</strong>'],
      ['formatWorkElapsed', -5, '0 s'],
      ['formatWorkElapsed', 59, '59 s'],
      ['formatWorkElapsed', 60, '1 min 00 s'],
      ['formatWorkElapsed', 65.9, '1 min 05 s'],
      ['formatWorkElapsed', 3661, '61 min 01 s'],
    ];
    const results = await page.evaluate((cs) => cs.map(([fn, arg]) => globalThis[fn](arg)), cases);
    cases.forEach(([fn, arg, expected], i) => assert.equal(results[i], expected, `${fn}(${JSON.stringify(arg)})`));

    // A double quote shown in a tooltip stays inside its attribute.
    const title = await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML = `<span title="${esc('dit "oui" <b>')}">x</span>`;
      return [box.firstChild.title, box.children.length, box.firstChild.children.length];
    });
    assert.deepEqual(title, ['dit "oui" <b>', 1, 0]);
    await context.close();
  });

  test('runtime and usage panels: texts and classes from their answers', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    const RUNTIME_IDS = ['runtimeBadge', 'runtimeHost', 'runtimeTransport', 'runtimeTools', 'runtimePolicy', 'runtimeNote'];
    const USAGE_IDS = ['usageHealth', 'usageCount', 'usageCloud', 'usageMl', 'usageTokens', 'usageReco', 'hudLocal'];
    const cases = [
      ['runtime_status', {
        host: 'WSL Debian', transport: 'wsl.exe', gitReady: true, tmuxInstalled: true, tmuxSessions: 2, policyReady: true,
        policyMode: 'adapter_confirmed', policyProfiles: 3, policyDigest: '0123456789abcdef', healthy: true, note: 'Tout est prêt',
      }, {
        runtimeBadge: ['PRÊT', 'orch-runtime-badge ready'], runtimeHost: ['WSL Debian', ''], runtimeTransport: ['wsl.exe', ''],
        runtimeTools: ['Git prêt · tmux · 2 session(s)', ''], runtimePolicy: ['adaptateur confirmé · 3 profil(s) · 01234567', ''],
        runtimeNote: ['Tout est prêt', 'orch-runtime-note'],
      }],
      ['runtime_status', { host: '', gitReady: false, tmuxInstalled: false, policyReady: true, policyMode: 'x', policyProfiles: 1, policyDigest: 'ab', healthy: false, note: 'token=abc puis /home/moi/x' }, {
        runtimeBadge: ['À CORRIGER', 'orch-runtime-badge'], runtimeHost: ['Inconnu', ''], runtimeTransport: ['Inconnu', ''],
        runtimeTools: ['Git absent · tmux absent', ''], runtimePolicy: ['recommandation · 1 profil(s) · ab', ''],
        runtimeNote: ['[secret] puis [path]', 'orch-runtime-note error'],
      }],
      ['runtime_status', { fail: 'ORCH-FAILED · refus dans /home/moi/x' }, {
        runtimeBadge: ['INDISPONIBLE', 'orch-runtime-badge'], runtimeHost: ['Inconnu', ''], runtimeTransport: ['Inconnu', ''],
        runtimeTools: ['Git absent · tmux absent', ''], runtimePolicy: ['recommandation · 1 profil(s) · ab', ''],
        runtimeNote: ['Diagnostic runtime : Mission refusée. refus dans [path]', 'orch-runtime-note error'],
      }],
      ['usage_snapshot', {
        healthScore: 72, healthOk: false, healthDetail: 'deux incidents', count: 5, succeeded: 3, failed: 1, cloudRuns: 2,
        cloudGateSuccess: 1, cloudMeanElapsedSecs: 41, arrangements: 2, localOnlyRuns: 3, readyForMl: true, readyForMlReason: 'assez',
        measuredTokenObservations: 2, measuredPromptTokensTotal: 100, measuredGeneratedTokensTotal: 50,
        recommend: [{ agent: 'fable', rate: 0.666, wilsonLo: 0.2, wilsonHi: 0.904, wins: 2, trials: 3, kind: 'cloud' },
          { agent: 'qwen', rate: 1, wilsonLo: 0.5, wilsonHi: 1, wins: 4, trials: 4, kind: 'local' }],
      }, {
        usageHealth: ['72/100 · à corriger', 'warn', 'deux incidents'], usageCount: ['5 · 3✓ / 1✗', ''],
        usageCloud: ['2 runs · 1✓ · ~41s · 2 arr', ''], usageMl: ['oui', 'ready', 'assez'], usageTokens: ['100+50 (2 obs)', ''],
        usageReco: ['Reco Wilson : fable 67% [20–90] (2/3 cloud) · qwen 100% [50–100] (4/4 local)', 'hud-tip'],
        hudLocal: ['50 tk mes.', ''],
      }],
      ['usage_snapshot', { healthScore: 30, healthOk: false, localOnlyRuns: 4 }, {
        usageHealth: ['30/100 · à corriger', 'bad', ''], usageCount: ['0 · 0✓ / 0✗', ''], usageCloud: ['0 cloud · 4 local', ''],
        usageMl: ['pas encore', '', ''], usageTokens: ['aucun mesuré', ''],
        usageReco: ["Reco déterministe dès qu'il y a de l'historique.", 'hud-tip'], hudLocal: ['50 tk mes.', ''],
      }],
      ['usage_snapshot', { healthScore: 90, healthOk: true }, { usageHealth: ['90/100 · OK', 'ready', ''] }],
      ['usage_snapshot', {}, { usageHealth: ['—', '', ''] }],
      ['usage_snapshot', { fail: 'ledger illisible' }, {
        usageHealth: ['—', '', ''], usageCount: ['0 · 0✓ / 0✗', ''], usageReco: ['Ledger usage indisponible.', 'hud-tip'],
      }],
    ];
    const seen = await page.evaluate(async ({ cases, ids }) => {
      const real = invoke;
      const out = [];
      try {
        for (const [command, answer] of cases) {
          invoke = async (c) => {
            if (c !== command) throw 'inattendu : ' + c;
            if (answer.fail) throw answer.fail;
            return answer;
          };
          await (command === 'runtime_status' ? refreshRuntime() : loadUsageSnapshot());
          out.push(Object.fromEntries(ids[command].map((id) => {
            const el = document.getElementById(id);
            return [id, [el.textContent, el.className, el.title]];
          })));
        }
      } finally {
        invoke = real;
      }
      return out;
    }, { cases, ids: { runtime_status: RUNTIME_IDS, usage_snapshot: USAGE_IDS } });
    cases.forEach(([command, , expected], i) => {
      for (const [id, want] of Object.entries(expected)) {
        assert.deepEqual(seen[i][id].slice(0, want.length), want, `${command} #${i} ${id}`);
      }
    });
    await context.close();
  });

  test('identity and roster failures leave the fallback tag and no chips', async () => {
    const { context, page } = await openPage(served.browser, served.server.url, { navigate: false });
    await page.route(/\/invoke$/, (route) => {
      const { command } = JSON.parse(route.request().postData() || '{}');
      if (command === 'app_identity' || command === 'roster') {
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: 'indisponible' }) });
      }
      return route.continue();
    });
    await page.goto(served.server.url);
    await waitStarted(page);
    assert.equal(await page.textContent('#appIdentity'), 'v0.1.0 · identité indisponible');
    assert.equal(await page.title(), "Corvane - orchestre d'IA");
    assert.equal(await page.$$eval('#chips .chip', (cs) => cs.length), 0);
    assert.equal(await page.$$eval('#orchAgents .orch-agent', (cs) => cs.length), 0);
    await context.close();
  });

  test('a view chosen while start-up waits for the roster stays shown, and loads', async () => {
    const { context, page, commands } = await openPage(served.browser, served.server.url, { navigate: false });
    let asked;
    let release;
    const rosterAsked = new Promise((r) => { asked = r; });
    const held = new Promise((r) => { release = r; });
    await page.route(/\/invoke$/, async (route) => {
      if (JSON.parse(route.request().postData() || '{}').command === 'roster') {
        asked();
        await held;
      }
      return route.continue();
    });
    await page.goto(served.server.url);
    await rosterAsked;
    await page.click('.vtab[data-v="diagnostic"]');
    release();
    await waitStarted(page);
    assert.deepEqual(await shownSections(page), ['view-diagnostic']);
    assert.deepEqual(await page.$$eval('.vtab.active', (bs) => bs.map((b) => b.dataset.v)), ['diagnostic']);
    await until(() => commands.includes('diagnostic_snapshot'), 'the Diagnostic snapshot read');
    assert.equal(commands.includes('orch_ui_state_load'), false, 'no Ruvezidoz load');
    await context.close();
  });

  test('the running-mission banner and the objective keep their content whole, 1024x768 to 1920x1080', async () => {
    const { context, page } = await openPage(served.browser, served.server.url, { width: 1280, height: 800 });
    await waitStarted(page);
    // Ruvezidoz's first loads are in: none of them redraws the team or the banner afterwards.
    await page.waitForFunction(() => document.querySelector('#orchAgents .orch-agent') && !document.getElementById('orchRefresh').disabled);
    // A running consultation beside a long journal and a long objective: the
    // mission column then has more than it can show and scrolls.
    await page.evaluate(() => {
      NODES.push(...['Claude', 'Codex', 'Gemini'].map((label, i) => ({ id: 'essai' + i, label, sel: true, runtimeState: 'running' })));
      document.getElementById('orchTask').value = 'Un objectif long, sur plusieurs lignes. '.repeat(40);
      document.getElementById('orBody').insertAdjacentHTML('beforeend', '<div class="or-card">contribution<br>suite<br>fin</div>'.repeat(30));
      setOrchRunning(true, Math.floor(Date.now() / 1000) + 179);
    });
    for (const [width, height] of [[1024, 768], [1280, 800], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      const seen = await page.evaluate(() => {
        const banner = document.getElementById('orchActiveBanner');
        const box = banner.getBoundingClientRect();
        const inside = [...banner.querySelectorAll('b, span:not(.orch-active-bar)')].every((el) => {
          const r = el.getBoundingClientRect();
          return r.height > 0 && r.top >= box.top && r.bottom <= box.bottom;
        });
        const label = document.querySelector('.orch-composer-label').getBoundingClientRect();
        const task = document.getElementById('orchTask').getBoundingClientRect();
        return {
          banner: banner.scrollHeight <= banner.clientHeight, inside,
          detail: document.getElementById('orchActiveDetail').textContent,
          label: label.height > 0 && label.bottom <= task.top + 0.5,
        };
      });
      await page.screenshot({ path: screenshotPath(`banner-${width}x${height}.png`) });
      assert.match(seen.detail, /^\d+\/\d+ réponse\(s\) reçue\(s\)/);
      assert.deepEqual({ ...seen, detail: undefined }, { banner: true, inside: true, detail: undefined, label: true }, `${width}x${height}`);
    }
    await page.evaluate(() => setOrchRunning(false));
    await context.close();
  });

  test('working mode, flow, banner and launch skeleton', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    // Every step is read in the same turn as its call: the toast's clock
    // ticks every second, however slowly the test reads, and the run status
    // the page asks for on showing Ruvezidoz turns the working mode off
    // whenever its answer lands.
    const mode = await page.evaluate(() => {
      const toast = () => getComputedStyle(document.getElementById('workToast')).display;
      const detail = () => document.getElementById('workToastDetail').textContent;
      const seen = { idle: toast() };
      setWorkingMode(true, 'Essai', 'Première étape');
      Object.assign(seen, { first: detail(), shown: toast(), title: document.getElementById('workToastTitle').textContent });
      WORK_MODE_STARTED = Date.now() - 65000;
      setWorkingMode(true, '', 'Deuxième');
      seen.second = detail();
      document.body.classList.add('orch-live');
      seen.live = toast();
      document.body.classList.remove('orch-live');
      setWorkingMode(false);
      Object.assign(seen, { off: toast(), working: document.body.classList.contains('working') });
      return seen;
    });
    assert.equal(mode.idle, 'none');
    assert.equal(mode.first, 'Première étape · 0 s');
    assert.equal(mode.shown, 'flex');
    assert.equal(mode.title, 'Essai');
    assert.equal(mode.second, 'Deuxième · 1 min 05 s', 'the clock keeps its first start');
    assert.equal(mode.live, 'none', 'never shown while a mission runs live');
    assert.equal(mode.off, 'none');
    assert.equal(mode.working, false);

    const flow = await page.evaluate(() => {
      setOrchFlow('proof', true);
      const steps = [...document.querySelectorAll('#orchFlow [data-orch-flow]')].map((s) => s.className);
      const word = document.getElementById('orchContractStatus');
      const out = { steps, word: word.textContent, colour: word.style.color };
      setOrchFlow('build');
      out.build = document.getElementById('orchContractStatus').textContent;
      setOrchFlow('nimporte');
      out.other = [...document.querySelectorAll('#orchFlow .active')].map((s) => s.dataset.orchFlow);
      return out;
    });
    assert.deepEqual(flow.steps, ['orch-flow-step done', 'orch-flow-step done', 'orch-flow-step done', 'orch-flow-step error']);
    assert.equal(flow.word, 'PREUVE LOCALE');
    assert.equal(flow.colour, 'rgb(255, 146, 155)');
    assert.equal(flow.build, 'ÉCRITURE BORNÉE');
    assert.deepEqual(flow.other, ['consult']);

    const banner = await page.evaluate(() => {
      ORCH_BUILD_ACTIVE = true;
      setOrchRunning(true, Math.floor(Date.now() / 1000) - 30);
      const out = {
        shown: document.getElementById('orchActiveBanner').classList.contains('show'),
        clock: document.getElementById('orchActiveClock').textContent,
        detail: document.getElementById('orchActiveDetail').textContent,
        stop: !document.getElementById('orchStop').disabled,
        run: document.getElementById('orchRun').textContent.trim(),
        live: document.body.classList.contains('orch-live'),
      };
      ORCH_BUILD_ACTIVE = false;
      setOrchRunning(false);
      out.after = document.getElementById('orchActiveBanner').classList.contains('show');
      out.working = document.body.classList.contains('working');
      return out;
    });
    assert.deepEqual(banner, {
      shown: true, clock: '0:00', detail: '0/1 étape(s) validée(s) · équipe et sessions scellées',
      stop: true, run: '▶ Mission en cours', live: true, after: false, working: false,
    });

    const skeleton = await page.evaluate(() => {
      const body = document.getElementById('orBody');
      body.insertAdjacentHTML('beforeend', orchLaunchSkeletonHtml());
      const el = body.querySelector('.orch-skeleton');
      const out = [el.getAttribute('role'), el.querySelectorAll('.orch-skeleton-row').length, el.textContent];
      clearOrchLaunchSkeleton();
      out.push(body.querySelectorAll('.orch-skeleton, .orch-empty').length);
      return out;
    });
    assert.deepEqual(skeleton, ['status', 3, 'Les agents préparent leurs contributions…', 0]);
    await context.close();
  });

  test('the objective is saved as a draft screen state', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    await page.waitForFunction(() => ORCH_STATE_PROMISE !== null);
    await page.evaluate(() => ORCH_STATE_PROMISE);
    await page.fill('#orchTask', 'Ajoute un score visible');
    const file = path.join(served.home, 'orchestra', 'ui-state.json');
    await page.waitForFunction(() => ORCH_SAVE_TIMER === null && ORCH_UI_STATUS === 'draft');
    await page.evaluate(() => ORCH_SAVE_CHAIN);
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(saved.schema, 'corvane-orch-ui-state-v1');
    assert.equal(saved.task, 'Ajoute un score visible');
    assert.equal(saved.status, 'draft');
    assert.deepEqual(saved.selectedAgents, ['codex', 'fable', 'grok', 'qwen']);
    assert.ok(saved.updatedAt > 1700000000);
    await context.close();
  });

  test('layout at each breakpoint (1181, 1180, 840, 760 wide; 180 high), with screenshots', async () => {
    for (const [width, sidebar, height = 900] of [[1181, true], [1180, false], [840, false], [760, false], [1000, false, 180]]) {
      const { context, page } = await openPage(served.browser, served.server.url, { width, height });
      await waitStarted(page);
      await page.waitForSelector('#chips .chip', { state: 'attached' });
      const layout = await page.evaluate(() => {
        const header = document.querySelector('header');
        const cs = getComputedStyle(header);
        const visible = (sel) => [...document.querySelectorAll(sel)].some((e) => getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0);
        return {
          position: cs.position, width: header.getBoundingClientRect().width,
          chips: visible('.chip'), subtitles: visible('.vtab small'), labels: visible('.sidebar-label'),
          mainLeft: document.querySelector('main').getBoundingClientRect().left,
          spacing: getComputedStyle(document.querySelector('.sidebar-label')).letterSpacing,
          scroll: document.scrollingElement.scrollHeight <= window.innerHeight,
          brand: visible('.brand'), tabs: visible('.vtab'), main: visible('main'),
          tabBoxes: [...document.querySelectorAll('.vtab')].map((b) => {
            const r = b.getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.right), Math.round(r.height)];
          }),
        };
      });
      assert.equal(layout.brand, true, `${width}x${height}: the brand always shows`);
      if (height <= 180) {
        assert.deepEqual([layout.tabs, layout.main], [false, false], 'a window 180 pixels high shows only the brand');
      } else if (width <= 760) {
        // Four equal columns from edge to edge, 44 pixels high.
        const lefts = [...new Set(layout.tabBoxes.map(([l]) => l))];
        assert.equal(lefts.length, 4, JSON.stringify(layout.tabBoxes));
        assert.equal(Math.min(...lefts), 0);
        assert.equal(Math.max(...layout.tabBoxes.map(([, r]) => r)), width);
        assert.ok(layout.tabBoxes.every(([, , h]) => h === 44), JSON.stringify(layout.tabBoxes));
      }
      if (sidebar) {
        assert.equal(layout.position, 'fixed');
        assert.equal(layout.width, 204);
        assert.equal(layout.chips, true);
        assert.equal(layout.mainLeft, 204);
      } else {
        assert.equal(layout.position, 'static', `${width}`);
        assert.equal(layout.chips, false, `${width}: no chips`);
        assert.equal(layout.labels, false, `${width}: no sidebar labels`);
        if (height > 180) assert.equal(layout.mainLeft, 0);
      }
      assert.equal(layout.subtitles, false, 'tab subtitles are never shown');
      assert.ok(['0px', 'normal'].includes(layout.spacing), layout.spacing);
      assert.ok(layout.scroll, 'the page itself never scrolls');
      await page.screenshot({ path: screenshotPath(height > 180 ? `page-${width}.png` : `page-${width}x${height}.png`) });
      await context.close();
    }
  });

  test('every Ruvezidoz insights panel and team card can be scrolled fully into view; the identity tag wraps between words', async () => {
    for (const [width, height] of [[1280, 800], [1520, 960], [1920, 1080], [760, 900]]) {
      const { context, page } = await openPage(served.browser, served.server.url, { width, height });
      await waitStarted(page);
      await page.waitForSelector('#orchAgents .orch-agent', { state: 'attached' });
      const seen = await page.evaluate(insightsReach);
      const size = `${width}x${height}`;
      assert.deepEqual(seen.closed.filter(([, ok]) => !ok), [], `${size}: closed panels out of reach`);
      assert.deepEqual(seen.open.filter(([, ok]) => !ok), [], `${size}: open panels out of reach ${JSON.stringify(seen.open)}`);
      if (seen.wide) assert.deepEqual(seen.team, ['auto', true], `${size}: the team panel scrolls within its share`);
      assert.deepEqual(seen.split, [], `${size}: words cut in the identity tag`);
      await page.screenshot({ path: screenshotPath(`insights-${size}.png`) });
      await context.close();
    }
  });

  test('state styling: hidden wins, disabled looks, idle journal, high density', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    const look = await page.evaluate(() => {
      const probe = (html) => {
        const box = document.createElement('div');
        box.innerHTML = html;
        document.getElementById('view-orch').append(box);
        const el = box.firstElementChild;
        const cs = getComputedStyle(el);
        const out = { display: cs.display, opacity: cs.opacity };
        box.remove();
        return out;
      };
      const results = document.getElementById('orchResults');
      const idle = getComputedStyle(results).display;
      const body = document.getElementById('orBody');
      const saved = body.innerHTML;
      body.insertAdjacentHTML('beforeend', '<div class="or-card"><div class="or-name">x</div></div>');
      const withCard = getComputedStyle(results).display;
      body.innerHTML = saved;
      const run = document.getElementById('orchRun');
      run.disabled = true;
      const cta = getComputedStyle(run).opacity;
      run.disabled = false;
      return {
        stop: probe('<button class="runtime-stop" hidden>■</button>').display,
        delivery: getComputedStyle(document.getElementById('view-delivery')).display,
        go: probe('<button class="orch-build-go show" disabled>GO</button>').opacity,
        pilot: probe('<button class="pilot-btn" disabled>x</button>').opacity,
        cta, idle, withCard,
      };
    });
    assert.deepEqual(look, { stop: 'none', delivery: 'none', go: '1', pilot: '0.42', cta: '1', idle: 'none', withCard: 'flex' });

    const dense = await page.evaluate(() => {
      document.documentElement.classList.add('native-hidpi');
      const header = document.querySelector('header').getBoundingClientRect();
      const out = {
        headerWidth: Math.round(header.width), headerHeight: Math.round(header.height),
        scrolls: document.scrollingElement.scrollHeight > window.innerHeight || document.scrollingElement.scrollWidth > window.innerWidth,
        inner: [window.innerWidth, window.innerHeight],
      };
      document.documentElement.classList.remove('native-hidpi');
      return out;
    });
    assert.equal(dense.headerWidth, 306, 'the sidebar is one and a half times wider');
    assert.equal(dense.headerHeight, dense.inner[1], 'and fills the window height exactly');
    assert.equal(dense.scrolls, false);
    await context.close();
  });

  test('reduced motion stills every animation', async () => {
    const cases = [['no-preference', ['orch-pulse', 'orch-pulse', 'toast-in']], ['reduce', ['none', 'none', 'none']]];
    for (const [reducedMotion, want] of cases) {
      const { context, page } = await openPage(served.browser, served.server.url, { reducedMotion });
      await waitStarted(page);
      const names = await page.evaluate(() => {
        setWorkingMode(true, 'x', 'y');
        document.getElementById('orchActiveBanner').classList.add('show');
        return ['.work-toast > i', '.orch-active-pulse', '.work-toast'].map((s) => getComputedStyle(document.querySelector(s)).animationName);
      });
      assert.deepEqual(names, want, reducedMotion);
      await context.close();
    }
  });
});

describe('a screen state left running by a closed process', () => {
  const served = servedPage({ before, after }, (home) => {
    // A previous process saved its mission as running, then ended.
    const saved = invokeCli(home, 'orch_ui_state_save', { state: {
      schema: '', projectId: 'vudizuz-corvane', task: 'Corrige le bug bloquant',
      selectedAgents: ['phi', 'fable'], status: 'running', updatedAt: 1733000000, lastEvent: null,
    } });
    assert.equal(saved.status, 0, JSON.stringify(saved.answer));
  });

  test('is shown interrupted, written back, and nothing is relaunched', async () => {
    const { context, page, commands } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    await page.waitForFunction(() => document.getElementById('orPhase').textContent === 'Interrompue au redémarrage', null, { timeout: 10000 });
    assert.equal(await page.getAttribute('#orPhase', 'class'), 'orch-live-state red');
    assert.equal(await page.textContent('#orBody .or-card .or-name'), 'Dernier état restauré · interrupted_on_restart');
    assert.equal(await page.textContent('#orBody .or-card .or-text'), 'Mission interrompue par la fermeture de Corvane ; aucune relance automatique.');
    assert.equal(await page.$eval('#orBody .or-card', (c) => c.classList.contains('final')), false);
    assert.equal(await page.inputValue('#orchTask'), 'Corrige le bug bloquant');
    const selected = await page.$$eval('#orchAgents .orch-agent.selected', (cs) => cs.map((c) => c.dataset.orchAgent));
    assert.deepEqual(selected, ['fable', 'phi']);
    const stored = JSON.parse(fs.readFileSync(path.join(served.home, 'orchestra', 'ui-state.json'), 'utf8'));
    assert.equal(stored.status, 'interrupted');
    assert.equal(stored.lastEvent.code, 'interrupted_on_restart');
    await page.waitForTimeout(500);
    for (const c of ['run_orch', 'orch_build', 'orchestrator_start', 'orch_ui_state_save']) assert.ok(!commands.includes(c), c);
    await page.screenshot({ path: screenshotPath('page-interrupted.png') });
    await context.close();
  });

  test('a restored success reads as history; a state never saved changes nothing', async () => {
    const { context, page } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    await page.waitForFunction(() => ACTIVE_VIEW === 'orch' && ORCH_STATE_PROMISE !== null);
    await page.evaluate(() => ORCH_STATE_PROMISE);
    const restore = (state) => {
      const saved = invokeCli(served.home, 'orch_ui_state_save', { state: {
        schema: '', projectId: 'vudizuz-corvane', selectedAgents: ['fable'], ...state,
      } });
      assert.equal(saved.status, 0, JSON.stringify(saved.answer));
      return page.evaluate(async () => {
        ORCH_STATE_PROMISE = null;
        await restoreOrchUiState();
        const card = document.querySelector('#orBody .or-card');
        return {
          label: document.getElementById('orPhase').textContent, kind: document.getElementById('orPhase').className,
          card: card && card.className, title: card && card.querySelector('.or-name').textContent,
          task: document.getElementById('orchTask').value, status: ORCH_UI_STATUS,
        };
      });
    };
    assert.deepEqual(await restore({
      task: 'Score visible', status: 'succeeded', updatedAt: 1733000100,
      lastEvent: { timestamp: 1733000100, level: 'success', code: 'ORCH-CONSULTED', message: 'Consultation terminée et synthèse scellée ; GO non exécuté.' },
    }), {
      label: 'Historique restauré', kind: 'orch-live-state green', card: 'or-card final',
      title: 'Dernier état restauré · ORCH-CONSULTED', task: 'Score visible', status: 'succeeded',
    });
    assert.deepEqual(await restore({
      task: 'Autre objectif', status: 'failed', updatedAt: 0,
      lastEvent: { timestamp: 1, level: 'error', code: 'ORCH-FAILED', message: 'refus' },
    }), {
      label: 'Historique restauré', kind: 'orch-live-state green', card: 'or-card final',
      title: 'Dernier état restauré · ORCH-CONSULTED', task: 'Score visible', status: 'succeeded',
    }, 'updatedAt 0 leaves the screen untouched');
    await context.close();
  });

  test('a stop saves the cancelling state first, then stops the build or the mission', async () => {
    const { context, page, commands } = await openPage(served.browser, served.server.url);
    await waitStarted(page);
    await page.waitForFunction(() => ACTIVE_VIEW === 'orch' && ORCH_STATE_PROMISE !== null);
    await page.evaluate(() => ORCH_STATE_PROMISE);
    for (const [build, command] of [[true, 'orchestrator_stop'], [false, 'orch_stop']]) {
      const from = commands.length;
      const hint = await page.evaluate(async (build) => {
        ORCH_BUILD_ACTIVE = build;
        setOrchRunning(true, Math.floor(Date.now() / 1000) + 120);
        await stopOrch();
        const out = document.getElementById('orchHint').textContent;
        ORCH_BUILD_ACTIVE = false;
        setOrchRunning(false);
        return out;
      }, build);
      assert.deepEqual(commands.slice(from).filter((c) => /stop|save/.test(c)), ['orch_ui_state_save', command]);
      assert.match(hint, /^(Arrêt impossible : |Annulation transmise · )/);
    }
    const stored = JSON.parse(fs.readFileSync(path.join(served.home, 'orchestra', 'ui-state.json'), 'utf8'));
    assert.equal(stored.status, 'cancelling');
    assert.deepEqual([stored.lastEvent.level, stored.lastEvent.code, stored.lastEvent.message],
      ['warning', 'ORCH-CANCELLING', 'Annulation demandée ; aucune relance automatique.']);
    await context.close();
  });
});

describe('the page opened without the shell API', () => {
  const served = servedPage({ before, after });

  test('shows the banner and calls no command', async () => {
    const { context, page } = await openPage(served.browser, served.server.url, { navigate: false });
    const requests = [];
    page.on('request', (r) => requests.push(new URL(r.url()).pathname));
    // Without the shell's page API script the page runs as in a plain browser.
    await page.route(/\/__corvane\/api\.js$/, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
    await page.goto(served.server.url);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('banner')).display === 'block');
    // A moment more, in which a command call would show.
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => typeof window.__CORVANE__), 'undefined');
    assert.equal(await page.$eval('#banner', (b) => getComputedStyle(b).display), 'block');
    assert.match(await page.textContent('#banner'), /application/);
    await page.click('.vtab[data-v="preuves"]');
    assert.deepEqual(await shownSections(page), ['view-preuves']);
    await page.click('.vtab[data-v="pilot"]');
    assert.deepEqual(await shownSections(page), ['view-pilot']);
    assert.equal(await page.textContent('#chips'), '');
    assert.ok(!requests.some((p) => p.endsWith('/invoke') || p.endsWith('/events')), requests.join(' '));
    await context.close();
  });
});
