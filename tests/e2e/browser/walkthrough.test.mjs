// The page without the shell's IPC object: a walkthrough that never calls a command.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  axeViolations,
  button,
  chipText,
  heading,
  openPage,
  screenshot,
  servedPageAndBrowser,
  text,
  toastIs,
} from "./support.mjs";

const env = servedPageAndBrowser();

test("walkthrough mode without the IPC object", { timeout: 60000 }, async () => {
  const { context, page, problems } = await openPage(env.browser, env.server.url);
  try {
    await page.goto(env.server.url);
    await page.getByText("draft walkthrough · sealing disabled").waitFor();
    assert.equal(await page.title(), "KVR Studio");
    assert.equal(await page.locator('meta[name="kvr-demo"]').getAttribute("content"), "KVR_STUDIO_DEMO_RIVER_V1");
    assert.equal(await chipText(page), "●ready");
    const hero = page.getByRole("img");
    await page.waitForFunction(() => document.querySelector("img.hero")?.complete);
    assert.deepEqual(await hero.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [1800, 1004]);
    await screenshot(page, "walkthrough-01-welcome");

    await button(page, "Walk through with sample draft").click();
    await toastIs(page, "Loaded the River sample draft. Edit freely; nothing is sealed yet.");
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "River");
    assert.equal(await chipText(page), "●draft");
    await screenshot(page, "walkthrough-02-map-identity");
    for (const step of ["relationship", "axioms", "refusals", "exemplars", "disciplines"]) {
      await button(page, "Continue").click();
      await screenshot(page, `walkthrough-03-map-${step}`);
    }
    assert.equal(await text(page, ".eyebrow"), "Guided mapping · step 6 of 6");
    await button(page, "Review the map").click();
    await heading(page, "Read what will be sealed").waitFor();
    await toastIs(page, "Draft preview only. Open the installed desktop app to author and seal through kvr-core.");
    const review = page.getByRole("region", { name: "Exact soul markdown to be sealed" });
    assert.match(await review.innerText(), /^# River\.SOUL\.md\n/);
    assert.match(await review.innerText(), /\nsoul_id: pending\n/);
    assert.equal(await page.locator('[data-verdict="INCOMPLETE"]').count(), 0);
    await page.getByLabel("I have reviewed the exact soul text above.").check();
    await page.getByLabel("I understand that bedrock edits change the sealed record.").check();
    assert.equal(await button(page, "Desktop app required to seal").isDisabled(), true);
    await screenshot(page, "walkthrough-04-review");
    assert.deepEqual(await axeViolations(page), [], "axe-core on the walkthrough's review");

    await button(page, "Back to mapping").click();
    assert.equal(await text(page, ".eyebrow"), "Guided mapping · step 6 of 6");
    await button(page, "Back").click();
    await page.getByRole("button", { name: /^Verify a soul/ }).click();
    const verdict = page.locator('[data-verdict="MISSING"]');
    await verdict.waitFor();
    assert.equal(
      await verdict.locator("p").innerText(),
      "Verification requires the installed desktop app and kvr-core.",
    );
    // The one finding is the message itself: it is not listed a second time.
    assert.equal(await verdict.locator("li").count(), 0);
    assert.equal(await button(page, "Choose a sealed soul folder").isDisabled(), true);
    await page.locator(".proof-drawer summary").click();
    await screenshot(page, "walkthrough-05-verify-only");
    assert.deepEqual(await axeViolations(page), [], "axe-core on the walkthrough's verify-only screen");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
