// The Livraisons view with every command body real: a static source project
// in a temporary folder chosen through the scripted folder dialog, browser
// checks in Chromium, the two managed workers as interactive doubles in a
// private tmux server, the local synthesiser as the Ollama double, and the
// save and authorisation dialogs answered from a file.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { answerDialogs, dialogsShown, screenshotPath, servedPage, sleep, textOf, until } from './page_support.mjs';
import {
  BROKEN_CSS, FIXED_CSS, PAST_THE_BOUNDS, checkEnded, checksShown, deliveryRig, openDeliveries, shownRow, untilGo, visible,
} from './livraisons_support.mjs';

const text = textOf;
// Fills and submits the creation form with the chosen source.
async function createDelivery(page, objective) {
  await page.fill('#deliveryObjective', objective);
  await page.fill('#deliveryAssets', '  css/style.css  \r\n\n');
  await page.click('#deliveryCreate');
}

// Two manual refreshes, each waited for.
async function refreshTwice(page, commands) {
  for (let i = 0; i < 2; i += 1) {
    const before = commands.filter((c) => c === 'delivery_list').length;
    await page.click('#deliveryRefresh');
    await until(() => commands.filter((c) => c === 'delivery_list').length > before, 'un rafraîchissement');
  }
}

// The second delivery selected and its team prepared: its pending mission.
async function prepareSecondTeam(page) {
  await page.click(`#deliveryHistory button:has-text("Seconde livraison")`);
  await until(async () => (await text(page, 'deliveryStatus')) === 'Correction attendue', 'la seconde livraison');
  await untilGo(page);
  return (await shownRow(page)).mission;
}

describe('Livraisons with real bodies, doubles and scripted dialogs', () => {
  const { root, site, user, served } = deliveryRig('corvane-livraisons-', ['codex', 'grok']);

  let first = '';
  let second = '';

  test('a delivery from the chosen folder: baseline verified at once, receipts and both previews', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      assert.equal(await text(page, 'deliveryEmpty'), 'Aucune livraison sélectionnée.');
      assert.equal(await visible(page, 'deliveryDetail'), false);

      // A cancelled folder dialog changes nothing; the chosen one is added and selected.
      // The sources are listed once the answer is shown: the workbench at least.
      const sources = () => page.$$eval('#deliverySource option', (os) => os.map((o) => o.value));
      await until(async () => (await sources()).length > 0, 'les sources');
      const before = [await page.inputValue('#deliverySource'), await sources()];
      answerDialogs(served.home, 'no');
      await page.click('#deliveryChooseSource');
      await until(() => commands.includes('delivery_choose_source') && page.isEnabled('#deliveryChooseSource'), 'le dialogue annulé');
      assert.deepEqual([await page.inputValue('#deliverySource'), await sources()], before);
      answerDialogs(served.home, site);
      await page.click('#deliveryChooseSource');
      await until(async () => (await sources()).length === before[1].length + 1, 'la source choisie');
      assert.equal(await page.$eval('#deliverySource', (s) => s.selectedOptions[0].textContent), 'vitrine');
      assert.equal(dialogsShown(served.home)[0].title, 'Choisir le dossier source statique');

      await createDelivery(page, 'Le bandeau tient dans l’écran mobile');
      await until(() => commands.includes('delivery_verify'), 'la vérification immédiate');
      assert.equal(await checkEnded(page), 'Correction attendue', await checksShown(page));
      assert.equal(await text(page, 'deliveryProgress'), '');
      assert.equal(await text(page, 'deliveryError'), '');
      const row = await shownRow(page);
      first = row.id;
      assert.equal(await text(page, 'deliveryTitle'), `index.html · ${row.id.slice(0, 8)}`);
      assert.equal(await text(page, 'deliveryObjectiveRead'), 'Le bandeau tient dans l’écran mobile');
      const checks = await page.$$eval('#deliveryChecks .delivery-check-phase', (phases) => phases.map((p) => ({
        title: p.querySelector('h3').textContent,
        rows: [...p.querySelectorAll('.delivery-check')].map((c) => c.textContent),
        digest: p.querySelector('.delivery-digest') && p.querySelector('.delivery-digest').textContent,
        text: p.textContent,
      })));
      assert.equal(checks[0].title, 'Avant');
      assert.match(checks[0].text, /Contrôles en échec/);
      assert.equal(checks[0].rows.length, 2);
      assert.match(checks[0].rows[0], /^390 × 844 · \d+\/\d+$/);
      assert.match(checks[0].rows[1], /^1280 × 800 · (\d+)\/\1$/);
      assert.equal(checks[0].digest, `SHA-256 ${row.baseline.artifact_sha256}`);
      assert.match(checks[1].text, /^AprèsNon vérifié$/);
      // The creation input as the form gave it.
      assert.deepEqual(row.objective, 'Le bandeau tient dans l’écran mobile');
      assert.equal(await page.isEnabled('#deliveryOrchestrate'), true);
      assert.equal(await page.isEnabled('#deliveryExport'), false);
      assert.equal(await page.isEnabled('#deliveryAccept'), false);

      await page.click('#deliveryPreview');
      await until(async () => (await text(page, 'deliveryPreview')) === 'Charger les aperçus locaux'
        && await visible(page, 'deliveryBefore'), 'les aperçus', PAST_THE_BOUNDS);
      const previews = await page.$$eval('.delivery-previews img', (imgs) => imgs.map((i) => [i.hidden, i.src.slice(0, 22), i.naturalWidth > 0]));
      assert.deepEqual(previews, [[false, 'data:image/png;base64,', true], [false, 'data:image/png;base64,', true]]);

      // A native answer that is not a PNG data URL is never shown.
      await page.evaluate(() => {
        const real = invoke;
        invoke = (command, args) => (command === 'delivery_preview' && args.phase === 'candidate'
          ? Promise.resolve('data:text/html;base64,PHNjcmlwdD4=') : real(command, args));
        window.__restoreInvoke = () => { invoke = real; };
      });
      await page.click('#deliveryPreview');
      await until(async () => (await text(page, 'deliveryError')) === 'Aperçu invalide', 'le refus de l’aperçu');
      await page.evaluate(() => window.__restoreInvoke());
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the corrected copy passes, is accepted, and its patch goes to the file the save dialog named', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      await until(async () => (await text(page, 'deliveryStatus')) === 'Correction attendue', 'la livraison');
      // "Arrêter" during a browser check without a mission stops that check.
      await page.click('#deliveryVerify');
      await page.click('#deliveryStop');
      await until(() => commands.includes('delivery_cancel'), 'l’arrêt du contrôle');
      await until(async () => (await text(page, 'deliveryProgress')) === 'Arrêt demandé · contrôle navigateur courant borné à 20 s', 'l’arrêt demandé');
      await until(async () => !(await visible(page, 'deliveryStop')), 'la fin du contrôle', PAST_THE_BOUNDS);
      assert.equal(commands.includes('delivery_cancel_mission'), false);

      const candidate = path.join(served.home, 'deliveries', first, 'candidate', 'css', 'style.css');
      fs.writeFileSync(candidate, FIXED_CSS);
      await page.click('#deliveryVerify');
      assert.equal(await text(page, 'deliveryProgress'), 'Vérification de la copie · délai maximal 65 s');
      assert.equal(await checkEnded(page), 'Contrôles réussis · réception humaine restante', await checksShown(page));
      const after = await page.$eval('#deliveryChecks .delivery-check-phase:nth-child(2)', (p) => p.textContent);
      assert.match(after, /Contrôles réussis/);
      assert.match(after, /390 × 844 · (\d+)\/\1/);

      await page.click('#deliveryAccept');
      await until(async () => (await text(page, 'deliveryAccept')) === 'Copie acceptée', 'la réception');
      assert.equal(await text(page, 'deliveryStatus'), 'Copie acceptée localement · non publiée');
      assert.equal(await page.isEnabled('#deliveryExport'), true);

      const out = path.join(root, 'export.patch');
      answerDialogs(served.home, 'no');
      await page.click('#deliveryExport');
      await until(async () => !['', 'Rejeu du patch en cours'].includes(await text(page, 'deliveryExportStatus'))
        || (await text(page, 'deliveryError')) !== '', 'l’export annulé', PAST_THE_BOUNDS);
      assert.equal(await text(page, 'deliveryExportStatus'), 'Enregistrement annulé');
      assert.equal(fs.existsSync(out), false);
      assert.equal(await text(page, 'deliveryStatus'), 'Copie acceptée localement · non publiée');

      answerDialogs(served.home, out);
      await page.click('#deliveryExport');
      await until(async () => (await text(page, 'deliveryExportStatus')) === 'Patch enregistré · original inchangé', 'le patch', PAST_THE_BOUNDS);
      const patch = fs.readFileSync(out, 'utf8');
      assert.match(patch, /css\/style\.css/);
      assert.match(patch, /\+\.bandeau\{max-width:100%/);
      assert.equal(fs.readFileSync(path.join(site, 'css', 'style.css'), 'utf8'), BROKEN_CSS);
      const save = dialogsShown(served.home).filter((d) => d.kind === 'save');
      assert.equal(save.at(-1).title, 'Exporter le patch verifie');
      assert.equal(save.at(-1).text, `corvane-${first.slice(0, 8)}.patch`);

      await page.click('#deliveryPreview');
      await until(() => visible(page, 'deliveryAfter'), 'les aperçus', PAST_THE_BOUNDS);
      for (const width of [1181, 1180, 840, 760]) {
        await page.setViewportSize({ width, height: 900 });
        await page.screenshot({ path: screenshotPath(`livraisons-${width}.png`), fullPage: true });
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
  test('team preparation with two ready doubles, GO refused during a consultation, team change withdraws for good', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      await until(() => page.evaluate(() => document.getElementById('deliveryHistory').children.length === 1), 'l’historique');
      await page.selectOption('#deliverySource', { label: 'vitrine' });
      await createDelivery(page, 'Seconde livraison');
      await until(() => commands.includes('delivery_verify'), 'la vérification immédiate');
      assert.equal(await checkEnded(page), 'Correction attendue', await checksShown(page));
      // The new delivery stays selected through the polls.
      assert.equal(await text(page, 'deliveryObjectiveRead'), 'Seconde livraison');
      assert.equal(await page.$eval('#deliveryHistory [aria-current="true"] span', (e) => e.textContent), 'Seconde livraison');
      second = (await shownRow(page)).id;
      // Identical clients are refused before any call.
      await page.selectOption('#deliveryAgent2', 'codex');
      await page.click('#deliveryOrchestrate');
      assert.equal(await text(page, 'deliveryError'), 'Choisir deux agents distincts.');
      assert.equal(commands.includes('delivery_prepare_mission'), false);
      await page.selectOption('#deliveryAgent2', 'grok');

      // While a Ruvezidoz consultation runs nothing is sent.
      await page.evaluate(() => { ORCH_DEADLINE = Math.floor(Date.now() / 1000) + 600; });
      await page.click('#deliveryOrchestrate');
      assert.equal(await text(page, 'deliveryError'), 'Une mission est déjà active dans Ruvezidoz.');
      assert.equal(commands.includes('delivery_prepare_mission'), false);
      await page.evaluate(() => { ORCH_DEADLINE = 0; });

      await untilGo(page);
      assert.equal(await text(page, 'deliveryError'), '');
      assert.equal(await text(page, 'deliveryWorkerStatus'), 'Équipe prête · aucune mission lancée');
      assert.equal(await text(page, 'deliveryMissionHeading'), 'Mission à autoriser');
      assert.match(await text(page, 'deliveryMissionText'), /^codex \+ grok\n\nSeconde livraison/);
      assert.equal(await page.isEnabled('#deliveryGo'), true);
      const panes = spawnSync('tmux', ['-S', user.socket, 'list-panes', '-a', '-F', '#{pane_current_command}'], { encoding: 'utf8' });
      assert.deepEqual(panes.stdout.trim().split('\n').sort(), ['codex', 'grok']);
      const row = await shownRow(page);
      assert.equal(row.mission.status, 'pending');
      const requestId = row.mission.request_id;

      // The GO is refused while a consultation runs: no authorisation asked.
      await page.evaluate(() => { ORCH_DEADLINE = Math.floor(Date.now() / 1000) + 600; });
      await page.click('#deliveryGo');
      assert.equal(await text(page, 'deliveryError'), 'Une mission est déjà active.');
      assert.equal(commands.includes('operator_lane_enable'), false);
      await page.evaluate(() => { ORCH_DEADLINE = 0; });

      // A team change withdraws the request; polls never offer it again.
      await page.selectOption('#deliveryAgent2', 'fable');
      await until(async () => !(await visible(page, 'deliveryGo')) && page.isEnabled('#deliveryAgent2'), 'le retrait');
      assert.equal(await text(page, 'deliveryWorkerStatus'), 'Équipe modifiée · préparation à refaire');
      assert.ok(commands.includes('delivery_cancel_mission'));
      assert.equal(await page.evaluate((id) => ORCH_OPERATOR_REVOKED.has(id), requestId), true);
      await page.selectOption('#deliveryAgent2', 'grok');
      await refreshTwice(page, commands);
      await sleep(200);
      assert.equal(await visible(page, 'deliveryGo'), false);
      assert.equal(commands.includes('operator_lane_enable'), false);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the GO asks the native authorisation and runs the request through the lane, once', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      const requestId = (await prepareSecondTeam(page)).request_id;
      answerDialogs(served.home, 'yes');
      await page.click('#deliveryGo');
      await until(() => commands.includes('operator_lane_enable'), 'l’autorisation');
      await until(() => page.evaluate(() => !ORCH_OPERATOR_BUSY && !ORCH_OPERATOR_RUN), 'la fin du run');
      await until(async () => (await text(page, 'deliveryWorkerStatus')) !== 'Équipe mobilisée pour la mission affichée', 'l’issue');
      const confirm = dialogsShown(served.home).filter((d) => d.kind === 'confirm');
      assert.equal(confirm.length, 1);
      assert.match(confirm[0].title, /^Corvane · autoriser la /);
      const outcome = await text(page, 'deliveryProgress');
      // The claimed request ran the Ruvezidoz consultation; a run that ends
      // without a sealed receipt is withdrawn through the delivery's own stop.
      const road = commands.slice(commands.indexOf('operator_lane_enable'));
      assert.ok(road.indexOf('operator_lane_claim') > 0 && road.indexOf('run_orch') > road.indexOf('operator_lane_claim'), road.join(','));
      if (outcome.startsWith('Mission en échec · ')) {
        assert.ok(road.indexOf('delivery_cancel_mission') > road.indexOf('run_orch'), road.join(','));
        assert.equal(await text(page, 'deliveryError'), outcome.slice('Mission en échec · '.length));
      } else {
        assert.equal(await text(page, 'deliveryError'), '');
        assert.notEqual(outcome, '');
      }
      // Authorised once from this view: the GO never comes back for it.
      await refreshTwice(page, commands);
      assert.equal(await visible(page, 'deliveryGo'), false);
      assert.equal(commands.filter((c) => c === 'operator_lane_enable').length, 1);
      assert.equal((await shownRow(page)).mission.request_id, requestId);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('"Arrêter" during the claimed mission asks its stop through delivery_cancel_mission', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      // The request claimed as a GO leaves it, through the same commands.
      const prepared = await prepareSecondTeam(page);
      answerDialogs(served.home, 'yes');
      // The page's lane poll claims an armed lane by itself: it stays out
      // while the test arms and claims, as it does during the page's own GO.
      await page.evaluate(async (m) => {
        const ids = { requestId: m.request_id, requestSha256: m.request_sha256 };
        ORCH_OPERATOR_BUSY = true;
        try {
          await invoke('operator_lane_enable', ids);
          await invoke('operator_lane_claim', ids);
        } finally {
          ORCH_OPERATOR_BUSY = false;
        }
      }, prepared);
      await page.click('#deliveryRefresh');
      const row = await shownRow(page);
      assert.equal(row.mission.request_id, prepared.request_id);
      assert.equal(row.mission.status, 'claimed');
      await until(async () => (await text(page, 'deliveryStatus')) === 'Mission en cours' && visible(page, 'deliveryStop'), 'la mission en cours');
      assert.equal(await page.getAttribute('#deliveryStatus', 'data-state'), 'mission_running');
      assert.equal(await text(page, 'deliveryMissionHeading'), 'Mission autorisée');
      assert.equal(await page.isDisabled('#deliveryVerify'), true);
      await page.click('#deliveryStop');
      await until(() => commands.includes('delivery_cancel_mission'), 'la demande d’arrêt');
      await until(() => page.isEnabled('#deliveryStop').catch(() => true), 'la fin de l’arrêt');
      await until(async () => (await text(page, 'deliveryProgress')) === 'Arrêt demandé · consulter le dernier état', 'l’arrêt confirmé');
      assert.equal(await page.evaluate((id) => ORCH_OPERATOR_TERMINAL[id], row.mission.request_id), 'cancelled');
      assert.equal(await text(page, 'deliveryStatus'), 'Correction attendue');
      assert.equal(await text(page, 'deliveryMissionHeading'), 'Dernière mission');
      assert.equal(await text(page, 'deliveryError'), '');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('Livraisons page rules on a served page', () => {
  const served = servedPage({ before: (f) => test.before(f), after: (f) => test.after(f) });

  // The native answers of one poll round are given at the page boundary, so
  // each mission state the native side can report is drawn in one table.
  test('mission display rules for the states a poll can report', async () => {
    const { context, page, errors } = await openDeliveries(served);
    try {
      const draw = (c) => page.evaluate(async (kase) => {
        const real = window.__realInvoke || invoke;
        window.__realInvoke = real;
        const sha = 'b'.repeat(64);
        const row = {
          id: 'd'.repeat(64), project_id: 'delivery-proj', entrypoint: 'index.html', objective: 'Objectif',
          status: 'awaiting_candidate', current_sha256: sha, source_unchanged: true,
          baseline: { status: 'failed', artifact_sha256: sha, checks: [{ viewport: { width: 390 }, eligible: false, detail: 'browser_ineligible' }] },
          candidate: null, remaining: ['<b>Accepter</b>'],
          mission: kase.mission && { request_id: kase.mission.request_id || 'op-' + kase.name, request_sha256: 'c'.repeat(64), agents: ['grok', 'fable'], task: 'Tâche', expires_at: Math.floor(Date.now() / 1000) + 600, ...kase.mission },
        };
        invoke = (command, args) => {
          if (command === 'delivery_list') return Promise.resolve([row]);
          if (command === 'operator_lane_status') return Promise.resolve(kase.lane || { activeRequestId: null });
          if (command === 'orch_recovery_status') return Promise.resolve(kase.recovery || { available: false });
          return real(command, args);
        };
        await window.CorvaneDelivery.refresh();
        const t = (id) => document.getElementById(id).textContent;
        const go = document.getElementById('deliveryGo');
        return {
          badge: t('deliveryStatus'), state: document.getElementById('deliveryStatus').dataset.state, progress: t('deliveryProgress'),
          team: t('deliveryWorkerStatus'), heading: document.getElementById('deliveryMission').hidden ? null : t('deliveryMissionHeading'),
          go: !go.hidden, stop: !document.getElementById('deliveryStop').hidden,
          agents: [document.getElementById('deliveryAgent1').value, document.getElementById('deliveryAgent2').value],
          check: document.querySelector('.delivery-check').textContent, remaining: document.getElementById('deliveryRemaining').innerHTML,
        };
      }, c);
      const cases = [
        { name: 'pending', mission: { status: 'pending' },
          want: { badge: 'Correction attendue', heading: 'Mission à autoriser', go: true, team: 'Équipe prête · aucune mission lancée', stop: false } },
        { name: 'expired', mission: { status: 'pending', expires_at: 1000 },
          want: { heading: 'Dernière mission', go: false } },
        { name: 'consulted', mission: { status: 'claimed', execution_status: 'consulted' },
          want: { badge: 'Correction attendue', progress: 'Consultation terminée · consulter les contrôles', team: 'Consultation terminée', stop: false } },
        { name: 'unknown', mission: { status: 'claimed', execution_status: 'étrange' },
          want: { badge: 'Mission en cours', state: 'mission_running', progress: 'Consultation de l’équipe en cours', heading: 'Mission autorisée', stop: true } },
        { name: 'interrupted', mission: { status: 'claimed' },
          want: { badge: 'Mission interrompue', state: 'mission_interrupted', progress: 'Mission interrompue · autorisation à renouveler', team: 'Mission interrompue' } },
        { name: 'lane', mission: { status: 'claimed', request_id: 'op-lane' }, lane: { activeRequestId: 'op-lane' },
          want: { badge: 'Mission en cours', progress: 'Consultation de l’équipe en cours', team: 'Équipe engagée pour la mission affichée' } },
        { name: 'waiting', mission: { status: 'consulted', execution_status: 'consulted' },
          recovery: { available: true, projectId: 'delivery-proj', status: 'waiting_resource' },
          want: { badge: 'Mission en cours', progress: 'Mission conservée · attente de ressources' } },
        { name: 'building', mission: { status: 'claimed', execution_status: 'building' },
          want: { progress: 'Correction et contrôles en cours' } },
        { name: 'failed', mission: { status: 'claimed', execution_status: 'failed' },
          want: { badge: 'Correction attendue', progress: 'Mission en échec · nouvelle préparation requise', team: 'Mission en échec' } },
        { name: 'cancelled', mission: { status: 'claimed', execution_status: 'cancelled' },
          want: { progress: 'Mission annulée · aucune reprise autorisée', team: 'Mission annulée', heading: 'Dernière mission' } },
      ];
      for (const c of cases) {
        const got = await draw(c);
        for (const [key, value] of Object.entries(c.want)) assert.deepEqual(got[key], value, `${c.name} · ${key}`);
        if (c.name === 'pending') {
          assert.deepEqual(got.agents, ['grok', 'fable']);
          assert.equal(got.check, '390 × ? · Indisponible');
          assert.equal(got.remaining, '<li>&lt;b&gt;Accepter&lt;/b&gt;</li>');
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a failing creation shows the native refusal as returned and starts no check', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      // No source registered: the native refusal is shown as returned, and no check follows.
      await page.evaluate(() => {
        const s = document.getElementById('deliverySource');
        const o = document.createElement('option');
        o.value = 'inconnu'; o.textContent = '<b>inconnu</b>'; s.append(o); s.value = 'inconnu';
      });
      await createDelivery(page, 'Objectif');
      await until(async () => (await text(page, 'deliveryError')) !== '', 'le refus');
      assert.match(await text(page, 'deliveryError'), /^DELIVERY-/);
      assert.equal(commands.includes('delivery_verify'), false);
      assert.equal(await text(page, 'deliveryEmpty'), 'Aucune livraison sélectionnée.');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
