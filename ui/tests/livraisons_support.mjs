// What both delivery page tests share: the small site whose banner
// overflows a phone's screen, and the waits on the Livraisons view.
import { test } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  INTERACTIVE_DOUBLE, PAGEHOST_BIN, openPage, privateUser, servedPage, startOllamaDouble, textOf, until, waitStarted,
} from './page_support.mjs';

// A page whose banner overflows a 390 px screen: the defect to correct.
export const PAGE = '<!doctype html>\n<html lang="fr"><head><meta charset="utf-8">'
  + '<meta name="viewport" content="width=device-width, initial-scale=1">'
  + '<link rel="stylesheet" href="css/style.css"><title>Vitrine</title></head>\n'
  + '<body><header class="bandeau">Atelier Vitrine</header><main><p>Bienvenue.</p>'
  + '<button type="button">Réserver</button></main></body></html>\n';
export const BROKEN_CSS = '.bandeau{width:640px;background:#234;color:#fff;padding:12px}\nbutton{font-size:18px}\n';
export const FIXED_CSS = '.bandeau{max-width:100%;background:#234;color:#fff;padding:12px}\nbutton{font-size:18px}\n';

// The source folder, `vitrine` under `root`, with its defect.
export function sourceProject(root) {
  const site = path.join(root, 'vitrine');
  fs.mkdirSync(path.join(site, 'css'), { recursive: true });
  fs.writeFileSync(path.join(site, 'index.html'), PAGE);
  fs.writeFileSync(path.join(site, 'css', 'style.css'), BROKEN_CSS);
  return site;
}

// For the tests of one describe block: the site in a fresh temporary root
// named after `prefix`, a private user whose login PATH has the interactive
// double as each of `clients`, the Ollama double as local synthesiser, and a
// page served by the page host with that user's environment. Everything is
// stopped and removed after the block.
export function deliveryRig(prefix, clients) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const site = sourceProject(root);
  const user = privateUser(Object.fromEntries(clients.map((c) => [c, INTERACTIVE_DOUBLE])));
  let ollama;
  const served = servedPage({ before: (f) => test.before(f), after: (f) => test.after(f) }, async () => {
    ollama = await startOllamaDouble();
    return { ...user.env, OLLAMA_HOST: ollama.host };
  }, { bin: PAGEHOST_BIN });
  test.after(async () => {
    user.close();
    if (ollama) await ollama.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
  return { root, site, user, served };
}

export const visible = (page, id) => page.evaluate((i) => { const el = document.getElementById(i); return !!el && !el.hidden && el.offsetParent !== null; }, id);

// Browser checks and previews run under the program's own bounds (65 s a
// check, a minute for Chromium to start on a loaded machine): the tests wait
// past them, for the end, then read the outcome.
export const PAST_THE_BOUNDS = 300000;

// What the checks shown say, to explain an unexpected status.
export const checksShown = (page) => page.evaluate(() => `${document.getElementById('deliveryChecks').textContent} · ${document.getElementById('deliveryError').textContent}`);

// The end of a browser check, then its status.
export async function checkEnded(page) {
  await until(async () => (await textOf(page, 'deliveryProgress')) === ''
    && !['', 'Non vérifié', 'Vérification en cours'].includes(await textOf(page, 'deliveryStatus')), 'la fin du contrôle', PAST_THE_BOUNDS);
  return textOf(page, 'deliveryStatus');
}

// "Préparer l'équipe" until the GO shows: a client still drawing its first
// screen when probed is checked again, as the preflight advises.
export async function untilGo(page) {
  await page.click('#deliveryOrchestrate');
  await until(async () => {
    if (await visible(page, 'deliveryGo')) return true;
    const starting = /démarrage ou état non reconnu|: starting\b/.test(await textOf(page, 'deliveryWorkerStatus'));
    if (starting && await page.isEnabled('#deliveryOrchestrate')) await page.click('#deliveryOrchestrate');
    return false;
  }, 'le GO', PAST_THE_BOUNDS).catch(async (e) => {
    throw new Error(`${e.message} · ${await textOf(page, 'deliveryWorkerStatus')} · ${await textOf(page, 'deliveryError')}`);
  });
}

// A page of `served` opened on the Livraisons view, once the view's first
// reading has listed its sources (the workbench at least), after the
// history is drawn.
export async function openDeliveries(served, options) {
  const opened = await openPage(served.browser, served.server.url, options);
  await waitStarted(opened.page);
  await opened.page.click('.vtab[data-v="delivery"]');
  await until(() => opened.page.evaluate(() => document.getElementById('deliverySource').options.length > 0), 'la vue');
  return opened;
}

// The registry's row of the delivery the view shows, or null.
export const shownRow = (page) => page.evaluate(async () => {
  const rows = await window.__CORVANE__.invoke('delivery_list', {});
  const title = document.getElementById('deliveryTitle').textContent;
  return rows.find((r) => title.endsWith(r.id.slice(0, 8))) || null;
});
