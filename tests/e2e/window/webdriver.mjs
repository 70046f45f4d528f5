// A small WebDriver client over plain HTTP, and the processes a window test needs:
// Xvfb on a display it picks itself, WebKitWebDriver on a free loopback port, and the
// program started by the driver. Every process is owned and ended by its pid.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value or `timeoutMs` passes.
export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

// Every spawned process, so that any exit path can end them.
const owned = new Set();

// Processes that are not our children (the program, started by the driver), by pid.
const ownedPids = new Set();

export function ownPid(pid) {
  ownedPids.add(pid);
  return () => ownedPids.delete(pid);
}

export function own(child, name) {
  const entry = { child, name };
  owned.add(entry);
  child.once('exit', () => owned.delete(entry));
  return child;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends one process by pid: TERM, then KILL if it lingers.
export async function endProcess(pid, graceMs = 3000) {
  if (!pid || !alive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await sleep(25);
  if (alive(pid)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

export async function endAll() {
  for (const pid of [...ownedPids]) await endProcess(pid);
  ownedPids.clear();
  for (const { child } of [...owned].reverse()) await endProcess(child.pid);
  owned.clear();
}

export function endAllNow() {
  for (const pid of [...ownedPids, ...[...owned].map(({ child }) => child.pid)]) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kvr-window-${label}-`));
}

// Starts Xvfb on a free display (it writes the number it chose to fd 3).
export async function startXvfb(screen = '1280x1024x24') {
  // -noreset: a server that resets when its last client leaves can refuse the next
  // program that connects during the reset, which is every test start here.
  const child = own(spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],  // stderr unread would fill its pipe
  }), 'Xvfb');
  let text = '';
  child.stdio[3].on('data', (d) => { text += d; });
  const display = await waitFor('Xvfb to choose a display', () => (/\d+\n/.test(text) ? text.trim() : null),
    { timeoutMs: 15000 });
  return { child, display: `:${display}` };
}

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  static async start(env) {
    const port = await freePort();
    const child = own(spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env, stdio: ['ignore', 'pipe', 'pipe'],
    }), 'WebKitWebDriver');
    let log = '';
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    const driver = new WebDriver(port);
    driver.child = child;
    driver.log = () => log;
    await waitFor('WebKitWebDriver to answer', async () => {
      const res = await fetch(`${driver.base}/status`);
      const body = await res.json();
      return body.value && body.value.ready;
    }, { timeoutMs: 15000 });
    return driver;
  }

  async request(method, route, body, timeoutMs = 60000) {
    // An explicit timer: Node 18's AbortSignal.timeout() can be collected before it fires.
    const abort = new AbortController();
    const timer = setTimeout(
      () => abort.abort(new DOMException('The operation was aborted due to timeout', 'TimeoutError')), timeoutMs);
    let res, json;
    try {
      res = await fetch(`${this.base}${route}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: abort.signal,
      });
      json = await res.json();
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok || (json.value && json.value.error)) {
      const v = json.value || {};
      const err = new Error(`WebDriver ${method} ${route}: ${v.error || res.status}: ${v.message || ''}`);
      err.webdriver = v.error;
      throw err;
    }
    return json.value;
  }

  sessionRoute(route) {
    return `/session/${this.session}${route}`;
  }

  async newSession(binary, args, timeoutMs = 60000) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, timeoutMs);
    this.session = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.request('DELETE', `/session/${id}`);
  }

  execute(script, args = []) {
    return this.request('POST', this.sessionRoute('/execute/sync'), { script, args });
  }

  executeAsync(script, args = []) {
    return this.request('POST', this.sessionRoute('/execute/async'), { script, args });
  }

  title() { return this.request('GET', this.sessionRoute('/title')); }
  url() { return this.request('GET', this.sessionRoute('/url')); }
  navigate(url) { return this.request('POST', this.sessionRoute('/url'), { url }); }
  windowRect() { return this.request('GET', this.sessionRoute('/window/rect')); }
  screenshot() { return this.request('GET', this.sessionRoute('/screenshot')); }
  switchToFrame(id) { return this.request('POST', this.sessionRoute('/frame'), { id }); }
  switchToParentFrame() { return this.request('POST', this.sessionRoute('/frame/parent'), {}); }

  async find(using, value) {
    const el = await this.request('POST', this.sessionRoute('/element'), { using, value });
    return Object.values(el)[0];
  }

  async findAll(using, value) {
    const els = await this.request('POST', this.sessionRoute('/elements'), { using, value });
    return els.map((el) => Object.values(el)[0]);
  }

  click(element) { return this.request('POST', this.sessionRoute(`/element/${element}/click`), {}); }
  text(element) { return this.request('GET', this.sessionRoute(`/element/${element}/text`)); }
  elementRef(element) { return { 'element-6066-11e4-a52e-4f735466cecf': element }; }
}
