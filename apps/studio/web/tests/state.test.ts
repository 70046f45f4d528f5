import { describe, expect, it } from "vitest";
import { initialState, sampleDraft } from "../src/model";
import type { PageState } from "../src/model";
import { missingVerifyView, toVerifyView } from "../src/native";
import {
  AUTHOR_REFUSED,
  EXPORTED,
  SEALED,
  SEAL_REFUSED,
  applyAuthoring,
  applyExport,
  applySeal,
  applyVerification,
  exportFolder,
  exportPluginName,
  goVerify,
  notReadyReasons,
  receiptClipboardText,
  verifyFindings,
  startMapping,
  updateDraft,
  withExemplar,
  withListItem,
} from "../src/state";
import { validateDraft } from "../src/gate";
import { HEX, verifyOut } from "./fake-ipc";

const RECEIPT = {
  soulId: "soul_aaaaaaaaaaaa",
  bedrockHash: HEX("a"),
  genesisSha: HEX("b"),
  receiptHash: HEX("c"),
  sealKind: "KVR-sealed",
};

// A page that has come all the way through export.
function exportedPage(): PageState {
  return {
    ...startMapping(sampleDraft()),
    screen: "export",
    mapStep: "exemplars",
    state: "exported",
    authoredSoulMd: "# native\n",
    authorCoreReal: true,
    authorErrors: [],
    reviewedSoulMd: true,
    acknowledgedBedrock: true,
    receipt: RECEIPT,
    sealedSoulMd: "# sealed\n",
    verifyVerdict: "VERIFIED",
    verifyDetail: "VERIFIED — ok",
    verifyIssues: [],
    verifyCoreReal: true,
    exportReceipt: { message: "m", pluginDir: "/p", bundleHash: HEX("d"), soulId: RECEIPT.soulId },
    exportRefusal: null,
    exportPluginName: null,
  };
}

describe("draft edits", () => {
  it("reset everything derived from the draft but keep the screen and step", () => {
    const edited = withListItem(sampleDraft(), "axioms", 1, "changed");
    const next = updateDraft(exportedPage(), edited);
    expect(next).toEqual({
      ...initialState(),
      screen: "export",
      mapStep: "exemplars",
      state: "draft",
      draft: edited,
      unsealedEdits: true,
    });
    expect(edited.axioms).toEqual([sampleDraft().axioms[0], "changed", sampleDraft().axioms[2]]);
  });

  it("exemplar fields leave exactly one exemplar", () => {
    const draft = { ...sampleDraft(), exemplars: [{ context: "c1", output: "o1" }, { context: "c2", output: "o2" }] };
    expect(withExemplar(draft, "output", "new").exemplars).toEqual([{ context: "c1", output: "new" }]);
    expect(withExemplar({ ...draft, exemplars: [] }, "context", "x").exemplars).toEqual([{ context: "x", output: "" }]);
  });

  it("a fresh mapping discards a seal", () => {
    expect(startMapping(sampleDraft())).toEqual({ ...initialState(), draft: sampleDraft(), screen: "map", state: "draft" });
  });
});

describe("answers", () => {
  const author = (ok: boolean, coreReal: boolean) => ({
    ok,
    refused: !ok,
    message: ok ? "Ready to seal. Native." : "REFUSED: x",
    markdown: "# text\n",
    errors: ok ? [] : ["REFUSED: x"],
    warnings: [],
    coreReal,
  });

  it("authoring always opens the review and clears the confirmations", () => {
    const before = { ...startMapping(sampleDraft()), reviewedSoulMd: true, acknowledgedBedrock: true };
    const accepted = applyAuthoring(before, author(true, true));
    expect(accepted.toast).toBeNull();
    expect(accepted.state).toMatchObject({
      screen: "review",
      authoredSoulMd: "# text\n",
      authorCoreReal: true,
      authorErrors: [],
      reviewedSoulMd: false,
      acknowledgedBedrock: false,
    });
    // The core's refusal is listed on the screen; the toast only says so.
    const refused = applyAuthoring(before, author(false, true));
    expect(refused.toast).toBe(AUTHOR_REFUSED);
    expect(refused.state).toMatchObject({
      screen: "review",
      authorCoreReal: false,
      authorErrors: ["REFUSED: x"],
      authorRefusedByCore: true,
    });
    const walkthrough = applyAuthoring(before, author(true, false));
    expect(walkthrough.state).toMatchObject({ authorCoreReal: false, authorRefusedByCore: false });
    expect(walkthrough.toast).toBe("Ready to seal. Native.");
    const failed = applyAuthoring(before, author(false, false));
    expect(failed.state.authorRefusedByCore).toBe(false);
    expect(failed.toast).toBe("REFUSED: x");
    expect(updateDraft(refused.state, sampleDraft()).authorRefusedByCore).toBe(false);
  });

  it("a seal failure changes nothing but toasts", () => {
    const before = exportedPage();
    const failed = { ok: false, refused: true, message: "", coreReal: true, receipt: null, sealedMarkdown: "" };
    expect(applySeal(before, failed)).toEqual({ state: before, toast: SEAL_REFUSED });
    expect(applySeal(before, { ...failed, message: "REFUSED: taken" }).toast).toBe("REFUSED: taken");
  });

  it("a seal success shows the seal and clears verification and export", () => {
    const before = { ...exportedPage(), screen: "review" as const };
    const result = applySeal(before, {
      ok: true,
      refused: false,
      message: "",
      coreReal: true,
      receipt: RECEIPT,
      sealedMarkdown: "# new\n",
    });
    expect(result.toast).toBe(SEALED);
    expect(result.state).toEqual({
      ...before,
      screen: "seal",
      state: "sealed",
      receipt: RECEIPT,
      sealedSoulMd: "# new\n",
      verifyVerdict: null,
      verifyDetail: "",
      verifyIssues: [],
      verifyCoreReal: false,
      exportReceipt: null,
    });
  });

  it("verifying the current seal sets the state and clears the export receipt", () => {
    const passed = applyVerification(exportedPage(), toVerifyView(verifyOut("VERIFIED")), false);
    expect(passed).toMatchObject({ screen: "verify", state: "verified", exportReceipt: null, verifyVerdict: "VERIFIED" });
    const failed = applyVerification(exportedPage(), toVerifyView(verifyOut("FAILED", ["TAMPER: x"])), false);
    expect(failed).toMatchObject({ state: "sealed", verifyIssues: ["TAMPER: x"], verifyCoreReal: true });
    const unsealed = applyVerification(startMapping(sampleDraft()), missingVerifyView("none"), false);
    expect(unsealed).toMatchObject({ state: "draft", verifyVerdict: "MISSING", verifyDetail: "none" });
  });

  it("a standalone verification keeps the seal, state and export", () => {
    const before = exportedPage();
    const after = applyVerification(before, toVerifyView(verifyOut("FAILED")), true);
    expect(after).toEqual({
      ...before,
      screen: "verify-only",
      verifyVerdict: "FAILED",
      verifyDetail: "FAILED — summary",
      verifyIssues: [],
      verifyCoreReal: true,
    });
  });

  it("going to verify clears the last verification", () => {
    expect(goVerify(exportedPage())).toMatchObject({
      screen: "verify",
      verifyVerdict: null,
      verifyDetail: "",
      verifyIssues: [],
      verifyCoreReal: false,
      state: "exported",
    });
  });

  it("export success and failure", () => {
    const before = { ...exportedPage(), state: "verified" as const, exportReceipt: null };
    const receipt = { message: "ok", pluginDir: "/p", bundleHash: HEX("e"), soulId: RECEIPT.soulId };
    expect(applyExport(before, { ok: true, refused: false, message: "ok", coreReal: true, receipt })).toEqual({
      state: { ...before, state: "exported", exportReceipt: receipt },
      toast: EXPORTED,
    });
    expect(applyExport(before, { ok: false, refused: true, message: "REFUSED: not empty", coreReal: true, receipt: null })).toEqual({
      state: { ...before, exportRefusal: "REFUSED: not empty" },
      toast: "REFUSED: not empty",
    });
  });

  it("a refusal replaces an earlier export's result until the next export succeeds", () => {
    const refused = { ok: false, refused: true, coreReal: true, receipt: null };
    const shown = exportedPage();
    const after = applyExport(shown, { ...refused, message: "REFUSED: cannot package soul_aaaaaaaaaaaa — x" }).state;
    expect(after).toMatchObject({ exportReceipt: null, exportRefusal: "REFUSED: cannot package soul_aaaaaaaaaaaa — x" });
    // the earlier export still happened
    expect(after.state).toBe("exported");
    const receipt = { message: "ok", pluginDir: "/p", bundleHash: HEX("e"), soulId: RECEIPT.soulId };
    expect(applyExport(after, { ok: true, refused: false, message: "ok", coreReal: true, receipt }).state).toMatchObject({
      exportReceipt: receipt,
      exportRefusal: null,
    });
    for (const next of [
      applyVerification(after, toVerifyView(verifyOut("VERIFIED")), false),
      updateDraft(after, sampleDraft()),
    ]) {
      expect(next.exportRefusal).toBeNull();
    }
  });

  it("a refused plugin name opens the field for one of the person's own", () => {
    const refused = { ok: false, refused: true, coreReal: true, receipt: null };
    const page = { ...exportedPage(), draft: { ...sampleDraft(), identity: { ...sampleDraft().identity, name: "光の川" } } };
    expect(exportPluginName(page)).toBe("光の川");
    const other = applyExport(page, { ...refused, message: "REFUSED: export destination must be an empty folder; no files were written" });
    expect(other.state.exportPluginName).toBeNull();
    const named = applyExport(page, { ...refused, message: "REFUSED: plugin name must contain at least one ASCII letter or digit" });
    expect(named.state.exportPluginName).toBe("");
    expect(exportPluginName(named.state)).toBe("");
    // once given, the person's name stays through later refusals of any kind
    const typed = { ...named.state, exportPluginName: "hikari" };
    expect(applyExport(typed, { ...refused, message: "REFUSED: not empty" }).state.exportPluginName).toBe("hikari");
    expect(exportPluginName(typed)).toBe("hikari");
    expect(updateDraft(typed, page.draft).exportPluginName).toBeNull();
  });

  it("finds the picked folder above plugins/<name>", () => {
    const cases: Array<[string, string | null]> = [
      ["/home/a/out/plugins/river", "/home/a/out"],
      ["/plugins/river", "/"],
      ["/home/a/日本/plugins/hikari-no-kawa", "/home/a/日本"],
      ["/home/a/river", null],
      ["river", null],
    ];
    for (const [pluginDir, folder] of cases) expect(exportFolder(pluginDir), pluginDir).toBe(folder);
  });
});

describe("texts", () => {
  it("copies exactly the five receipt members", () => {
    expect(receiptClipboardText({ ...RECEIPT, sealKind: "KVR-sealed" })).toBe(
      `{\n  "soulId": "soul_aaaaaaaaaaaa",\n  "bedrockHash": "${HEX("a")}",\n  "genesisSha": "${HEX("b")}",\n  "receiptHash": "${HEX("c")}",\n  "sealKind": "KVR-sealed"\n}`,
    );
  });

  it("lists the not-ready reasons, each problem once", () => {
    const draft = { ...sampleDraft(), identity: { ...sampleDraft().identity, name: "  " } };
    const gate = validateDraft(draft);
    const twice = ["REFUSED: name is required", "REFUSED: name is required"];
    const cases = [
      { why: "a failed call: the gate, then the failure", refused: false, errors: ["unavailable", "unavailable"], want: ["Name is required.", "unavailable"] },
      { why: "a refusal by the core: its list alone", refused: true, errors: twice, want: ["REFUSED: name is required"] },
      { why: "a refusal without reasons: the gate", refused: true, errors: [], want: ["Name is required."] },
    ];
    for (const c of cases) {
      expect(notReadyReasons(gate, { authorErrors: c.errors, authorRefusedByCore: c.refused }), c.why).toEqual(c.want);
    }
  });

  it("lists verification findings once, without the one that repeats the message", () => {
    const cases = [
      { verdict: "MISSING" as const, detail: "gone", issues: ["gone"], want: [] },
      { verdict: "FAILED" as const, detail: "FAILED — 2", issues: ["TAMPER: a", "TAMPER: a", "CHAIN: b"], want: ["TAMPER: a", "CHAIN: b"] },
      { verdict: "VERIFIED" as const, detail: "ok", issues: ["note"], want: [] },
    ];
    for (const c of cases) {
      expect(verifyFindings({ verifyVerdict: c.verdict, verifyDetail: c.detail, verifyIssues: c.issues })).toEqual(c.want);
    }
  });
});
