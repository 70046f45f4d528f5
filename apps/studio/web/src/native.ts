// Calls into the native side. Every wrapper answers: a missing bridge gives the page's
// own walkthrough answer, and a rejection or thrown failure gives the failure answer,
// so no action ever has to catch anything.
import type { AuthorDraft, CoreInfo, ExportReceipt, SealReceipt, Verdict, VerifyView } from "./model";
import { SEAL_KIND } from "./model";
import { validateDraft } from "./gate";
import { renderAuthoredMarkdown } from "./markdown";
import { isBlank } from "./whitespace";

type BridgeModule = typeof import("./bridge/core");
type Rec = Record<string, unknown>;

let bridgeModule: Promise<BridgeModule> | null = null;

export function hasBridge(): boolean {
  return typeof window !== "undefined" && window.__KVR_IPC__ != null;
}

export async function callCore(command: string, args: Rec = {}): Promise<unknown> {
  if (!hasBridge()) throw new Error("The desktop bridge is not available in this window.");
  if (!bridgeModule) {
    bridgeModule = import("./bridge/core");
    // A failed load is not cached, so the next command may try again.
    bridgeModule.catch(() => {
      bridgeModule = null;
    });
  }
  const bridge = await bridgeModule;
  return bridge.invoke(command, args);
}

export const CORE_DID_NOT_COMPLETE = "The desktop core did not complete the request.";

export function errorMessage(failure: unknown): string {
  if (failure instanceof Error) {
    if (!isBlank(failure.message)) return failure.message;
    return CORE_DID_NOT_COMPLETE;
  }
  if (typeof failure === "string" && !isBlank(failure)) return failure;
  return CORE_DID_NOT_COMPLETE;
}

// Readers that keep a malformed answer from breaking the page.
function record(value: unknown): Rec {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Rec) : {};
}
function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}
function optionalText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}
function flag(value: unknown): boolean {
  return value === true;
}
function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

// Core detection.

export interface CoreDetection {
  mode: "native" | "unavailable";
  info: CoreInfo | null;
}

export async function detectCoreMode(): Promise<CoreDetection> {
  if (!hasBridge()) return { mode: "unavailable", info: null };
  try {
    const answer = record(await callCore("core_info"));
    if (answer.coreReal === true && answer.name === "kvr-core") {
      return { mode: "native", info: answer as CoreInfo };
    }
  } catch {
    // a failed handshake is the same as no native core
  }
  return { mode: "unavailable", info: null };
}

// Authoring.

export interface AuthorAnswer {
  ok: boolean;
  refused: boolean;
  message: string;
  markdown: string;
  errors: string[];
  warnings: string[];
  coreReal: boolean;
}

export const WALKTHROUGH_AUTHORING =
  "Draft preview only. Open the installed desktop app to author and seal through kvr-core.";
export const AUTHORING_UNAVAILABLE = "kvr-core authoring was unavailable; nothing was sealed.";

export async function requestAuthoring(draft: AuthorDraft): Promise<AuthorAnswer> {
  const preview = () => renderAuthoredMarkdown(draft, "pending");
  if (!hasBridge()) {
    const gate = validateDraft(draft);
    return {
      ok: gate.ok,
      refused: true,
      message: WALKTHROUGH_AUTHORING,
      markdown: preview(),
      errors: gate.reasons,
      warnings: [],
      coreReal: false,
    };
  }
  try {
    const answer = record(await callCore("author_soul", { draft }));
    return {
      ok: flag(answer.ok),
      refused: flag(answer.refused),
      message: text(answer.message),
      markdown: text(answer.markdown),
      errors: texts(answer.errors),
      warnings: texts(answer.warnings),
      coreReal: flag(answer.coreReal),
    };
  } catch (failure) {
    return {
      ok: false,
      refused: true,
      message: errorMessage(failure),
      markdown: preview(),
      // The window's own text says why (a request too large for it, for one): it is listed
      // with the rest, so the not-ready panel names what to mend.
      errors: [errorMessage(failure), AUTHORING_UNAVAILABLE],
      warnings: [],
      coreReal: false,
    };
  }
}

// Sealing.

export interface SealAnswer {
  ok: boolean;
  refused: boolean;
  message: string;
  coreReal: boolean;
  receipt: SealReceipt | null;
  sealedMarkdown: string;
}

export const WALKTHROUGH_SEAL = "REFUSED: sealing requires the installed desktop app and kvr-core.";

function nonEmpty(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

export async function requestSeal(draft: AuthorDraft): Promise<SealAnswer> {
  const failed = (message: string, refused = true, coreReal = false): SealAnswer => ({
    ok: false,
    refused,
    message,
    coreReal,
    receipt: null,
    sealedMarkdown: "",
  });
  if (!hasBridge()) return failed(WALKTHROUGH_SEAL);
  let answer: Rec;
  try {
    answer = record(await callCore("seal_soul", { draft }));
  } catch (failure) {
    return failed(`REFUSED: ${errorMessage(failure)}`);
  }
  const { soulId, bedrockHash, genesisSha, receiptHash, sealedMarkdown } = answer;
  if (
    flag(answer.ok) &&
    flag(answer.coreReal) &&
    nonEmpty(soulId) &&
    nonEmpty(bedrockHash) &&
    nonEmpty(genesisSha) &&
    nonEmpty(receiptHash) &&
    nonEmpty(sealedMarkdown)
  ) {
    return {
      ok: true,
      refused: false,
      message: text(answer.message),
      coreReal: true,
      receipt: { soulId, bedrockHash, genesisSha, receiptHash, sealKind: SEAL_KIND },
      sealedMarkdown,
    };
  }
  return failed(text(answer.message), flag(answer.refused), flag(answer.coreReal));
}

// Verification.

export function toVerifyView(answerValue: unknown): VerifyView {
  const answer = record(answerValue);
  const verdict: Verdict =
    answer.verdict === "VERIFIED" ? "VERIFIED" : answer.verdict === "MISSING" ? "MISSING" : "FAILED";
  const coreReal = flag(answer.coreReal);
  return {
    ok: flag(answer.ok) && verdict === "VERIFIED" && coreReal,
    verdict,
    detail: text(answer.message),
    issues: texts(answer.issues),
    coreReal,
    soulId: optionalText(answer.soulId),
    bedrockHash: optionalText(answer.bedrockHash),
    genesisSha: optionalText(answer.genesisSha),
    packageDir: optionalText(answer.packageDir),
  };
}

export function missingVerifyView(detail: string): VerifyView {
  return {
    ok: false,
    verdict: "MISSING",
    detail,
    issues: [detail],
    coreReal: false,
    soulId: null,
    bedrockHash: null,
    genesisSha: null,
    packageDir: null,
  };
}

export const NO_NATIVE_SEAL =
  "No sealed soul backed by kvr-core is available here. Open the installed desktop app, or choose a sealed soul folder.";
export const WALKTHROUGH_VERIFY = "Verification requires the installed desktop app and kvr-core.";

export async function requestVerifySoul(soulId: string | null): Promise<VerifyView> {
  if (!hasBridge() || !soulId) return missingVerifyView(NO_NATIVE_SEAL);
  try {
    return toVerifyView(await callCore("verify_soul", { soulId }));
  } catch (failure) {
    return missingVerifyView(errorMessage(failure));
  }
}

// Resolves to null when the user closed the folder picker without a choice.
export async function requestVerifyPackage(): Promise<VerifyView | null> {
  if (!hasBridge()) return missingVerifyView(WALKTHROUGH_VERIFY);
  try {
    const answer = record(await callCore("verify_package"));
    if (answer.cancelled === true) return null;
    return toVerifyView(answer);
  } catch (failure) {
    return missingVerifyView(errorMessage(failure));
  }
}

// Export.

export interface ExportAnswer {
  ok: boolean;
  refused: boolean;
  message: string;
  coreReal: boolean;
  receipt: ExportReceipt | null;
}

export const WALKTHROUGH_EXPORT = "REFUSED: export requires the installed desktop app and kvr-core.";

// The core words every refusal of a plugin name this way (empty after normalisation, too
// long, or kept by a host). Which names pass is the core's rule alone: the page only
// recognises the answer, so that it can offer a plugin name of the person's own.
const PLUGIN_NAME_REFUSAL = "REFUSED: plugin name ";

export function isPluginNameRefusal(message: string): boolean {
  return message.startsWith(PLUGIN_NAME_REFUSAL);
}

export async function requestExport(soulId: string, pluginName: string): Promise<ExportAnswer | null> {
  const failed = (message: string): ExportAnswer => ({
    ok: false,
    refused: true,
    message,
    coreReal: false,
    receipt: null,
  });
  if (!hasBridge()) return failed(WALKTHROUGH_EXPORT);
  let answer: Rec;
  try {
    answer = record(await callCore("export_plugin", { soulId, pluginName }));
  } catch (failure) {
    return failed(`REFUSED: ${errorMessage(failure)}`);
  }
  if (answer.cancelled === true) return null;
  const message = text(answer.message);
  const { pluginDir, bundleHash } = answer;
  const exportedId = answer.soulId;
  const receipt =
    flag(answer.ok) && nonEmpty(pluginDir) && nonEmpty(bundleHash) && nonEmpty(exportedId)
      ? { message, pluginDir, bundleHash, soulId: exportedId }
      : null;
  const coreReal = flag(answer.coreReal);
  return {
    ok: flag(answer.ok) && coreReal && receipt !== null,
    refused: flag(answer.refused),
    message,
    coreReal,
    receipt,
  };
}

// Verification cards.

export interface CardAnswer {
  ok: boolean;
  refused: boolean;
  message: string;
  coreReal: boolean;
  savedPath: string | null;
}

export const WALKTHROUGH_CARD = "REFUSED: saving a verification card requires the installed desktop app.";

export async function requestCard(soulId: string): Promise<CardAnswer | null> {
  const failed = (message: string): CardAnswer => ({
    ok: false,
    refused: true,
    message,
    coreReal: false,
    savedPath: null,
  });
  if (!hasBridge()) return failed(WALKTHROUGH_CARD);
  let answer: Rec;
  try {
    answer = record(await callCore("save_verification_card", { soulId }));
  } catch (failure) {
    return failed(`REFUSED: ${errorMessage(failure)}`);
  }
  if (answer.cancelled === true) return null;
  return {
    ok: flag(answer.ok),
    refused: flag(answer.refused),
    message: text(answer.message),
    coreReal: flag(answer.coreReal),
    savedPath: optionalText(answer.savedPath),
  };
}
