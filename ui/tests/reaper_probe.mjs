// A page test that leaks on purpose, run only by the test reaper's check
// (testing/reaper): a private tmux server, a client double in a session of
// its own and a browser, then a failure (CORVANE_REAPER_PROBE_MODE=fail,
// the browser closed as the page tests' hooks do, the rest left running)
// or no end at all (=hang). `ready` is written in CORVANE_REAPER_PROBE_DIR
// once everything runs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './page_support.mjs';

const dir = process.env.CORVANE_REAPER_PROBE_DIR;
const hang = process.env.CORVANE_REAPER_PROBE_MODE === 'hang';
let browser;

after(async () => {
  if (!hang && browser) await browser.close();
});

test('leaves its servers behind', async () => {
  const socket = path.join(dir, 'tmux.sock');
  const tmux = spawnSync('tmux', ['-S', socket, 'new-session', '-d', '-s', 'probe', 'sleep 600']);
  assert.equal(tmux.status, 0);
  spawn('sleep', ['600'], { detached: true, stdio: 'ignore' }).unref();
  browser = await launchBrowser();
  const page = await browser.newPage();
  await page.setContent('<p>sonde</p>');
  fs.writeFileSync(path.join(dir, 'ready'), 'ready\n');
  if (hang) await new Promise(() => {});
  assert.fail('fails on purpose, leaving its servers running');
});
