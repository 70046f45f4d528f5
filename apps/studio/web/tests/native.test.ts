import { afterEach, describe, expect, it } from "vitest";
import {
  AUTHORING_UNAVAILABLE,
  CORE_DID_NOT_COMPLETE,
  NO_NATIVE_SEAL,
  WALKTHROUGH_AUTHORING,
  WALKTHROUGH_CARD,
  WALKTHROUGH_EXPORT,
  WALKTHROUGH_SEAL,
  WALKTHROUGH_VERIFY,
  callCore,
  detectCoreMode,
  errorMessage,
  requestAuthoring,
  requestCard,
  requestExport,
  requestSeal,
  requestVerifyPackage,
  requestVerifySoul,
  toVerifyView,
} from "../src/native";
import { emptyDraft, sampleDraft } from "../src/model";
import { renderAuthoredMarkdown } from "../src/markdown";
import {
  CANCELLED_VERIFY,
  CARD_OUT,
  CORE_INFO,
  EXPORT_OUT,
  HEX,
  SEAL_OUT,
  installIpc,
  removeIpc,
  verifyOut,
} from "./fake-ipc";

afterEach(removeIpc);

describe("errorMessage", () => {
  it.each([
    [new Error("  boom "), "  boom "],
    [new Error(" \n"), CORE_DID_NOT_COMPLETE],
    ["invalid args `draft` for command `author_soul`: x", "invalid args `draft` for command `author_soul`: x"],
    ["\u3000", CORE_DID_NOT_COMPLETE],
    [undefined, CORE_DID_NOT_COMPLETE],
    [{ message: "not an error object" }, CORE_DID_NOT_COMPLETE],
  ])("%j → %j", (failure, text) => {
    expect(errorMessage(failure)).toBe(text);
  });
});

describe("without the bridge", () => {
  it("never calls a command and answers as the walkthrough", async () => {
    const draft = emptyDraft();
    expect(await detectCoreMode()).toEqual({ mode: "unavailable", info: null });
    await expect(callCore("core_info")).rejects.toThrow();
    const authored = await requestAuthoring(draft);
    expect(authored).toEqual({
      ok: false,
      refused: true,
      message: WALKTHROUGH_AUTHORING,
      markdown: renderAuthoredMarkdown(draft, "pending"),
      errors: expect.arrayContaining(["Name is required."]),
      warnings: [],
      coreReal: false,
    });
    expect((await requestAuthoring(sampleDraft())).ok).toBe(true);
    expect(await requestSeal(draft)).toMatchObject({ ok: false, refused: true, message: WALKTHROUGH_SEAL, receipt: null });
    expect(await requestVerifySoul("soul_aaaaaaaaaaaa")).toMatchObject({
      ok: false,
      verdict: "MISSING",
      detail: NO_NATIVE_SEAL,
      issues: [NO_NATIVE_SEAL],
      coreReal: false,
    });
    expect(await requestVerifyPackage()).toMatchObject({ verdict: "MISSING", detail: WALKTHROUGH_VERIFY, issues: [WALKTHROUGH_VERIFY] });
    expect(await requestExport("soul_aaaaaaaaaaaa", "River")).toMatchObject({ ok: false, refused: true, message: WALKTHROUGH_EXPORT, receipt: null });
    expect(await requestCard("soul_aaaaaaaaaaaa")).toMatchObject({ ok: false, refused: true, message: WALKTHROUGH_CARD });
  });
});

describe("with the bridge", () => {
  it("detects the native core only for coreReal kvr-core", async () => {
    installIpc({ core_info: CORE_INFO });
    expect(await detectCoreMode()).toEqual({ mode: "native", info: CORE_INFO });
    for (const info of [{ ...CORE_INFO, name: "kvr-core " }, { ...CORE_INFO, coreReal: false }, "kvr-core", null]) {
      installIpc({ core_info: info });
      expect((await detectCoreMode()).mode).toBe("unavailable");
    }
    installIpc({});
    expect(await detectCoreMode()).toEqual({ mode: "unavailable", info: null });
  });

  it("sends the draft in key order and passes the authoring answer on", async () => {
    const answer = {
      ok: false,
      refused: true,
      message: "REFUSED: name is required",
      markdown: "# native\n",
      errors: ["REFUSED: name is required"],
      warnings: ["vague"],
      soulIdPreview: null,
      bedrockHashPreview: null,
      coreReal: true,
    };
    const ipc = installIpc({ author_soul: answer });
    const draft = sampleDraft();
    expect(await requestAuthoring(draft)).toEqual({
      ok: false,
      refused: true,
      message: "REFUSED: name is required",
      markdown: "# native\n",
      errors: ["REFUSED: name is required"],
      warnings: ["vague"],
      coreReal: true,
    });
    expect(ipc.calls).toEqual([{ cmd: "author_soul", args: { draft } }]);
    expect(JSON.stringify(ipc.calls[0].args)).toMatch(
      /^\{"draft":\{"identity":\{"name":.*"pronouns":.*"namingLineage":.*"role":.*\},"relationship":.*"axioms":.*"refusals":.*"exemplars":\[\{"context":.*"output":.*\}\],"disciplines":.*"signature":.*"closure":.*\}\}$/,
    );
  });

  it("turns an authoring rejection into the failure answer", async () => {
    installIpc({ author_soul: () => Promise.reject("invalid args `draft` for command `author_soul`: bad") });
    const draft = sampleDraft();
    expect(await requestAuthoring(draft)).toEqual({
      ok: false,
      refused: true,
      message: "invalid args `draft` for command `author_soul`: bad",
      markdown: renderAuthoredMarkdown(draft, "pending"),
      errors: ["invalid args `draft` for command `author_soul`: bad", AUTHORING_UNAVAILABLE],
      warnings: [],
      coreReal: false,
    });
  });

  it("accepts a seal only with every id, hash and the sealed text", async () => {
    installIpc({ seal_soul: { ...SEAL_OUT, sealKind: "something else" } });
    expect(await requestSeal(sampleDraft())).toEqual({
      ok: true,
      refused: false,
      message: "Sealed.",
      coreReal: true,
      receipt: {
        soulId: SEAL_OUT.soulId,
        bedrockHash: HEX("a"),
        genesisSha: HEX("b"),
        receiptHash: HEX("c"),
        sealKind: "KVR-sealed",
      },
      sealedMarkdown: SEAL_OUT.sealedMarkdown,
    });
    for (const broken of [
      { ...SEAL_OUT, receiptHash: "" },
      { ...SEAL_OUT, sealedMarkdown: null },
      { ...SEAL_OUT, coreReal: false },
      { ...SEAL_OUT, ok: false, refused: true, message: "REFUSED: exists" },
    ]) {
      installIpc({ seal_soul: broken });
      const answer = await requestSeal(sampleDraft());
      expect(answer.ok).toBe(false);
      expect(answer.receipt).toBeNull();
      expect(answer.message).toBe(broken.message);
    }
    installIpc({ seal_soul: () => Promise.reject("souls folder is unsafe") });
    expect(await requestSeal(sampleDraft())).toMatchObject({ ok: false, refused: true, message: "REFUSED: souls folder is unsafe" });
  });

  it("maps verification answers to verify views", async () => {
    const ipc = installIpc({ verify_soul: verifyOut("VERIFIED") });
    expect(await requestVerifySoul("soul_aaaaaaaaaaaa")).toMatchObject({ ok: true, verdict: "VERIFIED", coreReal: true });
    expect(ipc.calls).toEqual([{ cmd: "verify_soul", args: { soulId: "soul_aaaaaaaaaaaa" } }]);
    expect(toVerifyView(verifyOut("verified"))).toMatchObject({ ok: false, verdict: "FAILED" });
    expect(toVerifyView({ ...verifyOut("VERIFIED"), coreReal: false }).ok).toBe(false);
    expect(toVerifyView(verifyOut("MISSING", ["gone"]))).toMatchObject({ verdict: "MISSING", detail: "MISSING — summary", issues: ["gone"] });
    installIpc({ verify_soul: () => Promise.reject(new Error("storage unavailable")) });
    expect(await requestVerifySoul("soul_aaaaaaaaaaaa")).toMatchObject({ verdict: "MISSING", detail: "storage unavailable", issues: ["storage unavailable"], coreReal: false });
    expect(await requestVerifySoul(null)).toMatchObject({ verdict: "MISSING", detail: NO_NATIVE_SEAL });
  });

  it("gives nothing for a cancelled folder choice", async () => {
    const ipc = installIpc({ verify_package: CANCELLED_VERIFY });
    expect(await requestVerifyPackage()).toBeNull();
    expect(ipc.calls).toEqual([{ cmd: "verify_package", args: {} }]);
    installIpc({ verify_package: verifyOut("FAILED", ["TAMPER: a", "TAMPER: a"]) });
    expect(await requestVerifyPackage()).toMatchObject({ verdict: "FAILED", issues: ["TAMPER: a", "TAMPER: a"] });
  });

  it("exports with the name as typed and builds the export receipt", async () => {
    const ipc = installIpc({ export_plugin: EXPORT_OUT });
    expect(await requestExport("soul_aaaaaaaaaaaa", "  River ")).toEqual({
      ok: true,
      refused: false,
      message: "Exported.",
      coreReal: true,
      receipt: { message: "Exported.", pluginDir: "/out/plugins/river", bundleHash: HEX("d"), soulId: "soul_aaaaaaaaaaaa" },
    });
    expect(ipc.calls[0].args).toEqual({ soulId: "soul_aaaaaaaaaaaa", pluginName: "  River " });
    installIpc({ export_plugin: { ...EXPORT_OUT, cancelled: true, ok: false } });
    expect(await requestExport("soul_aaaaaaaaaaaa", "River")).toBeNull();
    installIpc({ export_plugin: { ...EXPORT_OUT, bundleHash: null } });
    expect(await requestExport("soul_aaaaaaaaaaaa", "River")).toMatchObject({ ok: false, receipt: null });
    installIpc({ export_plugin: { ...EXPORT_OUT, coreReal: false } });
    expect(await requestExport("soul_aaaaaaaaaaaa", "River")).toMatchObject({ ok: false });
    installIpc({ export_plugin: () => Promise.reject("picked folder is no local path") });
    expect(await requestExport("soul_aaaaaaaaaaaa", "River")).toMatchObject({ ok: false, message: "REFUSED: picked folder is no local path" });
  });

  it("passes card answers on and drops a cancel", async () => {
    installIpc({ save_verification_card: CARD_OUT });
    expect(await requestCard("soul_aaaaaaaaaaaa")).toEqual({
      ok: true,
      refused: false,
      message: "Verification card saved.",
      coreReal: true,
      savedPath: "/out/card.json",
    });
    installIpc({ save_verification_card: { ...CARD_OUT, cancelled: true } });
    expect(await requestCard("soul_aaaaaaaaaaaa")).toBeNull();
    installIpc({ save_verification_card: () => Promise.reject("") });
    expect(await requestCard("soul_aaaaaaaaaaaa")).toMatchObject({ ok: false, message: `REFUSED: ${CORE_DID_NOT_COMPLETE}` });
  });
});
