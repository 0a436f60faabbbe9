// The browser side of the Python layer: one JSON message per line on standard
// input (calls) and standard output (answers and events). Objects are known by
// handle; a routed request waits until the Python side fulfils, aborts or
// continues it. Standard input closing ends the driver and its browser.
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
// The wrapper ties Chromium's life to this process: a killed driver cannot
// leave a browser behind (Chromium leads a process group of its own).
const CHROMIUM_WRAPPER = path.join(here, 'chromium.sh');
// What Chromium needs on this machine (root, no GPU, no outside traffic).
const MACHINE_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const handles = new Map();
let nextHandle = 1;
function keep(kind, object) {
  const id = `${kind}@${nextHandle++}`;
  handles.set(id, object);
  return id;
}
function get(id) {
  const object = handles.get(id);
  if (!object) throw new Error(`unknown handle ${id}`);
  return object;
}
// For objects used once (routes, dialogs) or closed by the call.
function take(id) {
  const object = get(id);
  handles.delete(id);
  return object;
}

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// A function whose text is the caller's source: playwright-core compiles it in
// the page and calls it with the argument, as the Python client does.
function pageFunction(source) {
  const f = () => undefined;
  f.toString = () => source;
  return f;
}
function evaluateOn(target, { expression, isFunction, arg }) {
  return isFunction ? target.evaluate(pageFunction(expression), arg)
                    : target.evaluate(expression);
}

function watchPage(pageId, page) {
  page.on('pageerror', (error) => send({
    event: 'pageerror', page: pageId,
    error: { name: String(error?.name ?? 'Error'), message: String(error?.message ?? ''),
             stack: String(error?.stack ?? '') },
  }));
  page.on('console', (message) => send({
    event: 'console', page: pageId, type: message.type(), text: message.text(),
  }));
  page.on('dialog', (dialog) => {
    const id = keep('dialog', dialog);
    send({ event: 'dialog', page: pageId, dialog: id, type: dialog.type(),
           message: dialog.message() });
  });
}

const locatorOf = (p) => get(p.page).locator(p.selector);
const b64 = (buffer) => Buffer.from(buffer).toString('base64');

const methods = {
  async launch(p) {
    const browser = await chromium.launch({
      executablePath: CHROMIUM_WRAPPER,
      headless: p.headless !== false,
      args: [...MACHINE_ARGS, ...(p.args ?? [])],
      timeout: p.timeout ?? 30000,
      handleSIGINT: true, handleSIGTERM: true, handleSIGHUP: true,
    });
    return keep('browser', browser);
  },
  async newContext(p) {
    const o = p.options ?? {};
    const context = await get(p.browser).newContext({
      viewport: o.viewport, javaScriptEnabled: o.javaScriptEnabled,
      serviceWorkers: o.serviceWorkers, offline: o.offline,
      acceptDownloads: o.acceptDownloads, bypassCSP: o.bypassCSP,
    });
    return keep('context', context);
  },
  async setDefaultTimeout(p) { get(p.target).setDefaultTimeout(p.timeout); },
  async setDefaultNavigationTimeout(p) { get(p.target).setDefaultNavigationTimeout(p.timeout); },
  async route(p) {
    const target = get(p.target);
    await target.route(p.url, (route, request) => {
      const id = keep('route', route);
      send({ event: 'route', target: p.target, handler: p.handler, route: id,
             request: { url: request.url(), method: request.method(),
                        resourceType: request.resourceType() } });
    });
  },
  async routeWebSocket(p) {
    const target = get(p.target);
    // Not connecting to the server keeps the socket inside the browser.
    await target.routeWebSocket(p.url, (ws) => {
      const id = keep('websocket', ws);
      send({ event: 'websocket', target: p.target, handler: p.handler, route: id,
             url: ws.url() });
    });
  },
  async webSocketClose(p) {
    await take(p.route).close({ code: p.code, reason: p.reason });
  },
  async routeFulfill(p) {
    await take(p.route).fulfill({
      status: p.status, headers: p.headers, contentType: p.contentType,
      body: p.body === undefined ? undefined : Buffer.from(p.body, 'base64'),
    });
  },
  async routeAbort(p) {
    await take(p.route).abort(p.errorCode);
  },
  async routeContinue(p) {
    await take(p.route).continue();
  },
  async dialogDismiss(p) {
    await take(p.dialog).dismiss();
  },
  async dialogAccept(p) {
    await take(p.dialog).accept(p.promptText);
  },
  async newPage(p) {
    const page = await get(p.context).newPage();
    const id = keep('page', page);
    watchPage(id, page);
    return id;
  },
  async goto(p) {
    await get(p.page).goto(p.url, { waitUntil: p.waitUntil, timeout: p.timeout });
    return null;
  },
  async setContent(p) {
    await get(p.page).setContent(p.html, { waitUntil: p.waitUntil, timeout: p.timeout });
  },
  async evaluate(p) { return await evaluateOn(get(p.page), p); },
  async waitForTimeout(p) { await get(p.page).waitForTimeout(p.timeout); },
  async screenshot(p) {
    return b64(await get(p.page).screenshot({
      type: p.type, fullPage: p.fullPage, timeout: p.timeout,
    }));
  },
  async keyboardPress(p) { await get(p.page).keyboard.press(p.key, { delay: p.delay }); },
  async keyboardDown(p) { await get(p.page).keyboard.down(p.key); },
  async keyboardUp(p) { await get(p.page).keyboard.up(p.key); },
  async locatorCount(p) { return await locatorOf(p).count(); },
  async locatorIsVisible(p) { return await locatorOf(p).isVisible(); },
  async locatorInnerText(p) { return await locatorOf(p).innerText({ timeout: p.timeout }); },
  async locatorTextContent(p) { return await locatorOf(p).textContent({ timeout: p.timeout }); },
  async locatorClick(p) { await locatorOf(p).click({ timeout: p.timeout }); },
  async locatorFill(p) { await locatorOf(p).fill(p.value, { timeout: p.timeout }); },
  async locatorScrollIntoViewIfNeeded(p) {
    await locatorOf(p).scrollIntoViewIfNeeded({ timeout: p.timeout });
  },
  async locatorEvaluate(p) {
    const source = p.expression;
    return await locatorOf(p).evaluate(pageFunction(source), p.arg, { timeout: p.timeout });
  },
  async locatorScreenshot(p) {
    return b64(await locatorOf(p).screenshot({ type: p.type, timeout: p.timeout }));
  },
  async closeContext(p) {
    await take(p.context).close();
  },
  async closeBrowser(p) {
    await take(p.browser).close();
  },
};

function errorOf(error) {
  const name = error?.name === 'TimeoutError' ? 'TimeoutError' : 'Error';
  return { name, message: String(error?.message ?? error), stack: String(error?.stack ?? '') };
}

async function handle(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  const method = methods[message.method];
  try {
    if (!method) throw new Error(`unknown method ${message.method}`);
    const result = await method(message.params ?? {});
    if (message.id !== undefined) send({ id: message.id, result: result ?? null });
  } catch (error) {
    if (message.id !== undefined) send({ id: message.id, error: errorOf(error) });
  }
}

// The end: close what is open, but never wait long on a hung page; exiting
// lets playwright-core kill every browser it launched.
let ending = false;
async function end() {
  if (ending) return;
  ending = true;
  setTimeout(() => process.exit(0), 1500).unref();
  const browsers = [...handles.values()].filter((h) => h && typeof h.contexts === 'function');
  await Promise.allSettled(browsers.map((b) => b.close()));
  process.exit(0);
}

const input = createInterface({ input: process.stdin });
input.on('line', (line) => { handle(line); });
input.on('close', end);
process.stdout.on('error', end);
