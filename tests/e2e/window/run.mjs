// Real-window tests: KVR Studio under Xvfb, driven by WebKitWebDriver.
// Usage: node tests/e2e/window/run.mjs [name filter]
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import { once } from 'node:events';
import path from 'node:path';

import { endAll, endAllNow, endProcess, freePort, sleep, startXvfb, waitFor } from './webdriver.mjs';
import {
  BUNDLE_IDENTIFIER, Studio, alive, descendants, pageDir, program, repo, runToEnd, screenCapture, screenColours,
  xSend, xWindowSize,
  xWindowTitles, xWindows,
} from './studio.mjs';

const CORE_INFO = {
  name: 'kvr-core',
  version: '0.1.0',
  schema: 'quorvane.soul.v0',
  buildLabel: 'desktop',
  trustedInstaller: false,
  coreReal: true,
  claim: 'KVR-sealed / hash-sealed \u2014 not a private-key signature',
};
const POLICY_HEAD = "default-src 'self' kvr:; connect-src 'none'; img-src 'self' data:; "
  + "style-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; script-src ";

const tests = [];
// A test may ask for more than the usual two minutes.
const test = (name, run, { timeoutMs = 120000 } = {}) => tests.push({ name, run, timeoutMs });

// Runs `body` with a fresh program (own data folder, own driver port).
async function withStudio(ctx, label, body, options) {
  const studio = await Studio.start(ctx.display, label, options);
  try {
    return await body(studio);
  } finally {
    await studio.stop();
  }
}

// ---- the window and the page -------------------------------------------------------------

test('the window opens with the embedded page at 1100 by 780', (ctx) => withStudio(ctx, 'open', async (s) => {
  assert.equal(await s.driver.title(), 'KVR Studio');
  assert.equal(await s.driver.url(), 'kvr://app/index.html');
  const [w, h] = await s.driver.execute('return [innerWidth, innerHeight]');
  assert.deepEqual([w, h], [1100, 780]);
  const windows = await xWindows(ctx.display);
  const main = windows.find((w) => w.title === 'KVR Studio');
  assert.ok(main, `no X window titled KVR Studio among ${JSON.stringify(windows)}`);
  // What the desktop matches with the installed entry (StartupWMClass, app id).
  assert.deepEqual([main.instance, main.wmClass], [BUNDLE_IDENTIFIER, BUNDLE_IDENTIFIER]);
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  await s.screenshot('window-page');
  await screenCapture(ctx.display, 'window-screen');
}));

test('the handshake shows kvr-core 0.1.0 in the top bar', (ctx) => withStudio(ctx, 'handshake', async (s) => {
  const line = await waitFor('the core line', async () => {
    const text = await s.bodyText();
    return text.includes('kvr-core 0.1.0') ? text : null;
  });
  assert.match(line, /Map · review · seal · verify · export · kvr-core 0\.1\.0/);
}));

// ---- the command bridge ------------------------------------------------------------------

test('core_info answers its record through the IPC object, whatever the arguments', (ctx) => withStudio(ctx, 'ipc', async (s) => {
  for (const args of [{}, { extra: [1, 2, { deep: null }] }, null, [1, 2]]) {
    const reply = await s.invoke('core_info', args);
    assert.deepEqual(reply.answer, CORE_INFO, `args ${JSON.stringify(args)}`);
    assert.deepEqual(reply.keys, Object.keys(CORE_INFO));
  }
}));

test('an unknown command is rejected with a plain text naming it as sent', (ctx) => withStudio(ctx, 'unknown', async (s) => {
  for (const name of ['Core_info', 'core_info ', 'core_info\u0000x', '']) {
    const reply = await s.invoke(name, {});
    assert.deepEqual(reply, { rejected: `Command ${name} not found`, type: 'string' });
  }
}));

test('the IPC object cannot be replaced by the page', (ctx) => withStudio(ctx, 'frozen', async (s) => {
  const result = await s.driver.execute(`
    const before = window.__KVR_IPC__;
    try { window.__KVR_IPC__ = { invoke: () => 1 }; } catch (e) { /* strict code throws */ }
    try { before.invoke = () => 1; } catch (e) { /* frozen */ }
    return window.__KVR_IPC__ === before && typeof before.invoke === 'function'
      && Object.isFrozen(before) && before.invoke.toString().includes('Promise');`);
  assert.equal(result, true);
}));

// ---- the content security policy ---------------------------------------------------------

test('the policy blocks an injected inline script and eval, and admits exactly the page scripts', (ctx) => withStudio(ctx, 'csp', async (s) => {
  const result = await s.driver.executeAsync(`
    const done = arguments[0];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push({
      directive: e.effectiveDirective, policy: e.originalPolicy, blocked: e.blockedURI }));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    let evalResult;
    try { evalResult = (0, eval)('"eval ran"'); } catch (e) { evalResult = e.name; }
    const scripts = [...document.querySelectorAll('script[src]')].map((el) => el.src);
    setTimeout(() => done({ ran: window.__inlineRan === true, evalResult, violations, scripts }), 0);`);
  assert.equal(result.ran, false, 'the inline script ran');
  assert.equal(result.evalResult, 'EvalError');
  const inline = result.violations.find((v) => v.directive.startsWith('script-src'));
  assert.ok(inline, `no script-src violation in ${JSON.stringify(result.violations)}`);

  const policy = inline.policy;
  assert.ok(policy.startsWith(POLICY_HEAD), policy);
  const sources = policy.slice(POLICY_HEAD.length).split(' ');
  const hashes = sources.filter((x) => x.startsWith("'sha256-"));
  const urls = sources.filter((x) => x.startsWith('kvr://app/'));
  assert.equal(hashes.length + urls.length, sources.length, `unexpected sources: ${policy}`);
  assert.equal(hashes.length, urls.length);
  assert.ok(hashes.length >= 2, 'the page has two script files');
  const dir = pageDir();
  urls.forEach((url, i) => {
    const file = path.join(dir, new URL(url).pathname);
    const digest = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('base64');
    assert.equal(hashes[i], `'sha256-${digest}'`, `hash of ${url}`);
  });
  for (const src of result.scripts) assert.ok(urls.includes(src), `${src} is not admitted by URL`);
}));

test('unknown paths and other hosts of the scheme answer 404', (ctx) => withStudio(ctx, 'notfound', async (s) => {
  const result = await s.driver.executeAsync(`
    const done = arguments[0];
    const probe = (href) => new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = href;
      link.onload = () => resolve('loaded');
      link.onerror = () => resolve('failed');
      document.head.appendChild(link);
    });
    const known = document.querySelector('link[rel=stylesheet]').getAttribute('href');
    Promise.all([known, '/assets/not-there.css', '/assets/%2e%2e/index.html', 'kvr://other/index.html']
      .map(probe)).then(done);`);
  assert.deepEqual(result, ['loaded', 'failed', 'failed', 'failed']);
}));

// ---- what the page cannot reach ----------------------------------------------------------

test('navigation to another origin and new windows are refused', (ctx) => withStudio(ctx, 'navigate', async (s) => {
  let hits = 0;
  const server = http.createServer((req, res) => { hits += 1; res.end('<p>elsewhere</p>'); });
  server.listen(await freePort(), '127.0.0.1');
  await once(server, 'listening');
  try {
    const elsewhere = `http://127.0.0.1:${server.address().port}/`;
    // The driver waits for the load; a refused navigation never loads, so bound the wait.
    await s.driver.request('POST', s.driver.sessionRoute('/timeouts'), { pageLoad: 3000 });
    try { await s.driver.navigate(elsewhere); } catch { /* a refused load ends in a timeout */ }
    assert.equal(await s.driver.url(), 'kvr://app/index.html');
    const opened = await s.driver.execute(`
      const w = window.open(arguments[0]);
      const same = window.open('kvr://app/index.html');
      return [w === null, same === null];`, [elsewhere]);
    assert.deepEqual(opened, [true, true]);
    const handles = await s.driver.request('GET', s.driver.sessionRoute('/window/handles'));
    assert.equal(handles.length, 1);
    // The page is still the app's and still answers.
    assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
    assert.equal(hits, 0, 'the other origin was asked for a page');
  } finally {
    server.close();
  }
}));

test('an IPC message from a frame of another origin is not served', (ctx) => withStudio(ctx, 'origin', async (s) => {
  const frame = await s.driver.executeAsync(`
    const done = arguments[0];
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    document.body.appendChild(f);
    setTimeout(() => done(f), 0);`);
  await s.driver.switchToFrame(frame);
  const result = await s.driver.executeAsync(`
    const done = arguments[0];
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kvr;
    const out = { origin: self.origin, ipc: typeof window.__KVR_IPC__, handler: !!handler };
    if (!handler) { done(out); return; }
    handler.postMessage({ token: 'guessed', cmd: 'core_info', args: '{}' })
      .then((reply) => { out.reply = reply; done(out); }, (e) => { out.error = String(e); done(out); });`);
  await s.driver.switchToParentFrame();
  assert.equal(result.origin, 'null', 'the frame has an opaque origin');
  assert.equal(result.ipc, 'undefined', 'the IPC object leaked into the frame');
  if (result.handler) {
    assert.deepEqual(JSON.parse(result.reply),
      { rejected: "IPC request refused: it does not come from the app's own page" });
  }
  // The page's own calls are still served.
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
}));

// ---- start-up ----------------------------------------------------------------------------

test('without a display the program exits with 101 and says why', async () => {
  const bare = { ...process.env };
  delete bare.DISPLAY;
  delete bare.WAYLAND_DISPLAY;
  const none = await runToEnd(program, [], bare);
  assert.equal(none.status, 101);
  assert.equal(none.stderr, 'error while running KVR Studio: cannot open display: no display is set\n');

  let n = 90;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n += 1;
  const missing = await runToEnd(program, ['--automation', 'ignored'], { ...bare, DISPLAY: `:${n}` });
  assert.equal(missing.status, 101);
  assert.equal(missing.stderr, `error while running KVR Studio: cannot open display: :${n}\n`);
});

test('an ordinary start does not accept an automation session', async (ctx) => {
  await assert.rejects(
    Studio.start(ctx.display, 'ordinary', { args: [], sessionTimeoutMs: 8000 }),
    /timeout|aborted|session not created/i);
});

// ---- the whole road, with the real page and commands -------------------------------------

test('a dialog command shows its picker from a worker while the page stays responsive', (ctx) => withStudio(ctx, 'dialog', async (s) => {
  await s.driver.execute(`
    window.__dialogReply = null;
    window.__KVR_IPC__.invoke('verify_package', {}).then(
      (r) => { window.__dialogReply = r; }, (e) => { window.__dialogReply = String(e); });`);
  await waitFor('the folder picker', async () =>
    (await xWindowTitles(ctx.display)).includes('Choose a sealed soul folder'));
  // The main thread is free while the worker waits on the dialog.
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
  assert.equal(await s.driver.execute('return window.__dialogReply'), null);
  await screenCapture(ctx.display, 'window-folder-picker');
  // Ending the session closes the window; the open picker counts as cancelled and the
  // program exits on its own.
  await s.driver.deleteSession();
  await waitFor('the program to exit with the picker open', () => !alive(s.pid), { timeoutMs: 10000 });
}));

test('map the sample, author, seal and verify; the package is private on disk', (ctx) => withStudio(ctx, 'flow', async (s) => {
  const d = s.driver;
  const button = async (label) => {
    const xpath = `//button[normalize-space(.)=${JSON.stringify(label)}]`;
    return waitFor(`the button "${label}"`, async () => {
      const [el] = await d.findAll('xpath', xpath);
      if (!el) return null;
      const enabled = await d.request('GET', d.sessionRoute(`/element/${el}/enabled`));
      return enabled ? el : null;
    });
  };
  // Centred first: the sticky top bar and the toast may cover an element at an edge.
  const centreAndClick = async (el) => {
    await d.execute("arguments[0].scrollIntoView({ block: 'center' });", [d.elementRef(el)]);
    await d.click(el);
  };
  const click = async (label) => centreAndClick(await button(label));

  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  await click('Walk through with sample draft');
  for (let step = 0; step < 5; step += 1) await click('Continue');
  await click('Review the map');
  await waitFor('the review screen', async () => (await s.bodyText()).includes('Read what will be sealed'));
  await d.execute(`
    const region = document.querySelector('[aria-label="Exact soul markdown to be sealed"]');
    region.scrollTop = region.scrollHeight;
    region.dispatchEvent(new Event('scroll'));`);
  for (const label of ['I have reviewed the exact soul text above.',
    'I understand that bedrock edits change the sealed record.']) {
    const box = await d.find('xpath', `//label[contains(normalize-space(.), ${JSON.stringify(label)})]//input | //input[@id=//label[normalize-space(.)=${JSON.stringify(label)}]/@for]`);
    if (!(await d.request('GET', d.sessionRoute(`/element/${box}/selected`)))) await centreAndClick(box);
  }
  await s.screenshot('window-review');
  await click('Seal the bedrock');
  await waitFor('the seal receipt', async () => (await s.bodyText()).includes('Bedrock is KVR-sealed on this device'));
  const soulId = (await s.bodyText()).match(/soul_[0-9a-f]{12}/)[0];
  await s.screenshot('window-sealed');
  await click('Verify it');
  await click('Verify this sealed soul');
  const verdict = await waitFor('the verdict', async () => {
    const [el] = await d.findAll('css selector', '[data-verdict]');
    return el ? d.request('GET', d.sessionRoute(`/element/${el}/attribute/data-verdict`)) : null;
  });
  assert.equal(verdict, 'VERIFIED');
  await s.screenshot('window-verified');

  const mode = (p) => fs.statSync(p).mode & 0o777;
  const souls = path.join(s.appDataDir, 'souls');
  const pkg = path.join(souls, soulId);
  assert.equal(mode(souls), 0o700);
  assert.equal(mode(pkg), 0o700);
  assert.deepEqual(fs.readdirSync(pkg).sort(), ['bedrock.lock.json', 'ledger.jsonl', 'receipt.json', 'soul.md']);
  for (const name of fs.readdirSync(pkg)) assert.equal(mode(path.join(pkg, name)), 0o600, name);
  const drafts = path.join(souls, '.studio-drafts');
  assert.equal(mode(drafts), 0o700);
  assert.deepEqual(fs.readdirSync(drafts), []);
}));

// ---- a soul whose name gives no plugin name, exported end to end --------------------------

const EXPORT_PICKER = 'Choose an empty folder for the universal plugin bundle';

const pickerOpen = async (display, title) => (await xWindowTitles(display)).includes(title);

// Takes `folder` in the open picker as a person does with keys. "/" opens the picker's
// location field. The folder's path is typed over what it holds; the field completes it
// with a "/" of its own, which BackSpace turns into the selected completion, and Return
// takes the folder so named (once more when the first Return only went into it).
async function typeFolderIntoPicker(display, title, folder) {
  await xSend(display, 'type', '', '/');
  await sleep(500);
  await xSend(display, 'keys', '', 'ctrl+a');
  await xSend(display, 'type', '', folder);
  await sleep(500);
  await xSend(display, 'keys', '', 'BackSpace');
  await sleep(300);
  await xSend(display, 'keys', '', 'Return');
  const closed = async () => !(await pickerOpen(display, title));
  try {
    await waitFor('the picker to close', closed, { timeoutMs: 3000 });
  } catch {
    await xSend(display, 'keys', '', 'Return');
    await waitFor('the picker to close', closed);
  }
}

test('a soul named in Japanese is exported under a plugin name given on the export screen', (ctx) => withStudio(ctx, 'export-ja', async (s) => {
  const d = s.driver;
  const press = (label) => waitFor(`the button "${label}"`, () => d.execute(`
    const button = [...document.querySelectorAll('button')]
      .find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
    if (button) { button.scrollIntoView({ block: 'center' }); button.click(); }
    return Boolean(button);`, [label]));
  const shown = (text) => waitFor(`"${text}" on the screen`, async () => (await s.bodyText()).includes(text),
    { timeoutMs: 20000 });
  // A text field set as the page's own input handling sees typing.
  const setField = (selector, value) => waitFor(`the field ${selector}`, () => d.execute(`
    const field = document.querySelector(arguments[0]);
    if (!field) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[1]);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`, [selector, value]));

  await shown('kvr-core 0.1.0');
  await press('Walk through with sample draft');
  await setField('input#f-name', '光の川');
  for (let step = 0; step < 5; step += 1) await press('Continue');
  await press('Review the map');
  await shown('Read what will be sealed');
  await d.execute(`
    const region = document.querySelector('[aria-label="Exact soul markdown to be sealed"]');
    region.scrollTop = region.scrollHeight;
    region.dispatchEvent(new Event('scroll'));
    const acknowledge = [...document.querySelectorAll('label')]
      .find((l) => l.textContent.includes('I understand that bedrock edits change the sealed record.'));
    acknowledge.querySelector('input').click();`);
  await press('Seal the bedrock');
  await shown('Bedrock is KVR-sealed on this device');
  await press('Verify it');
  await press('Verify this sealed soul');
  await press('Export for my tools');
  await shown('One bundle for your tools');

  // The soul's own name: refused by the core before any folder is asked for.
  await press('Choose folder and export');
  await shown('REFUSED: plugin name must contain at least one ASCII letter or digit');
  assert.equal((await xWindowTitles(ctx.display)).includes(EXPORT_PICKER), false, 'the folder picker opened');
  await s.screenshot('window-export-name-refused');

  // A name of the person's own, typed as keys.
  const field = await d.find('css selector', 'input#export-plugin-name');
  await d.request('POST', d.sessionRoute(`/element/${field}/value`), { text: 'Hikari no Kawa' });
  const folder = path.join(os.tmpdir(), `kvr-window-export-${crypto.randomBytes(6).toString('hex')}`);
  fs.mkdirSync(folder);
  try {
    await press('Choose folder and export');
    await waitFor('the folder picker', () => pickerOpen(ctx.display, EXPORT_PICKER));
    await screenCapture(ctx.display, 'window-export-picker');
    await typeFolderIntoPicker(ctx.display, EXPORT_PICKER, folder);
    await shown('Exported and verified').catch(async (e) => {
      throw new Error(`${e.message}; the screen reads: ${(await s.bodyText()).slice(-600)}`);
    });
    // The focus moves once the page is no longer busy, a moment after the result shows.
    const focusedText = () => d.execute('return document.activeElement.textContent;');
    await waitFor('the focus on the result', async () => (await focusedText()) === 'Exported and verified',
      { timeoutMs: 5000 }).catch(() => {});
    const result = await d.execute(`
      const box = document.querySelector('[data-verdict="VERIFIED"]');
      return { values: [...box.querySelectorAll('dd')].map((dd) => dd.textContent),
        focus: document.activeElement.textContent };`);
    const root = fs.realpathSync(folder);
    const pluginDir = path.join(root, 'plugins', 'hikari-no-kawa');
    assert.deepEqual(result.values.slice(0, 2), [root, pluginDir]);
    assert.match(result.values[2], /^[0-9a-f]{64}$/);
    assert.equal(result.focus, 'Exported and verified', 'focus after the picker');
    assert.ok(fs.statSync(pluginDir).isDirectory());
    await s.screenshot('window-export-done');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}));

// The engine keeps the page's messages in a JavaScript context of its own that it lets go
// 10 s after its last use. An export whose picker stays open past that answers later than
// the context it came in: each round holds the picker open 11 s before a folder is typed.
const ENGINE_RELEASE_HOLD_MS = 11000;
const EXPORT_ROUNDS = 18;
const RIVER = JSON.parse(fs.readFileSync(
  path.join(repo, 'apps/studio/native/tests/data/authoring/complete.draft.json'), 'utf8'));

test('exports whose picker stays open past the engine\'s release answer once each; the window lives', (ctx) => withStudio(ctx, 'long-picker', async (s) => {
  const d = s.driver;
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  const sealed = await s.invoke('seal_soul', { draft: RIVER });
  assert.equal(sealed.answer.ok, true, JSON.stringify(sealed));
  const { soulId } = sealed.answer;
  // Typed work, so that a close request asks instead of closing.
  const name = await typeName(s, 'Nova');
  await d.execute('window.__exports = {};');
  const delivered = (round) => d.execute('return window.__exports[arguments[0]] || null;', [round]);

  for (let round = 0; round < EXPORT_ROUNDS; round += 1) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-window-hold-'));
    try {
      await d.execute(`
        const [round, soulId] = arguments;
        const keep = (reply) => { (window.__exports[round] = window.__exports[round] || []).push(reply); };
        window.__KVR_IPC__.invoke('export_plugin', { soulId, pluginName: 'round-' + round })
          .then((answer) => keep({ answer }), (rejected) => keep({ rejected }));
        return true;`, [round, soulId]);
      await waitFor(`the folder picker in round ${round}`, () => pickerOpen(ctx.display, EXPORT_PICKER));
      if (round % 3 === 1) {
        // Other commands answer their own callers while the export waits on its picker.
        assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
        assert.equal((await s.invoke('verify_soul', { soulId })).answer.verdict, 'VERIFIED');
        assert.equal(await delivered(round), null, `round ${round}: the export answered early`);
      }
      await sleep(ENGINE_RELEASE_HOLD_MS);
      await typeFolderIntoPicker(ctx.display, EXPORT_PICKER, folder);
      const replies = await waitFor(`the export's reply in round ${round}`,
        async () => (alive(s.pid) ? delivered(round) : ['the program ended']), { timeoutMs: 20000 });
      assert.ok(alive(s.pid), `the program ended in round ${round}`);
      assert.equal(replies.length, 1, `round ${round}: ${JSON.stringify(replies)}`);
      const { answer } = replies[0];
      assert.ok(answer && answer.ok, `round ${round}: ${JSON.stringify(replies[0])}`);
      assert.equal(answer.pluginDir, path.join(fs.realpathSync(folder), 'plugins', `round-${round}`));
      assert.equal(answer.soulId, soulId);
      if (round % 3 === 2) {
        // The close probe reads the page between exports; Cancel keeps the typed work.
        await xSend(ctx.display, 'close', 'KVR Studio');
        await waitFor(`the question in round ${round}`, () => questionShown(ctx.display));
        await xSend(ctx.display, 'keys', QUESTION, 'Return');
        await waitFor('the question to close', async () => !(await questionShown(ctx.display)));
        assert.equal(await d.request('GET', d.sessionRoute(`/element/${name}/property/value`)), 'Nova');
      }
      assert.ok(alive(s.pid), `the program ended after round ${round}`);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
  // Each export answered once, to its own call; the fault showed up to seconds later.
  await sleep(3000);
  assert.ok(alive(s.pid), 'the program ended after the last round');
  const counts = await d.execute(
    'return Object.entries(window.__exports).map(([round, replies]) => [Number(round), replies.length]);');
  assert.deepEqual(counts, [...Array(EXPORT_ROUNDS).keys()].map((round) => [round, 1]));
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
}), { timeoutMs: 480000 });

test('a draft the native core refuses is told as a refusal, each reason once', (ctx) => withStudio(ctx, 'refused', async (s) => {
  const d = s.driver;
  const enabledButton = (xpath, what) => waitFor(what, async () => {
    const [el] = await d.findAll('xpath', xpath);
    return el && (await d.request('GET', d.sessionRoute(`/element/${el}/enabled`))) ? el : null;
  });
  const press = async (xpath, what) => {
    const el = await enabledButton(xpath, what);
    await d.execute("arguments[0].scrollIntoView({ block: 'center' });", [d.elementRef(el)]);
    await d.click(el);
  };
  const named = (label) => `//button[normalize-space(.)=${JSON.stringify(label)}]`;

  await waitFor('the handshake', async () => /export · kvr-core \S/.test(await s.bodyText()));
  await press(`//button[starts-with(normalize-space(.), 'Map a new soul')]`, 'the card "Map a new soul"');
  const name = await d.find('css selector', 'input#f-name');
  await d.request('POST', d.sessionRoute(`/element/${name}/value`), { text: 'Nova' });
  await press(named('What practices shape it?'), 'the last step');
  await press(named('Review the map'), 'the button "Review the map"');
  await waitFor('the review screen', async () => (await s.bodyText()).includes('Read what will be sealed'));

  const shown = await waitFor('the refusal', () => d.execute(`
    const toast = document.querySelector('.toast');
    const reasons = [...document.querySelectorAll('[data-verdict="INCOMPLETE"] li')].map((li) => li.textContent);
    return toast && reasons.length ? { toast: toast.textContent, reasons,
      review: document.querySelector('.screen.review').innerText,
      seal: document.querySelector('.screen.review .actions .primary').disabled,
      focus: document.activeElement.textContent } : null;`));
  assert.equal(shown.toast, 'kvr-core refused this draft. See Not ready to seal.');
  assert.ok(shown.reasons.length >= 5, JSON.stringify(shown.reasons));
  assert.deepEqual(shown.reasons, [...new Set(shown.reasons)]);
  for (const reason of shown.reasons) assert.match(reason, /^REFUSED: /);
  for (const walkthrough of ['unavailable here', 'cannot be sealed without kvr-core', 'Draft walkthrough']) {
    assert.equal(shown.review.includes(walkthrough), false, `the review says "${walkthrough}"`);
  }
  assert.equal(shown.seal, true, 'the seal button is disabled');
  assert.equal(shown.focus, 'Read what will be sealed');
  await s.screenshot('window-refused-draft');
}));

// ---- oversized requests ------------------------------------------------------------------

const OVERSIZED = 'IPC request refused: the request is larger than 528384 bytes';

test('an oversized request is rejected at once; the window answers on and the page keeps the draft', (ctx) => withStudio(ctx, 'oversized', async (s) => {
  const d = s.driver;
  // A frozen main thread would hold the reply past this bound.
  await d.request('POST', d.sessionRoute('/timeouts'), { script: 20000 });
  // Built inside the page, so that only the request crosses the bridge: 50 MiB of ASCII
  // (refused by the page's side of the bridge before posting) and 768 KiB of UTF-8 in
  // fewer UTF-16 units than the limit (posted, and refused unread by the native side).
  for (const [unit, count] of [['x', 50 << 20], ['\u20ac', 256 << 10]]) {
    const reply = await d.executeAsync(`
      const [unit, count, done] = arguments;
      const draft = { identity: { name: unit.repeat(count), pronouns: '', namingLineage: '', role: '' },
        relationship: '', axioms: [], refusals: [], exemplars: [], disciplines: '', signature: '', closure: '' };
      const started = performance.now();
      window.__KVR_IPC__.invoke('author_soul', { draft }).then(
        (answer) => done({ answer: typeof answer }),
        (e) => done({ rejected: e, ms: Math.round(performance.now() - started) }));`, [unit, count]);
    assert.equal(reply.rejected, OVERSIZED, `${count} x ${JSON.stringify(unit)}: ${JSON.stringify(reply)}`);
    console.log(`     ${count} x ${JSON.stringify(unit)}: rejected after ${reply.ms} ms`);
    assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
    assert.ok(alive(s.pid), 'the program ended');
  }

  // Through the page: the rejection is shown and the draft stays as it was.
  const press = (label) => d.execute(`
    const button = [...document.querySelectorAll('button')]
      .find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
    if (button) button.click();
    return Boolean(button);`, [label]);
  const pressWhenThere = (label) => waitFor(`the button "${label}"`, () => press(label));
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  await pressWhenThere('Walk through with sample draft');
  for (let step = 0; step < 5; step += 1) await pressWhenThere('Continue');
  // 28 UTF-8 bytes in 10 UTF-16 units a line: 2.1 MiB in few units, since the page's
  // text field takes its time over every unit.
  const practice = '\u20ac'.repeat(9) + '\n';
  const repeats = 80000;
  await waitFor('the practices field', () => d.execute(`
    const field = document.getElementById('f-disciplines');
    if (!field) return false;
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    setValue.call(field, arguments[0].repeat(arguments[1]));
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`, [practice, repeats]));
  // The toast lasts a few seconds; an observer keeps every text it showed.
  await d.execute(`
    window.__toasts = [];
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('.toast')) window.__toasts.push(toast.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });`);
  await pressWhenThere('Review the map');
  await waitFor('the rejection in the toast', () => d.execute(
    'return window.__toasts.some((text) => text.includes(arguments[0]))', [OVERSIZED]), { timeoutMs: 20000 });
  await pressWhenThere('Back to mapping');
  const kept = await waitFor('the practices field again', () => d.execute(`
    const field = document.getElementById('f-disciplines');
    return field ? field.value.length : 0;`));
  assert.equal(kept, practice.length * repeats);
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
}));

// ---- large requests and replies; the envelope ---------------------------------------------

const NOT_FROM_PAGE = "IPC request refused: it does not come from the app's own page";

test('large replies of every command, and a large draft then core_info, many times: the window lives', (ctx) => withStudio(ctx, 'large', async (s) => {
  const d = s.driver;
  await d.request('POST', d.sessionRoute('/timeouts'), { script: 60000 });
  // The reply echoes what was sent: the rendered soul.md carries the name three times, a
  // refusal names the soul id or the command. ASCII, Latin-1 and wider units, since the
  // engine keeps 8-bit and 16-bit strings apart.
  const units = ['n', '\u00e9', '\u20ac'];
  const sizes = [256 << 10, 400 << 10, (516 << 10) - 512];  // up to the limit, less the draft around the name
  for (let round = 0; round < 12; round += 1) {
    const unit = units[round % units.length];
    const size = Math.floor(sizes[round % sizes.length] / Buffer.byteLength(unit));
    const result = await d.executeAsync(`
      const [unit, size, done] = arguments;
      const big = unit.repeat(size);
      const draft = { identity: { name: big, pronouns: 'it', namingLineage: 'x', role: '' }, relationship: '',
        axioms: ['a', 'b', 'c'], refusals: ['a', 'b', 'c'], exemplars: [{ context: 'c', output: 'o' }],
        disciplines: '', signature: '', closure: '' };
      const ipc = window.__KVR_IPC__;
      const settle = (p) => p.then((answer) => ({ answer }), (rejected) => ({ rejected }));
      (async () => {
        const out = {};
        out.author = await settle(ipc.invoke('author_soul', { draft }));
        out.core = await settle(ipc.invoke('core_info', {}));
        out.seal = await settle(ipc.invoke('seal_soul', { draft }));
        out.verify = await settle(ipc.invoke('verify_soul', { soulId: big.slice(0, size / 2) }));
        out.card = await settle(ipc.invoke('save_verification_card', { soulId: big.slice(0, size / 2) }));
        out.unknown = await settle(ipc.invoke(big.slice(0, size / 2), {}));
        out.coreAgain = await settle(ipc.invoke('core_info', { big }));
        done({
          markdown: out.author.answer ? out.author.answer.markdown.length : out.author.rejected,
          core: out.core.answer && out.core.answer.name,
          seal: out.seal.answer ? out.seal.answer.ok : out.seal.rejected,
          verify: out.verify.answer ? out.verify.answer.verdict : out.verify.rejected,
          card: out.card.answer ? out.card.answer.ok : out.card.rejected,
          unknown: String(out.unknown.rejected).length,
          coreAgain: out.coreAgain.answer ? out.coreAgain.answer.name : out.coreAgain.rejected,
        });
      })();`, [unit, size]);
    assert.equal(result.core, 'kvr-core', JSON.stringify(result));
    assert.ok(result.markdown > 3 * size, JSON.stringify(result));
    assert.equal(result.seal, false);
    assert.equal(result.verify, 'MISSING');
    assert.equal(result.card, false);
    assert.ok(result.unknown > size / 2, JSON.stringify(result));
    assert.ok(alive(s.pid), `the program ended in round ${round}`);
  }
  // The fault showed up to three seconds after the reply.
  await sleep(3000);
  assert.ok(alive(s.pid), 'the program ended after the last round');
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
}));

test('a huge message posted straight to the handler is refused on its token, and the window answers on', (ctx) => withStudio(ctx, 'huge', async (s) => {
  const d = s.driver;
  await d.request('POST', d.sessionRoute('/timeouts'), { script: 60000 });
  const reply = await d.executeAsync(`
    const done = arguments[0];
    const handler = window.webkit.messageHandlers.kvr;
    const huge = 'x'.repeat(300 << 20);
    const started = performance.now();
    handler.postMessage({ token: 'guessed', cmd: 'core_info', args: huge }).then(
      (r) => done({ reply: r, ms: Math.round(performance.now() - started) }),
      (e) => done({ error: String(e) }));`);
  assert.deepEqual(JSON.parse(reply.reply), { rejected: NOT_FROM_PAGE }, JSON.stringify(reply).slice(0, 200));
  console.log(`     300 MiB without the token: refused after ${reply.ms} ms`);
  assert.ok(alive(s.pid));
  assert.deepEqual((await s.invoke('core_info', {})).answer, CORE_INFO);
}));

test('no accessor on Object.prototype and no replaced built-in sees the token', (ctx) => withStudio(ctx, 'accessors', async (s) => {
  const result = await s.driver.executeAsync(`
    const done = arguments[0];
    // The traps' own descriptors have no prototype, and the wrappers call through what
    // was taken before anything was replaced.
    const seen = [];
    const note = (...values) => { for (const v of values) seen.push(v); };
    const define = Object.defineProperty;
    const rawApply = Reflect.apply;
    for (const name of ['token', 'cmd', 'args', 'bytes', 'value', 'get', 'set', 'writable', 'enumerable', 'configurable']) {
      define(Object.prototype, name, {
        __proto__: null,
        configurable: true,
        get() { note(this); return undefined; },
        set(v) { note(this, v); define(this, name, { __proto__: null, value: v, writable: true, enumerable: true, configurable: true }); },
      });
    }
    const wrap = (owner, name) => {
      const original = owner[name];
      owner[name] = function (...args) { note(this, ...args); return rawApply(original, this, args); };
    };
    wrap(Object, 'defineProperty');
    wrap(Object, 'freeze');
    wrap(JSON, 'stringify');
    wrap(window, 'btoa');
    wrap(Function.prototype, 'apply');
    wrap(Function.prototype, 'bind');
    wrap(Reflect, 'apply');
    wrap(Promise.prototype, 'then');
    const ipc = window.__KVR_IPC__;
    const settle = (p) => p.then((answer) => ({ answer }), (rejected) => ({ rejected }));
    (async () => {
      const core = await settle(ipc.invoke('core_info', { any: 1 }));
      const bytes = await settle(ipc.invoke('seal_soul', new Uint8Array([1, 2, 3])));
      const leaked = seen.some((v) => (typeof v === 'string' && /^[0-9a-f]{32}$/.test(v))
        || (v && typeof v === 'object' && Object.getOwnPropertyNames(v).includes('token')));
      done({ core: core.answer && core.answer.name, bytes: bytes.rejected, leaked, seen: seen.length });
    })();`);
  assert.equal(result.core, 'kvr-core', JSON.stringify(result));
  assert.match(result.bytes, /used a bytes payload/);
  assert.equal(result.leaked, false, 'the token reached page code');
}));

// ---- typed work is not lost without asking -------------------------------------------------

const QUESTION = 'Discard unsealed draft?';

async function typeName(s, text) {
  const d = s.driver;
  const pressed = await waitFor('the card "Map a new soul"', () => d.execute(`
    const card = [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Map a new soul'));
    if (card) card.click();
    return Boolean(card);`));
  assert.ok(pressed);
  const name = await waitFor('the name field', () => d.find('css selector', 'input#f-name'));
  // Typed through the window, as a user types: the page counts it as an interaction.
  await d.request('POST', d.sessionRoute(`/element/${name}/value`), { text });
  return name;
}

const questionShown = async (display) => (await xWindowTitles(display)).includes(QUESTION);

test('a clean window closes at once; an edited draft survives a close request with Cancel; Discard closes', (ctx) => withStudio(ctx, 'close', async (s) => {
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  const name = await typeName(s, 'Nova');
  // Each way of closing asks; Return takes the default answer, Cancel.
  const requests = [
    ['the title bar', () => xSend(ctx.display, 'close', 'KVR Studio')],
    ['Ctrl+W', () => xSend(ctx.display, 'keys', 'KVR Studio', 'ctrl+w')],
    ['Ctrl+Q', () => xSend(ctx.display, 'keys', 'KVR Studio', 'ctrl+q')],
  ];
  for (const [way, request] of requests) {
    await request();
    await waitFor(`the question after ${way}`, () => questionShown(ctx.display));
    await screenCapture(ctx.display, 'window-discard-question');
    await xSend(ctx.display, 'keys', QUESTION, 'Return');
    await waitFor(`the question to close after ${way}`, async () => !(await questionShown(ctx.display)));
    assert.ok(alive(s.pid), `the window closed after Cancel (${way})`);
    const kept = await s.driver.request('GET', s.driver.sessionRoute(`/element/${name}/property/value`));
    assert.equal(kept, 'Nova', way);
  }
  // Discard: the window closes and the program ends.
  await xSend(ctx.display, 'close', 'KVR Studio');
  await waitFor('the question', () => questionShown(ctx.display));
  await xSend(ctx.display, 'keys', QUESTION, 'alt+d');
  await waitFor('the program to exit after Discard', () => !alive(s.pid), { timeoutMs: 10000 });
}));

test('the context menu\'s Reload asks first: Cancel keeps the draft, Discard reloads', (ctx) => withStudio(ctx, 'reload', async (s) => {
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  const name = await typeName(s, 'Nova');
  // A right click on the page's top bar; Reload is the menu's last entry.
  // The menu has no title to wait for: a try that finds no question closes the menu and
  // tries again, with more time for the menu to open.
  const reload = async () => {
    for (let attempt = 1; attempt <= 4; attempt += 1) {
      await xSend(ctx.display, 'click', 'KVR Studio', '300', '45', '3');
      await sleep(250 * attempt);
      await xSend(ctx.display, 'keys', '', 'Up', 'Return');
      try {
        await waitFor('the question after Reload', () => questionShown(ctx.display), { timeoutMs: 3000 });
        return;
      } catch {
        await xSend(ctx.display, 'keys', '', 'Escape');
      }
    }
    throw new Error('Reload in the context menu asked no question');
  };
  await reload();
  await xSend(ctx.display, 'keys', QUESTION, 'Return');
  await waitFor('the question to close', async () => !(await questionShown(ctx.display)));
  assert.equal(await s.driver.request('GET', s.driver.sessionRoute(`/element/${name}/property/value`)), 'Nova');
  await reload();
  await xSend(ctx.display, 'keys', QUESTION, 'alt+d');
  await waitFor('the reloaded welcome screen', async () => (await s.bodyText()).includes('Map who you are'));
  assert.equal(await questionShown(ctx.display), false);
  assert.ok(alive(s.pid));
}));

test('a window with nothing to lose closes without a question', (ctx) => withStudio(ctx, 'clean-close', async (s) => {
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  // The sample is not typed work: loading it leaves nothing to lose.
  await waitFor('the sample button', () => s.driver.execute(`
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Walk through with sample draft');
    if (b) b.click();
    return Boolean(b);`));
  await waitFor('the mapping screen', async () => (await s.bodyText()).includes('Continue'));
  await xSend(ctx.display, 'close', 'KVR Studio');
  await waitFor('the program to exit', () => !alive(s.pid), { timeoutMs: 10000 });
  assert.equal(await questionShown(ctx.display), false);
}));

test('a new draft over unsealed edits asks first; Cancel keeps them, Discard starts afresh', (ctx) => withStudio(ctx, 'new-draft', async (s) => {
  const d = s.driver;
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  await typeName(s, 'Nova');
  const press = (label) => d.execute(`
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim().startsWith(arguments[0]) && !x.disabled);
    if (b) setTimeout(() => b.click(), 300);  // after this command has answered
    return Boolean(b);`, [label]);
  await waitFor('Back', () => press('Back'));
  await waitFor('the welcome screen', async () => (await s.bodyText()).includes('Map who you are'));
  for (const label of ['Map a new soul', 'Walk through with sample draft']) {
    await waitFor(label, () => press(label));
    await waitFor(`the question for ${label}`, () => questionShown(ctx.display));
    await xSend(ctx.display, 'keys', QUESTION, 'Return');
    await waitFor('the question to close', async () => !(await questionShown(ctx.display)));
    assert.ok((await s.bodyText()).includes('Map who you are'), `${label} went on after Cancel`);
  }
  await waitFor('Map a new soul', () => press('Map a new soul'));
  await waitFor('the question', () => questionShown(ctx.display));
  await xSend(ctx.display, 'keys', QUESTION, 'alt+d');
  const value = await waitFor('a fresh name field', () => d.execute(`
    const field = document.getElementById('f-name');
    return field ? [field.value] : null;`));
  assert.deepEqual(value, ['']);
}));

// ---- the page's process ending ------------------------------------------------------------

const STOPPED = 'The page stopped';
const stoppedShown = async (display) => (await xWindowTitles(display)).includes(STOPPED);

test('a killed page process is told in a native message; Load Page Again brings the page back', (ctx) => withStudio(ctx, 'page-killed', async (s) => {
  await waitFor('the handshake', async () => (await s.bodyText()).includes('kvr-core 0.1.0'));
  await typeName(s, 'Nova');
  // The driver's session ends with the page's process, so from here on the window is
  // read from the X server and the processes from /proc.
  const pageProcess = () => waitFor('the page process', () => descendants(s.pid, 'WebKitWebProcess')[0],
    { timeoutMs: 20000 });
  const kill = async () => {
    const web = await pageProcess();
    process.kill(web, 'SIGKILL');
    await waitFor('the notice that the page stopped', () => stoppedShown(ctx.display));
    assert.ok(alive(s.pid), 'the program ended with its page');
    return web;
  };
  // Where the welcome screen shows its picture, in many thousand colours; the mapping
  // screen that the typed work is on has some hundreds there.
  const picture = { x: 590, y: 160, width: 420, height: 230 };
  const welcomeShown = async () => (await screenColours(ctx.display, picture)) > 5000;
  await waitFor('the mapping screen', async () => !(await welcomeShown()));
  const first = await kill();
  await screenCapture(ctx.display, 'window-page-stopped');
  // Return takes the default answer: the page is loaded again, in a new process, without
  // the typed work.
  await xSend(ctx.display, 'keys', STOPPED, 'Return');
  await waitFor('the notice to close', async () => !(await stoppedShown(ctx.display)));
  const second = await pageProcess();
  assert.notEqual(second, first);
  await waitFor('the welcome screen again', welcomeShown, { timeoutMs: 20000 });
  await screenCapture(ctx.display, 'window-page-loaded-again');

  // Close leaves the stopped page; the window then closes without a question, since a
  // page that cannot answer holds nothing to lose.
  await kill();
  await xSend(ctx.display, 'keys', STOPPED, 'alt+c');
  await waitFor('the notice to close', async () => !(await stoppedShown(ctx.display)));
  assert.ok(alive(s.pid), 'Close ended the program');
  await xSend(ctx.display, 'close', 'KVR Studio');
  await waitFor('the program to exit', () => !alive(s.pid), { timeoutMs: 10000 });
  assert.equal(await questionShown(ctx.display), false);
}));

// ---- the first size ----------------------------------------------------------------------

test('the first size fits the screen: 800 by 600, and a scale of 2 on 2560 by 1600', async () => {
  for (const [screen, env, label] of [['800x600x24', {}, 'small'], ['2560x1600x24', { GDK_SCALE: '2' }, 'scaled']]) {
    const xvfb = await startXvfb(screen);
    try {
      const [width, height] = screen.split('x').map(Number);
      const s = await Studio.start(xvfb.display, `size-${label}`, { env });
      try {
        const size = await xWindowSize(xvfb.display, 'KVR Studio');
        assert.ok(size.width <= width && size.height <= height, `${label}: ${JSON.stringify(size)} on ${screen}`);
        if (label === 'small') {
          // The welcome's first choice is in view without scrolling.
          const card = await waitFor('the first choice', () => s.driver.execute(`
            const card = [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Map a new soul'));
            if (!card) return null;
            const r = card.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, height: innerHeight, scrolled: scrollY };`));
          assert.ok(card.bottom <= card.height && card.top >= 0 && card.scrolled === 0, JSON.stringify(card));
          await s.screenshot('window-800x600');
        }
      } finally {
        await s.stop();
      }
    } finally {
      await endProcess(xvfb.child.pid);
    }
  }
});

// ---- runner ------------------------------------------------------------------------------

async function main() {
  const filter = process.argv[2];
  const selected = tests.filter((t) => !filter || t.name.includes(filter));
  if (!fs.existsSync(program)) {
    console.log(`window: the program is not built (${program})`);
    process.exit(1);
  }
  const xvfb = await startXvfb();
  const ctx = { display: xvfb.display };
  let passed = 0;
  let failed = 0;
  for (const t of selected) {
    const started = Date.now();
    try {
      await Promise.race([
        t.run(ctx),
        new Promise((_, reject) => setTimeout(
          () => reject(new Error(`test timed out after ${t.timeoutMs / 1000} s`)), t.timeoutMs).unref()),
      ]);
      passed += 1;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed += 1;
      console.log(`FAIL ${t.name}: ${e.stack || e.message}`);
    }
  }
  await endAll();
  console.log(`window: ${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

process.on('exit', endAllNow);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { endAllNow(); process.exit(1); });
}
main().catch((e) => {
  console.log(`window: runner failed: ${e.stack || e.message}`);
  endAllNow();
  process.exit(1);
});
