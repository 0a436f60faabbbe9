// A delivery mission through the Livraisons view, every command body real:
// the two interactive doubles as codex and claude on the login PATH (each
// with a worker script that writes the fix when a build prompt names its
// hand-off file), the local synthesiser as the Ollama double, browser checks
// in Chromium, the authorisation and save dialogs answered from a file.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { answerDialogs, dialogsShown, openPage, textOf, until, waitStarted } from './page_support.mjs';
import {
  BROKEN_CSS, FIXED_CSS, PAST_THE_BOUNDS, checkEnded, checksShown, deliveryRig, openDeliveries, shownRow, untilGo,
} from './livraisons_support.mjs';

// Prompted with a build task (its prompt names the hand-off file to write),
// the worker copies the fix into the allowed file, then writes the hand-off.
// Any other prompt (the consultation) gets the answer alone, unless the
// `tamper` file exists: then the worker also edits the original folder.
function workerScript(fixed, tamper, original) {
  return 'set busy_ms 300\n'
    + 'set reply ● Le bandeau doit tenir dans la largeur de l’écran : max-width 100 %.\n'
    + 'run busy f=$(printf \'%s\' "$CORVANE_DOUBLE_PROMPT" | grep -o \'cris CORVANE-[A-Z]*-[0-9]*[.]md\' | head -n 1 | cut -c6-); '
    + `if [ -n "$f" ]; then cp '${fixed}' css/style.css && printf 'fait\\n' > "$f"; `
    + `elif [ -f '${tamper}' ]; then printf '<!-- retouche -->\\n' >> '${original}'; fi\n`;
}

const text = textOf;
// A whole mission: consultation, seal, two build tasks whose delivery gate
// runs the browser checks.
const PAST_A_MISSION = 540000;

// A delivery of the chosen source with its baseline verified at once.
async function createDelivery(page, commands, objective) {
  await page.fill('#deliveryObjective', objective);
  await page.fill('#deliveryAssets', 'css/style.css');
  const before = commands.filter((c) => c === 'delivery_verify').length;
  await page.click('#deliveryCreate');
  await until(() => commands.filter((c) => c === 'delivery_verify').length > before, 'la vérification immédiate');
  assert.equal(await checkEnded(page), 'Correction attendue', await checksShown(page));
  return shownRow(page);
}

// codex + fable (the claude client) prepared until the GO shows; a client
// still drawing its first screen when probed is checked again.
async function prepareUntilGo(page) {
  await page.selectOption('#deliveryAgent1', 'codex');
  await page.selectOption('#deliveryAgent2', 'fable');
  await untilGo(page);
  assert.match(await text(page, 'deliveryMissionText'), /^codex \+ fable\n/);
}

// The GO, the native authorisation accepted, then the mission's end.
async function authoriseAndWait(served, page, commands) {
  answerDialogs(served.home, 'yes');
  await page.click('#deliveryGo');
  await until(() => commands.includes('operator_lane_enable'), 'l’autorisation');
  // The view's own end: its badge leaves the running mission once the lane
  // and the build are done and the view has read the delivery again.
  await until(() => page.evaluate(() => !ORCH_OPERATOR_BUSY && !ORCH_OPERATOR_RUN && !ORCH_BUILD_ACTIVE
    && document.getElementById('deliveryStatus').dataset.state !== 'mission_running'), 'la fin de la mission', PAST_A_MISSION);
}

describe('a delivery mission from its folder, on the interactive doubles as codex and claude', () => {
  const { root, site, user, served } = deliveryRig('corvane-livraison-mission-', ['codex', 'claude']);
  const fixed = path.join(root, 'fixed.css');
  fs.writeFileSync(fixed, FIXED_CSS);
  const tamper = path.join(root, 'tamper');
  for (const client of ['codex', 'claude']) {
    fs.writeFileSync(path.join(user.root, 'bin', `${client}.script`), workerScript(fixed, tamper, path.join(site, 'index.html')));
  }

  let deliveryProject = '';

  test('the builder double writes the fix: technical checks pass, and the patch holds the allowed file alone', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      answerDialogs(served.home, site);
      await page.click('#deliveryChooseSource');
      await until(async () => (await page.$eval('#deliverySource', (s) => s.selectedOptions[0] && s.selectedOptions[0].textContent)) === 'vitrine', 'la source choisie');
      const row = await createDelivery(page, commands, 'Le bandeau tient dans l’écran mobile');
      deliveryProject = row.project_id;
      const copy = path.join(served.home, 'deliveries', row.id, 'candidate');

      await prepareUntilGo(page);
      await authoriseAndWait(served, page, commands);
      const road = commands.slice(commands.indexOf('operator_lane_enable'));
      assert.ok(road.includes('run_orch') && road.includes('orch_build_authorize'), road.join(','));
      assert.equal(await text(page, 'deliveryError'), '');
      // The mission's outcome stays shown beside the status the checks left.
      assert.equal(await text(page, 'deliveryStatus'), 'Contrôles réussis · réception humaine restante',
        `${await text(page, 'deliveryProgress')} · ${await checksShown(page)}`);
      assert.match(await text(page, 'deliveryProgress'), /^Livraison [0-9a-f]{8} · 2\/2 étapes vertes$/);
      const after = await shownRow(page);
      assert.equal(after.status, 'technical_checks_passed');
      assert.equal(after.candidate.status, 'passed');
      // The agents found and wrote the hand-off files where their prompts said.
      const handoffs = fs.readdirSync(copy).filter((n) => n.startsWith('CORVANE-')).map((n) => n.replace(/-\d+\.md$/, ''));
      assert.deepEqual(handoffs.sort(), ['CORVANE-IMPLEMENTED', 'CORVANE-REVIEW', 'CORVANE-SPEC']);
      assert.equal(fs.readFileSync(path.join(copy, 'css', 'style.css'), 'utf8'), FIXED_CSS);

      await page.click('#deliveryAccept');
      await until(async () => (await text(page, 'deliveryStatus')) === 'Copie acceptée localement · non publiée', 'la réception');
      const out = path.join(root, 'mission.patch');
      answerDialogs(served.home, out);
      await page.click('#deliveryExport');
      await until(async () => (await text(page, 'deliveryExportStatus')) === 'Patch enregistré · original inchangé'
        || (await text(page, 'deliveryError')) !== '', 'le patch', PAST_THE_BOUNDS);
      assert.equal(await text(page, 'deliveryExportStatus'), 'Patch enregistré · original inchangé', await text(page, 'deliveryError'));
      assert.equal(dialogsShown(served.home).filter((d) => d.kind === 'save').length, 1);
      const patch = fs.readFileSync(out, 'utf8');
      assert.deepEqual(patch.match(/^diff --git .*$/gm), ['diff --git a/css/style.css b/css/style.css']);
      assert.doesNotMatch(patch, /CORVANE-/);
      assert.match(patch, /^\+\.bandeau\{max-width:100%/m);
      // The patch applies to the untouched original.
      const applied = spawnSync('git', ['apply', '--check', out], { cwd: site, encoding: 'utf8' });
      assert.equal(applied.status, 0, applied.stderr);
      assert.equal(fs.readFileSync(path.join(site, 'css', 'style.css'), 'utf8'), BROKEN_CSS);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a freshly opened page offers and chooses no delivery copy, while the registry still lists it', async () => {
    assert.match(deliveryProject, /^delivery-[0-9a-f]{24}-corvane$/);
    const { context, page, errors } = await openPage(served.browser, served.server.url);
    try {
      await waitStarted(page);
      await until(() => page.evaluate(() => document.getElementById('orchProjectSelect').value !== ''), 'le choix d’atelier');
      const options = await page.$$eval('#orchProjectSelect option', (os) => os.map((o) => o.value));
      assert.ok(options.includes('vudizuz-corvane') && !options.some((id) => id.startsWith('delivery-')), options.join(','));
      assert.equal(await page.inputValue('#orchProjectSelect'), 'vudizuz-corvane');
      assert.equal(await page.evaluate(() => ORCH_PROJECT_ID), 'vudizuz-corvane');
      assert.doesNotMatch(await text(page, 'orchBuildLabel'), /Livraison/);
      const listed = await page.evaluate(() => invoke('project_list', {}));
      assert.ok(listed.some((p) => p.id === deliveryProject), JSON.stringify(listed.map((p) => p.id)));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the original edited during the consultation: the delivery gate refuses and its cause is shown', async () => {
    const { context, page, commands, errors } = await openDeliveries(served);
    try {
      await page.selectOption('#deliverySource', { label: 'vitrine' });
      const row = await createDelivery(page, commands, 'Seconde livraison');
      await prepareUntilGo(page);
      fs.writeFileSync(tamper, '');
      await authoriseAndWait(served, page, commands);

      const cause = 'DELIVERY-BASELINE: verifier un original intact avant tout appel agent';
      const outcome = await text(page, 'deliveryProgress');
      assert.ok(outcome.startsWith('Mission en échec · '), outcome);
      assert.ok(outcome.includes(`gate_error : ${cause}`), outcome);
      assert.ok((await text(page, 'deliveryError')).includes(cause), await text(page, 'deliveryError'));
      assert.equal((await shownRow(page)).id, row.id);
      // The plan's journal says the cause, and no resume the receipt denies.
      const journal = await page.evaluate(() => document.getElementById('orBody').textContent);
      assert.ok(journal.includes(`gate_error · ${cause}`), journal);
      assert.ok(journal.includes('Plan bloqué, intervention requise'), journal);
      assert.ok(journal.includes('BLOQUÉ · INTERVENTION REQUISE'), journal);
      assert.ok(!journal.includes('reprise disponible'), journal);
      const events = fs.readFileSync(path.join(served.home, 'diagnostics', 'events.jsonl'), 'utf8')
        .split('\n').filter(Boolean).map((l) => JSON.parse(l));
      const failed = events.filter((e) => e.code === 'plan_task_failed').map((e) => e.message);
      assert.ok(failed.includes(`gate_error : ${cause}`), JSON.stringify(failed));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
