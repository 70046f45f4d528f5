// The export screen against the real commands: a soul whose name gives no plugin name,
// refusals that take the place of an earlier success, the folder a host adds, where the
// focus goes after a command, the toast's edge over the dark soul preview, and a request
// the window refuses for its size.
import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, readdirSync, realpathSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { harnessAvailable } from "./harness.mjs";
import {
  OUT_DIR,
  axeViolations,
  button,
  contrast,
  focused,
  heading,
  idle,
  screenshot,
  sealSample,
  servedPageAndBrowser,
  tempDir,
  toastIs,
  until,
  withNativePage as withNativePageIn,
} from "./support.mjs";

const NO_LETTER = "REFUSED: plugin name must contain at least one ASCII letter or digit";
const TOO_LONG = "REFUSED: plugin name must be 64 characters or fewer after normalization";
// The refusal names what stands in the way: here the first export's own files.
const NOT_EMPTY =
  "REFUSED: export destination must be an empty folder; no files were written — in the way: .agents, .claude-plugin, .cursor-plugin, plugins/river";
const OVERSIZED = "IPC request refused: the request is larger than 528384 bytes";
const AUTHORING_UNAVAILABLE = "kvr-core authoring was unavailable; nothing was sealed.";

describe("exporting through the page", { skip: !harnessAvailable() && "no native harness (see native.test.mjs)" }, () => {
  const env = servedPageAndBrowser();
  const withNativePage = (run) => withNativePageIn(env, run);

  // From a fresh seal to the export screen, verified on the way.
  async function toExport(page) {
    await button(page, "Verify it").click();
    await button(page, "Verify this sealed soul").click();
    await button(page, "Export for my tools").click();
    await heading(page, "One bundle for your tools").waitFor();
  }

  // Exports into `folder` (the answer the folder picker would give) and waits for the
  // shown result; answers the harness's response.
  async function exportInto(page, native, folder, shown) {
    const before = native.answers("export_plugin").length;
    native.dialogs.push({ path: folder });
    await button(page, "Choose folder and export").click();
    await until(() => native.answers("export_plugin").length === before + 1, "the export answer");
    await idle(page);
    await heading(page, shown).waitFor();
    return native.answers("export_plugin").at(-1);
  }

  const focusIs = (page, expected, what) =>
    until(async () => (await focused(page)) === expected, `focus on ${what} (${expected})`, 5000);

  const refusalBox = (page) => page.locator('[data-verdict="REFUSED"]');
  const successBox = (page) => page.locator('[data-verdict="VERIFIED"]');
  const pluginNameField = (page) => page.getByLabel("Plugin name", { exact: true });

  test("a soul named in Japanese exports under a plugin name the person gives", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      const sealed = await sealSample(page, native, { name: "光の川" });
      await toExport(page);
      assert.equal(await pluginNameField(page).count(), 0, "a name field before any refusal");

      // The soul's name goes as typed; the core refuses it before any folder is asked for.
      const folder = tempDir("kvr-export-ja-");
      const refused = await exportInto(page, native, folder, "Export refused");
      assert.deepEqual(native.log.findLast((e) => e.cmd === "export_plugin").args, {
        soulId: sealed.soulId,
        pluginName: "光の川",
      });
      assert.equal(refused.answer.refused, true);
      assert.equal(refused.answer.message, NO_LETTER);
      assert.deepEqual(refused.dialogs, [], "a folder picker for a name that cannot work");
      assert.equal(await refusalBox(page).locator("p").textContent(), NO_LETTER);
      await toastIs(page, NO_LETTER);
      await focusIs(page, "h2: Export refused", "the refusal's heading");
      const field = pluginNameField(page);
      assert.equal(await field.inputValue(), "");
      assert.match(await page.locator("#export-plugin-name-rule").textContent(), /at most 64 characters/);
      assert.deepEqual(await axeViolations(page), [], "axe-core on the refused export");
      await screenshot(page, "export-01-plugin-name-refused");

      // What the person gives is still the core's to judge, in its own words.
      for (const [name, message] of [
        ["日本", NO_LETTER],
        ["river".repeat(32), TOO_LONG],
      ]) {
        await field.fill(name);
        const again = await exportInto(page, native, folder, "Export refused");
        assert.equal(native.log.findLast((e) => e.cmd === "export_plugin").args.pluginName, name);
        assert.equal(again.answer.message, message);
        assert.deepEqual(again.dialogs, []);
        assert.equal(await refusalBox(page).locator("p").textContent(), message);
      }
      assert.deepEqual(readdirSync(folder), []);

      await field.fill("Hikari no Kawa");
      const done = await exportInto(page, native, folder, "Exported and verified");
      assert.equal(done.answer.ok, true, JSON.stringify(done));
      assert.equal(done.dialogs.length, 1);
      const root = realpathSync(folder);
      assert.equal(done.answer.pluginDir, path.join(root, "plugins", "hikari-no-kawa"));
      assert.equal(await refusalBox(page).count(), 0);
      assert.deepEqual(await successBox(page).locator("dt").allTextContents(), [
        "export folder — add this in a host",
        "plugin folder",
        "bundle hash",
      ]);
      assert.deepEqual(await successBox(page).locator("dd").allTextContents(), [
        root,
        done.answer.pluginDir,
        done.answer.bundleHash,
      ]);
      await focusIs(page, "h2: Exported and verified", "the result's heading");
      await screenshot(page, "export-02-plugin-name-given");

      // The same plugin name asked for directly gives the same bundle.
      const direct = await native.harness.request(
        "export_plugin",
        { soulId: sealed.soulId, pluginName: "Hikari no Kawa" },
        { path: tempDir("kvr-export-direct-") },
      );
      assert.equal(direct.answer.ok, true, JSON.stringify(direct));
      assert.equal(direct.answer.bundleHash, done.answer.bundleHash);
    });
  });

  test("a refusal takes the place of the earlier success and stays", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      const sealed = await sealSample(page, native);
      await toExport(page);
      const first = tempDir("kvr-export-first-");
      const done = await exportInto(page, native, first, "Exported and verified");
      assert.equal(done.answer.ok, true, JSON.stringify(done));
      assert.equal(native.log.findLast((e) => e.cmd === "export_plugin").args.pluginName, "River");

      // The same folder again: no longer empty.
      const notEmpty = await exportInto(page, native, first, "Export refused");
      assert.equal(notEmpty.answer.message, NOT_EMPTY);
      assert.equal(await successBox(page).count(), 0, "the old success box is still shown");
      assert.equal(await refusalBox(page).locator("p").textContent(), NOT_EMPTY);
      assert.equal(await pluginNameField(page).count(), 0, "a name field for a refusal of the folder");

      // A tampered package into an empty folder.
      appendFileSync(path.join(sealed.packageDir, "soul.md"), "\nAn edit after sealing.\n");
      const second = tempDir("kvr-export-second-");
      const tampered = await exportInto(page, native, second, "Export refused");
      assert.equal(tampered.answer.refused, true);
      assert.match(tampered.answer.message, /^REFUSED: cannot package soul_[0-9a-f]{12} — soul verification FAILED/);
      assert.equal(await refusalBox(page).locator("p").textContent(), tampered.answer.message);
      assert.equal(await successBox(page).count(), 0);

      // The toast goes; the refusal stays until the next action.
      await page.locator(".toast").waitFor({ state: "detached", timeout: 10000 });
      assert.equal(await refusalBox(page).locator("p").textContent(), tampered.answer.message);
      assert.equal(await successBox(page).count(), 0);
      assert.equal(readdirSync(second).length, 0);
      await screenshot(page, "export-03-refused-after-success");
    });
  });

  test("after a command the focus is on its result or on the control that started it", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      await sealSample(page, native);
      native.dialogs.push(null);
      await button(page, "Save verification card").click();
      await until(() => native.answers("save_verification_card").length === 1, "the cancelled card");
      await idle(page);
      await focusIs(page, "button: Save verification card", "the card button");
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "button: Verify it");

      await button(page, "Verify it").click();
      await button(page, "Verify this sealed soul").click();
      await focusIs(page, "h2: VERIFIED", "the verdict");
      await button(page, "Export for my tools").click();

      native.dialogs.push(null);
      await button(page, "Choose folder and export").click();
      await until(() => native.answers("export_plugin").length === 1, "the cancelled export");
      await idle(page);
      await focusIs(page, "button: Choose folder and export", "the export button");
      // Enter starts it again from there.
      native.dialogs.push({ path: tempDir("kvr-export-keys-") });
      await page.keyboard.press("Enter");
      await heading(page, "Exported and verified").waitFor();
      await focusIs(page, "h2: Exported and verified", "the result's heading");
    });
  });

  test("the toast's edge stands out 3:1 over the dark soul preview and over the paper", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      await sealSample(page, native);
      await button(page, "Copy receipt").click();
      await toastIs(page, "Receipt copied.");
      // The preview's lower part behind the toast.
      await page.evaluate(() => {
        const preview = document.querySelector(".sealed-preview pre").getBoundingClientRect();
        window.scrollBy(0, preview.bottom - window.innerHeight + 4);
      });
      const dark = await toastEdge(page);
      assert.equal(dark.behindPreview, true, "the soul preview is not behind the toast");
      assert.ok(contrast(dark.behind, "rgb(28, 25, 23)") < 1.5, `behind the toast: ${dark.behind}`);
      assert.ok(dark.best >= 3, `the toast's edge over the preview: ${dark.best.toFixed(2)}:1`);
      mkdirSync(OUT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(OUT_DIR, "export-04-toast-over-preview.png") });

      await toExport(page);
      await exportInto(page, native, tempDir("kvr-export-toast-"), "Exported and verified");
      await toastIs(page, "Universal bundle written and verified by kvr-core.");
      const light = await toastEdge(page);
      assert.ok(contrast(light.behind, "rgb(250, 247, 242)") < 1.5, `behind the toast: ${light.behind}`);
      assert.ok(light.best >= 3, `the toast's edge over the paper: ${light.best.toFixed(2)}:1`);
    });
  });

  test("a draft too large for the window lists the window's own refusal", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      await button(page, "Walk through with sample draft").click();
      await page.getByRole("navigation", { name: "Mapping progress" }).getByRole("button", { name: "What practices shape it?" }).click();
      // Set at once: typing half a MiB into the field would take minutes.
      await page.locator("#f-disciplines").evaluate((field, size) => {
        const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
        setValue.call(field, "x".repeat(size));
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }, 528384 + 1);
      await button(page, "Review the map").click();
      await heading(page, "Read what will be sealed").waitFor({ timeout: 30000 });
      const [refused] = native.log.filter((e) => e.cmd === "author_soul").map((e) => e.response);
      assert.equal(refused.rejected, OVERSIZED);
      assert.deepEqual(await page.locator('[data-verdict="INCOMPLETE"] li').allTextContents(), [
        OVERSIZED,
        AUTHORING_UNAVAILABLE,
      ]);
      assert.equal(await button(page, "Seal the bedrock").isDisabled(), true);
    });
  });
});

// The colours across the toast's left edge at its middle height, as drawn on the screen
// (a screenshot, decoded by Chromium itself): the backdrop a little outside, and the
// largest contrast any pixel of the edge has with it.
async function toastEdge(page) {
  // Nothing moves while the pixels are read (a screen rises into place as it opens).
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  const box = await page.locator(".toast").boundingBox();
  const y = Math.round(box.y + box.height / 2);
  const x0 = Math.floor(box.x) - 12;
  const x1 = Math.ceil(box.x) + 6;
  // What lies behind is the commonest colour of a strip left of the toast: one pixel there
  // may fall on a glyph of the preview's text.
  const strip = 32;
  const behindPreview = await page.evaluate(
    ([x, y]) => Boolean(document.elementFromPoint(x, y)?.closest(".sealed-preview pre")),
    [x0, y],
  );
  const png = await page.screenshot();
  const decoder = await page.context().newPage();
  let row;
  try {
    row = await decoder.evaluate(
      async ([b64, y, x0, x1, strip]) => {
        const image = new Image();
        image.src = `data:image/png;base64,${b64}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        const data = context.getImageData(x0 - strip, y, x1 - x0 + strip + 1, 1).data;
        const out = [];
        for (let i = 0; i < data.length; i += 4) out.push(`rgb(${data[i]}, ${data[i + 1]}, ${data[i + 2]})`);
        return out;
      },
      [png.toString("base64"), y, x0, x1, strip],
    );
  } finally {
    await decoder.close();
  }
  const counts = new Map();
  for (const pixel of row.slice(0, strip + 1)) counts.set(pixel, (counts.get(pixel) ?? 0) + 1);
  const behind = [...counts].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
  const edge = row.slice(strip);
  return { behindPreview, behind, best: Math.max(...edge.map((pixel) => contrast(pixel, behind))) };
}
