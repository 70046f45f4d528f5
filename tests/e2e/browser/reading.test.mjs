// How the page reads for every name and every reader: no sideways scrolling for long
// unbroken text, right-to-left names in their own direction, the layout's columns, what
// shows without scrolling, focus after each screen change, and contrast (axe-core, plus
// the non-text contrast of field edges and the focus ring, which axe does not check).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { harnessAvailable, harnessPath } from "./harness.mjs";
import {
  axeViolations,
  button,
  contrast,
  focused,
  heading,
  openPage,
  screenshot,
  servedPageAndBrowser,
  sidewaysOverflow,
  tempDir,
  until,
  withNativePage as withNativePageIn,
} from "./support.mjs";

const WIDTHS = [480, 1100];
const WINDOW = { width: 1100, height: 780 };

const env = servedPageAndBrowser();

// Checks the screen at each width: no sideways scroll, then back to the window's size.
async function fitsAtEveryWidth(page, where) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: WINDOW.height });
    assert.equal(await sidewaysOverflow(page), 0, `${where} scrolls sideways at ${width}px`);
  }
  await page.setViewportSize(WINDOW);
}

async function noAxeViolations(page, where) {
  assert.deepEqual(await axeViolations(page), [], `axe-core on ${where}`);
}

// The new screen's heading has focus, not the body.
async function focusOn(page, title) {
  await heading(page, title).waitFor();
  await until(async () => (await focused(page)) === `h1: ${title}`, `focus on the heading "${title}"`, 5000);
}

describe("the page's layout and contrast", () => {
  test("the welcome choices show without scrolling at the window's sizes", { timeout: 60000 }, async () => {
    const { context, page, problems } = await openPage(env.browser, env.server.url);
    try {
      await page.goto(env.server.url);
      await page.getByText("draft walkthrough · sealing disabled").waitFor();
      for (const size of [WINDOW, { width: 1024, height: 700 }]) {
        await page.setViewportSize(size);
        const bottoms = await page
          .locator(".choice-card, .sample-button")
          .evaluateAll((els) => els.map((el) => el.getBoundingClientRect().bottom));
        assert.equal(bottoms.length, 4);
        for (const bottom of bottoms) {
          assert.ok(bottom <= size.height, `an action ends at y ${bottom} in a ${size.width}x${size.height} window`);
        }
      }
      await fitsAtEveryWidth(page, "the welcome screen");
      await noAxeViolations(page, "the welcome screen");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("field edges and the focus ring stand out 3:1", { timeout: 60000 }, async () => {
    const { context, page, problems } = await openPage(env.browser, env.server.url);
    try {
      await page.goto(env.server.url);
      await button(page, "Walk through with sample draft").click();
      const name = page.getByLabel("Name", { exact: true });
      const colours = await name.evaluate((el) => {
        const style = getComputedStyle(el);
        return { edge: style.borderTopColor, inside: style.backgroundColor, page: getComputedStyle(document.body).backgroundColor };
      });
      assert.ok(contrast(colours.edge, colours.inside) >= 3, `field edge on the field: ${JSON.stringify(colours)}`);
      assert.ok(contrast(colours.edge, colours.page) >= 3, `field edge on the page: ${JSON.stringify(colours)}`);
      // Reached by keyboard, so the ring shows.
      await name.focus();
      await page.keyboard.press("Shift+Tab");
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { colour: style.outlineColor, width: style.outlineWidth, page: getComputedStyle(document.body).backgroundColor };
      });
      assert.equal(ring.width, "3px");
      assert.ok(contrast(ring.colour, ring.page) >= 3, `focus ring: ${JSON.stringify(ring)}`);
      await noAxeViolations(page, "the mapping screen");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

const skip = harnessAvailable() ? false : `the native harness is not built yet (${harnessPath()})`;
if (skip) console.log(`# SKIP native reading tests: ${skip}`);

describe("the page with the native commands, for every name", { skip }, () => {
  const withNativePage = (run) => withNativePageIn(env, run);

  async function reviewSample(page, edit) {
    await button(page, "Walk through with sample draft").click();
    await focusOn(page, "Who is this?");
    await edit();
    const titles = ["How should this presence relate to you?", "What must never change?", "What must it never do?", "Show it how to sound.", "What practices shape it?"];
    for (const title of titles) {
      await button(page, "Continue").click();
      await focusOn(page, title);
    }
    await button(page, "Review the map").click();
    await focusOn(page, "Read what will be sealed");
  }

  test("long unbroken names and paths wrap, on every screen of the road", { timeout: 180000 }, async () => {
    await withNativePage(async (page, native) => {
      const long = (word) => word.repeat(16);
      await reviewSample(page, async () => {
        // 45 characters: a plugin name made from it stays within 64.
        await page.getByLabel("Name", { exact: true }).fill("Riverbank".repeat(5));
        await page.getByLabel("Role (optional framing)").fill(long("collaborator"));
        await page.getByLabel("Naming lineage").fill(`/home/${long("folder")}/${long("lineage")}`);
        await fitsAtEveryWidth(page, "the mapping screen");
      });
      assert.equal(native.answers("author_soul")[0].answer.ok, true, native.answers("author_soul")[0].answer.message);
      await fitsAtEveryWidth(page, "the review screen");
      await noAxeViolations(page, "the review screen");
      await screenshot(page, "reading-01-review-long-name");

      await page.getByRole("region", { name: "Exact soul markdown to be sealed" }).evaluate((el) => {
        el.scrollTop = el.scrollHeight;
      });
      await until(() => page.getByLabel("I have reviewed the exact soul text above.").isChecked(), "the first box");
      await page.getByLabel("I understand that bedrock edits change the sealed record.").check();
      await button(page, "Seal the bedrock").click();
      await focusOn(page, "Bedrock is KVR-sealed on this device");
      await page.locator(".proof-drawer summary").click();
      await fitsAtEveryWidth(page, "the seal screen");
      await noAxeViolations(page, "the seal screen");

      await button(page, "Verify it").click();
      await focusOn(page, "One check. Plain result.");
      await button(page, "Verify this sealed soul").click();
      await page.locator('[data-verdict="VERIFIED"]').waitFor();
      await fitsAtEveryWidth(page, "the verify screen");
      await noAxeViolations(page, "the verify screen");

      await button(page, "Export for my tools").click();
      await focusOn(page, "One bundle for your tools");
      // The host notes: two columns from 720px, one below.
      for (const [width, columns] of [[1100, 2], [719, 1], [480, 1]]) {
        await page.setViewportSize({ width, height: WINDOW.height });
        const lefts = await page.locator(".host-note").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().left));
        assert.equal(new Set(lefts).size, columns, `host note columns at ${width}px: ${lefts}`);
      }
      await page.setViewportSize(WINDOW);

      const exportDir = path.join(tempDir("kvr-reading-"), long("destination"));
      mkdirSync(exportDir);
      native.dialogs.push({ path: exportDir });
      await button(page, "Choose folder and export").click();
      await until(() => native.answers("export_plugin").length === 1, "the export answer", 60000);
      assert.equal(native.answers("export_plugin")[0].answer.ok, true, native.answers("export_plugin")[0].answer.message);
      const result = page.locator('[data-verdict="VERIFIED"]');
      await result.waitFor();
      // Below the fold at first: brought into view, and kept clear of the top bar.
      await until(
        () =>
          result.evaluate((el) => {
            const box = el.getBoundingClientRect();
            const bar = document.querySelector(".topbar").getBoundingClientRect().bottom;
            return box.top >= bar && box.bottom <= innerHeight;
          }),
        "the export result in view",
        5000,
      );
      await screenshot(page, "reading-02-exported-long-path");
      await fitsAtEveryWidth(page, "the export screen");
      await noAxeViolations(page, "the export screen");

      await button(page, "Done · back to welcome").click();
      await focusOn(page, "Map who you are. Keep it on your device.");
      native.dialogs.push({ path: native.answers("seal_soul")[0].answer.packageDir });
      await page.getByRole("button", { name: /^Verify a soul/ }).click();
      await focusOn(page, "One check. Plain result.");
      await page.locator('[data-verdict="VERIFIED"]').waitFor();
      await fitsAtEveryWidth(page, "the verify-only screen");
    });
  });

  test("right-to-left names keep their own direction", { timeout: 90000 }, async () => {
    await withNativePage(async (page) => {
      const name = "\u05e0\u05d4\u05e8!"; // "river" in Hebrew, then punctuation
      await reviewSample(page, async () => {
        const field = page.getByLabel("Name", { exact: true });
        await field.fill(name);
        assert.equal(await field.evaluate((el) => el.matches(":dir(rtl)")), true, "the Name field");
        assert.equal(
          await page.getByLabel("Pronouns").evaluate((el) => el.matches(":dir(ltr)")),
          true,
          "a left-to-right field stays so",
        );
      });
      const shown = page.locator(".lane.bedrock bdi").first();
      assert.equal(await shown.textContent(), name);
      const layout = await shown.evaluate((el) => {
        const text = el.firstChild;
        const at = (i) => {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          return range.getBoundingClientRect().left;
        };
        return { rtl: el.matches(":dir(rtl)"), first: at(0), mark: at(3) };
      });
      assert.equal(layout.rtl, true);
      assert.ok(layout.mark < layout.first, `the "!" stands left of the name: ${JSON.stringify(layout)}`);
      // The soul.md text sets each line in its own direction.
      assert.equal(
        await page.getByRole("region", { name: "Exact soul markdown to be sealed" }).evaluate((el) => getComputedStyle(el).unicodeBidi),
        "plaintext",
      );
      await screenshot(page, "reading-03-review-rtl");
    });
  });
});
