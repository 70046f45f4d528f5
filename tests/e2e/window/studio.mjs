// Starting KVR Studio for one test: a fresh data folder, the program started by
// WebKitWebDriver through a small launcher that records the program's pid (so that the
// test can end it on every path), and helpers over the page.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { WebDriver, endProcess, own, ownPid, tempDir, waitFor } from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../../..');
// The program under test: the build's, or another copy (an installed one) by its path.
export const program = process.env.KVR_STUDIO_BIN
  || path.join(repo, 'build/apps/studio/native/shell/kvr-studio');
export const outDir = path.join(repo, 'tests/e2e/out');
export const BUNDLE_IDENTIFIER = 'com.quorvane.kvr-studio';

// The folder whose files the build embedded: the page that CMake built.
export function pageDir() {
  return process.env.KVR_PAGE_DIR || path.join(repo, 'build/apps/studio/native/shell/page');
}

export class Studio {
  static async start(display, label, { args = ['--automation'], sessionTimeoutMs = 60000, env = {} } = {}) {
    const studio = new Studio();
    studio.home = tempDir(label);
    studio.dataHome = path.join(studio.home, 'data');
    fs.mkdirSync(studio.dataHome);
    fs.mkdirSync(path.join(studio.home, 'cache'));
    fs.mkdirSync(path.join(studio.home, 'config'));
    studio.pidFile = path.join(studio.home, 'pid');
    studio.launcher = path.join(studio.home, 'launch.sh');
    const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
    fs.writeFileSync(studio.launcher, [
      '#!/bin/sh',
      `echo $$ > ${q(studio.pidFile)}`,
      `export XDG_DATA_HOME=${q(studio.dataHome)}`,
      `export XDG_CACHE_HOME=${q(path.join(studio.home, 'cache'))}`,
      `export XDG_CONFIG_HOME=${q(path.join(studio.home, 'config'))}`,
      'export MESA_SHADER_CACHE_DISABLE=true',
      ...Object.entries(env).map(([name, value]) => `export ${name}=${q(value)}`),
      `exec ${q(program)} "$@"`,
      '',
    ].join('\n'), { mode: 0o755 });
    try {
      studio.driver = await WebDriver.start({ ...process.env, DISPLAY: display });
      await studio.driver.newSession(studio.launcher, args, sessionTimeoutMs);
      studio.readPid();
      await waitFor('the page to load', async () =>
        (await studio.driver.execute('return document.readyState')) === 'complete');
    } catch (e) {
      const state = studio.startState();
      await studio.stop();
      throw new Error(`${e.name}: ${e.message}${state}`, { cause: e });
    }
    return studio;
  }

  // What a failed start leaves to read: whether the program ran, and the driver's log.
  startState() {
    const pid = this.readPid();
    const program = pid ? `program pid ${pid} ${alive(pid) ? 'running' : 'gone'}` : 'program never started';
    const log = this.driver ? this.driver.log().trim().split('\n').slice(-20).join('\n') : '';
    return `\n    (${program}; driver log: ${log || 'empty'})`;
  }

  readPid() {
    if (!this.pid && fs.existsSync(this.pidFile)) {
      this.pid = Number(fs.readFileSync(this.pidFile, 'utf8').trim()) || null;
      if (this.pid) this.disown = ownPid(this.pid);
    }
    return this.pid;
  }

  get appDataDir() {
    return path.join(this.dataHome, BUNDLE_IDENTIFIER);
  }

  // Ends the session (the program closes its window and exits), then makes sure that
  // the program and the driver are gone.
  async stop() {
    const { driver } = this;
    const hadSession = Boolean(driver && driver.session);
    if (hadSession) {
      try { await driver.deleteSession(); } catch { /* the program may be gone already */ }
    }
    if (this.readPid()) {
      if (hadSession) {
        try {
          await waitFor('the program to exit', () => !alive(this.pid), { timeoutMs: 5000 });
        } catch { /* ended below */ }
      }
      await endProcess(this.pid);
      this.disown();
    }
    if (driver) await endProcess(driver.child.pid);
    // The web view's helper processes leave with the program, a moment later; a folder
    // they still write to is left for the system's temporary-file cleaning.
    try {
      fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch { /* best effort */ }
  }

  // Calls the page's IPC object; answers {answer} or {rejected} (with the type of what
  // the promise rejected with).
  invoke(cmd, args) {
    return this.driver.executeAsync(`
      const [cmd, args, done] = arguments;
      window.__KVR_IPC__.invoke(cmd, args).then(
        (answer) => done({ answer, keys: answer && typeof answer === 'object' ? Object.keys(answer) : null }),
        (e) => done({ rejected: e, type: typeof e }));`, [cmd, args]);
  }

  bodyText() {
    return this.driver.execute('return document.body.innerText');
  }

  async screenshot(name) {
    fs.mkdirSync(outDir, { recursive: true });
    const png = await this.driver.screenshot();
    const file = path.join(outDir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }
}

// The processes below `pid` whose name starts with `name` (the kernel keeps 15 bytes of it).
export function descendants(pid, name) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      parents.set(Number(entry), { ppid, comm });
    } catch { /* gone meanwhile */ }
  }
  const below = (p) => {
    for (let up = parents.get(p); up; up = parents.get(up.ppid)) if (up.ppid === pid) return true;
    return false;
  };
  return [...parents].filter(([p, { comm }]) => comm.startsWith(name.slice(0, 15)) && below(p))
    .map(([p]) => p);
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Runs a program to its end; resolves with its status and output.
export function runToEnd(command, args, env, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const child = own(spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }), command);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      endProcess(child.pid);
      reject(new Error(`${command} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// How many colours a part of the X screen shows (1 for a blank one).
export async function screenColours(display, { x, y, width, height }) {
  const shot = await screenCapture(display, 'colours');
  const { stdout } = await runToEnd('convert', [shot, '-crop', `${width}x${height}+${x}+${y}`, '-format', '%k', 'info:'], process.env);
  return Number(stdout.trim());
}

// The top-level X windows: title and WM_CLASS (instance and class), from xwininfo.
export async function xWindows(display) {
  const { stdout } = await runToEnd('xwininfo', ['-root', '-tree'], { ...process.env, DISPLAY: display });
  return [...stdout.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)": \((?:"([^"]*)" "([^"]*)")?\)/gm)]
    .map(([, title, instance, wmClass]) => ({ title, instance, wmClass }));
}

// The size of the X window with the title, as the X server has it (device pixels).
export async function xWindowSize(display, title) {
  const { stdout } = await runToEnd('xwininfo', ['-name', title], { ...process.env, DISPLAY: display });
  const size = (key) => Number((stdout.match(new RegExp(`${key}: (\\d+)`)) || [])[1]);
  return { width: size('Width'), height: size('Height') };
}

// The real-window tests' hands: a window manager's close request, keys, typing, clicks.
export const xInput = process.env.KVR_X_INPUT_BIN
  || path.join(path.dirname(program), 'kvr_x_input');

export async function xSend(display, ...args) {
  const result = await runToEnd(xInput, args, { ...process.env, DISPLAY: display });
  if (result.status !== 0) throw new Error(`kvr_x_input ${args.join(' ')}: status ${result.status} ${result.stderr}`);
}

export async function xWindowTitles(display) {
  return (await xWindows(display)).map((w) => w.title);
}

// A screenshot of the whole X screen (window frame, menu bar, dialogs).
export async function screenCapture(display, name) {
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, `${name}.png`);
  await runToEnd('import', ['-window', 'root', file], { ...process.env, DISPLAY: display });
  return file;
}
