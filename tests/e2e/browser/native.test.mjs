// The page against the real native commands: the shell's IPC object is provided by the
// test and every call goes to the native test harness with a fresh data folder.
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { harnessAvailable, harnessPath } from "./harness.mjs";
import {
  authorSample,
  axeViolations,
  button,
  chipText,
  heading,
  idle,
  reviewRegion,
  reviewedBox,
  screenshot,
  scrollReviewToEnd,
  sealSample,
  servedPageAndBrowser,
  tempDir,
  text,
  toastIs,
  until,
  withNativePage as withNativePageIn,
} from "./support.mjs";

// The harness is part of every build: without it these tests fail, they do not skip.
test("the native harness is built", () => {
  assert.ok(harnessAvailable(), `no native harness at ${harnessPath()}: build the tree first (scripts/build.sh)`);
});

describe("the page with the native commands", { skip: !harnessAvailable() && "no native harness (failed above)" }, () => {
  const env = servedPageAndBrowser();
  const withNativePage = (run) => withNativePageIn(env, run);

  test("the whole road: sample, review, seal, receipt, card, verify, export", { timeout: 120000 }, async () => {
    await withNativePage(async (page, native) => {
      await page.locator(".proof-drawer summary").click();
      assert.equal(
        await text(page, ".proof-mode"),
        "Core: kvr-core · desktop. Installer trust is checked outside the app by the operating system and release artifacts.",
      );
      await authorSample(page);
      const [authored] = native.answers("author_soul");
      assert.equal(authored.answer.ok, true, JSON.stringify(authored));
      const region = reviewRegion(page);
      assert.equal(await region.textContent(), authored.answer.markdown);
      assert.match(authored.answer.markdown, /\nsoul_id: soul_[0-9a-f]{12} {2}# assigned at kvr init-soul\n/);
      assert.equal(await page.locator('[data-verdict="INCOMPLETE"]').count(), 0);
      await screenshot(page, "native-01-review");

      const seal = button(page, "Seal the bedrock");
      assert.equal(await seal.isDisabled(), true);
      await scrollReviewToEnd(page);
      await reviewedBox(page).uncheck();
      await scrollReviewToEnd(page);
      assert.equal(await seal.isDisabled(), true);
      await page.getByLabel("I understand that bedrock edits change the sealed record.").check();
      await seal.click();
      await heading(page, "Bedrock is KVR-sealed on this device").waitFor();
      await toastIs(page, "Bedrock KVR-sealed and read back through kvr-core.");
      assert.equal(await chipText(page), "●sealed");
      const sealed = native.answers("seal_soul")[0].answer;
      const receiptBox = page.getByRole("region", { name: "Seal receipt" });
      assert.deepEqual(await receiptBox.locator("dd").allTextContents(), [
        sealed.soulId,
        sealed.bedrockHash,
        sealed.genesisSha,
        sealed.receiptHash,
      ]);
      assert.equal(await text(page, ".sealed-preview pre"), sealed.sealedMarkdown);
      await screenshot(page, "native-02-seal");

      await button(page, "Copy receipt").click();
      await toastIs(page, "Receipt copied.");
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(
        copied,
        `{\n  "soulId": "${sealed.soulId}",\n  "bedrockHash": "${sealed.bedrockHash}",\n  "genesisSha": "${sealed.genesisSha}",\n  "receiptHash": "${sealed.receiptHash}",\n  "sealKind": "KVR-sealed"\n}`,
      );

      const outDir = tempDir("kvr-card-");
      const cardPath = path.join(outDir, "river-card.json");
      native.dialogs.push({ path: cardPath });
      await button(page, "Save verification card").click();
      await until(() => native.answers("save_verification_card").length === 1, "the card answer");
      const card = native.answers("save_verification_card")[0];
      assert.equal(card.answer.ok, true, JSON.stringify(card));
      assert.equal(card.dialogs?.[0]?.kind, "save");
      await toastIs(page, card.answer.message);
      assert.equal(existsSync(cardPath), true);
      JSON.parse(readFileSync(cardPath, "utf8"));

      await button(page, "Verify it").click();
      await heading(page, "One check. Plain result.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Export for my tools" }).count(), 0);
      await screenshot(page, "native-03-verify");
      await button(page, "Verify this sealed soul").click();
      const verdict = page.locator('[data-verdict="VERIFIED"]');
      await verdict.waitFor();
      assert.equal(await verdict.locator("h2").textContent(), "VERIFIED");
      assert.equal(await verdict.locator("li").count(), 0);
      assert.equal(await chipText(page), "●verified");
      await screenshot(page, "native-04-verified");

      await button(page, "Export for my tools").click();
      await heading(page, "One bundle for your tools").waitFor();
      assert.equal(await page.locator(".note strong").textContent(), sealed.soulId);
      await screenshot(page, "native-05-export");
      const exportDir = tempDir("kvr-export-");
      native.dialogs.push({ path: exportDir });
      await button(page, "Choose folder and export").click();
      await heading(page, "Exported and verified").waitFor();
      await toastIs(page, "Universal bundle written and verified by kvr-core.");
      const exported = native.answers("export_plugin")[0];
      assert.equal(exported.rejected, undefined);
      assert.equal(exported.answer.ok, true, JSON.stringify(exported));
      assert.deepEqual(native.log.find((e) => e.cmd === "export_plugin").args, {
        soulId: sealed.soulId,
        pluginName: "River",
      });
      assert.deepEqual(await page.locator('[data-verdict="VERIFIED"] dd').allTextContents(), [
        realpathSync(exportDir),
        exported.answer.pluginDir,
        exported.answer.bundleHash,
      ]);
      assert.equal(existsSync(exported.answer.pluginDir), true);
      assert.equal(await chipText(page), "●exported");
      await screenshot(page, "native-06-exported");

      await button(page, "Done · back to welcome").click();
      await heading(page, "Map who you are. Keep it on your device.").waitFor();
      await page.locator(".proof-drawer summary").click();
      assert.deepEqual(await page.locator(".proof-drawer dd").allTextContents(), [
        sealed.soulId,
        sealed.bedrockHash,
        sealed.genesisSha,
        "KVR-sealed · kvr-core",
      ]);
      await screenshot(page, "native-07-welcome-after-export");

      // A new mapping discards the seal from the page; the package stays on disk.
      await button(page, "Walk through with sample draft").click();
      assert.equal(await chipText(page), "●draft");
      assert.equal(await page.locator(".proof-drawer dd").count(), 0);
      assert.equal(existsSync(sealed.packageDir), true);
      assert.deepEqual(
        native.log.map((entry) => entry.cmd),
        ["core_info", "author_soul", "seal_soul", "save_verification_card", "verify_soul", "export_plugin"],
      );
    });
  });

  test("a draft the core refuses shows the core's reasons once, and no walkthrough text", { timeout: 60000 }, async () => {
    await withNativePage(async (page, native) => {
      await page.getByRole("button", { name: /^Map a new soul/ }).click();
      await page.getByLabel("Name", { exact: true }).fill("Nova");
      await page.getByRole("navigation", { name: "Mapping progress" }).getByRole("button", { name: "What practices shape it?" }).click();
      await button(page, "Review the map").click();
      await heading(page, "Read what will be sealed").waitFor();
      const [authored] = native.answers("author_soul");
      assert.equal(authored.answer.ok, false);
      assert.equal(authored.answer.coreReal, true);
      assert.match(authored.answer.message, /^REFUSED: pronouns are required; /);
      // The reasons are on the screen; the toast says so in one line.
      await toastIs(page, "kvr-core refused this draft. See Not ready to seal.");
      const items = await page.locator('[data-verdict="INCOMPLETE"] li').allTextContents();
      assert.deepEqual(items, [...new Set(authored.answer.errors)]);
      assert.ok(items.length >= 5, JSON.stringify(items));
      const shown = await page.locator(".screen.review").innerText();
      for (const walkthrough of ["unavailable here", "cannot be sealed without kvr-core", "Draft walkthrough"]) {
        assert.equal(shown.includes(walkthrough), false, `the review says "${walkthrough}"`);
      }
      assert.equal(await text(page, ".review-text-heading"), "Draft soul.md not accepted by kvr-core");
      assert.deepEqual(await axeViolations(page), [], "axe-core on the refused review");
      assert.equal(await reviewRegion(page).textContent(), authored.answer.markdown);
      assert.equal(await page.locator(".lane.bedrock li").first().textContent(), "Nova · pronouns pending");
      assert.equal(await button(page, "Seal the bedrock").isDisabled(), true);
      await screenshot(page, "native-08-refused-authoring");
    });
  });

  test("cancelled dialogs change nothing and show no toast", { timeout: 90000 }, async () => {
    await withNativePage(async (page, native) => {
      native.dialogs.push(null);
      await page.getByRole("button", { name: /^Open and verify a soul/ }).click();
      await until(() => native.answers("verify_package").length === 1, "the cancelled verification");
      await idle(page);
      assert.equal(native.answers("verify_package")[0].answer.cancelled, true);
      assert.equal(await page.locator(".toast").count(), 0);
      await heading(page, "Map who you are. Keep it on your device.").waitFor();
      assert.equal(await chipText(page), "●ready");

      await sealSample(page, native);
      await page.locator(".toast").waitFor({ state: "detached", timeout: 10000 });
      native.dialogs.push(null);
      await button(page, "Save verification card").click();
      await until(() => native.answers("save_verification_card").length === 1, "the cancelled card");
      await idle(page);
      assert.equal(native.answers("save_verification_card")[0].answer.cancelled, true);
      assert.equal(await page.locator(".toast").count(), 0);
      assert.equal(await chipText(page), "●sealed");

      await button(page, "Verify it").click();
      await button(page, "Verify this sealed soul").click();
      await button(page, "Export for my tools").click();
      native.dialogs.push(null);
      await button(page, "Choose folder and export").click();
      await until(() => native.answers("export_plugin").length === 1, "the cancelled export");
      await idle(page);
      assert.equal(native.answers("export_plugin")[0].answer.cancelled, true);
      assert.equal(await page.locator(".toast").count(), 0);
      assert.equal(await heading(page, "Exported and verified").count(), 0);
      assert.equal(await chipText(page), "●verified");
    });
  });

  test("verify-only of a picked package, intact and then tampered", { timeout: 90000 }, async () => {
    await withNativePage(async (page, native) => {
      const sealed = await sealSample(page, native);
      await button(page, "Verify it").click();
      await button(page, "Back to welcome").click();

      native.dialogs.push({ path: sealed.packageDir });
      await page.getByRole("button", { name: /^Verify a soul/ }).click();
      await page.locator('[data-verdict="VERIFIED"]').waitFor();
      assert.equal(await page.getByRole("button", { name: "Verify this sealed soul" }).count(), 0);
      assert.equal(await page.getByRole("button", { name: "Export for my tools" }).count(), 0);
      assert.match((await button(page, "Choose a sealed soul folder").getAttribute("class")) ?? "", /primary/);
      assert.equal(await chipText(page), "●sealed");
      await screenshot(page, "native-09-verify-only");

      appendFileSync(path.join(sealed.packageDir, "soul.md"), "\nAn edit after sealing.\n");
      native.dialogs.push({ url: `file://${sealed.packageDir}` });
      await button(page, "Choose a sealed soul folder").click();
      const failed = page.locator('[data-verdict="FAILED"]');
      await failed.waitFor();
      const answer = native.answers("verify_package")[1].answer;
      assert.equal(answer.verdict, "FAILED");
      assert.equal(await failed.locator("p").textContent(), answer.message);
      assert.deepEqual(await failed.locator("li").allTextContents(), [...new Set(answer.issues)]);
      assert.ok(answer.issues.some((issue) => issue.startsWith("TAMPER: ")), JSON.stringify(answer.issues));
      assert.equal(await chipText(page), "●sealed");
      await screenshot(page, "native-10-verify-only-tampered");

      // A folder that holds no package.
      const empty = tempDir("kvr-empty-");
      mkdirSync(path.join(empty, "nothing"));
      native.dialogs.push({ path: path.join(empty, "nothing") });
      await button(page, "Choose a sealed soul folder").click();
      await until(() => native.answers("verify_package").length === 3, "the third verification");
      await idle(page);
      const missing = native.answers("verify_package")[2].answer;
      assert.notEqual(missing.verdict, "VERIFIED");
      const third = page.locator(`[data-verdict="${missing.verdict}"]`);
      await third.waitFor();
      // Each text once: a finding that only repeats the message is not listed again.
      const lines = [await third.locator("p").innerText(), ...(await third.locator("li").allInnerTexts())];
      assert.equal(lines[0], missing.message);
      assert.deepEqual(lines, [...new Set(lines)]);
      assert.equal(readdirSync(path.join(empty, "nothing")).length, 0);
    });
  });
});
