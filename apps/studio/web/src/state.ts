// Pure transitions of the page state record. Each returns a new record (and the toast
// to show, if any); StudioApp commits them.
import type { AuthorDraft, AuthorExemplar, MapStep, PageState, SealGate, SealReceipt, VerifyView } from "./model";
import { STEP_ORDER, clearedDerivedState, initialState } from "./model";
import type { AuthorAnswer, ExportAnswer, SealAnswer } from "./native";
import { isPluginNameRefusal } from "./native";

export interface Transition {
  state: PageState;
  toast: string | null;
}

export const SAMPLE_LOADED = "Loaded the River sample draft. Edit freely; nothing is sealed yet.";
export const SEAL_REFUSED = "Seal refused. Nothing was replaced.";
export const SEALED = "Bedrock KVR-sealed and read back through kvr-core.";
export const EXPORTED = "Universal bundle written and verified by kvr-core.";
export const RECEIPT_COPIED = "Receipt copied.";
export const AUTHOR_REFUSED = "kvr-core refused this draft. See Not ready to seal.";
export const CLIPBOARD_REFUSED = "Clipboard access was unavailable. The receipt remains visible below.";

export const DISCARD_UNSEALED = "Discard the unsealed draft and start a new one?";

// A fresh mapping: everything cleared, the given draft in place.
export function startMapping(draft: AuthorDraft): PageState {
  return { ...initialState(), draft, state: "draft", screen: "map" };
}

// Any edit of the draft invalidates everything derived from it.
export function updateDraft(current: PageState, draft: AuthorDraft): PageState {
  return { ...current, draft, state: "draft", ...clearedDerivedState(), unsealedEdits: true };
}

export type IdentityField = keyof AuthorDraft["identity"];
export type TextField = "relationship" | "disciplines" | "signature" | "closure";

export function withIdentity(draft: AuthorDraft, field: IdentityField, value: string): AuthorDraft {
  return { ...draft, identity: { ...draft.identity, [field]: value } };
}

export function withText(draft: AuthorDraft, field: TextField, value: string): AuthorDraft {
  return { ...draft, [field]: value };
}

export function withListItem(
  draft: AuthorDraft,
  list: "axioms" | "refusals",
  index: number,
  value: string,
): AuthorDraft {
  return { ...draft, [list]: draft[list].map((item, i) => (i === index ? value : item)) };
}

// The exemplar fields always leave a list of exactly one exemplar.
export function withExemplar(draft: AuthorDraft, field: keyof AuthorExemplar, value: string): AuthorDraft {
  const first = draft.exemplars[0] ?? { context: "", output: "" };
  const exemplar: AuthorExemplar = { context: first.context, output: first.output, [field]: value };
  return { ...draft, exemplars: [exemplar] };
}

export function nextStep(step: MapStep): MapStep | null {
  const index = STEP_ORDER.indexOf(step);
  return index >= 0 && index < STEP_ORDER.length - 1 ? STEP_ORDER[index + 1] : null;
}

export function applyAuthoring(current: PageState, answer: AuthorAnswer): Transition {
  const accepted = answer.coreReal && answer.ok;
  const refusedByCore = answer.coreReal && !answer.ok;
  let toast: string | null = null;
  // The core's refusal lists every reason on the screen: the toast only says so.
  if (refusedByCore) toast = AUTHOR_REFUSED;
  else if (!accepted) toast = answer.message;
  return {
    state: {
      ...current,
      screen: "review",
      authoredSoulMd: answer.markdown,
      authorCoreReal: accepted,
      authorErrors: answer.errors,
      authorRefusedByCore: refusedByCore,
      reviewedSoulMd: false,
      acknowledgedBedrock: false,
    },
    toast,
  };
}

export function applySeal(current: PageState, answer: SealAnswer): Transition {
  if (!answer.ok || !answer.receipt || !answer.coreReal) {
    return { state: current, toast: answer.message !== "" ? answer.message : SEAL_REFUSED };
  }
  return {
    state: {
      ...current,
      receipt: answer.receipt,
      sealedSoulMd: answer.sealedMarkdown,
      state: "sealed",
      screen: "seal",
      verifyVerdict: null,
      verifyDetail: "",
      verifyIssues: [],
      verifyCoreReal: false,
      exportReceipt: null,
      exportRefusal: null,
      unsealedEdits: false,
    },
    toast: SEALED,
  };
}

export function goVerify(current: PageState): PageState {
  return {
    ...current,
    screen: "verify",
    verifyVerdict: null,
    verifyDetail: "",
    verifyIssues: [],
    verifyCoreReal: false,
  };
}

// A verification of the current seal, or (standalone) of a package the user picked.
export function applyVerification(current: PageState, view: VerifyView, standalone: boolean): PageState {
  const shown = {
    ...current,
    verifyVerdict: view.verdict,
    verifyDetail: view.detail,
    verifyIssues: view.issues,
    verifyCoreReal: view.coreReal,
  };
  if (standalone) return { ...shown, screen: "verify-only" };
  const state = current.receipt ? (view.ok && view.coreReal ? "verified" : "sealed") : current.state;
  return { ...shown, screen: "verify", state, exportReceipt: null, exportRefusal: null };
}

// A refusal takes the place of whatever result was shown, so nothing on the export screen
// reads as success after it. A refused plugin name opens the field for one of the
// person's own, which stays open from then on.
export function applyExport(current: PageState, answer: ExportAnswer): Transition {
  if (!answer.ok || !answer.receipt || !answer.coreReal) {
    const exportPluginName =
      current.exportPluginName ?? (isPluginNameRefusal(answer.message) ? "" : null);
    return {
      state: { ...current, exportReceipt: null, exportRefusal: answer.message, exportPluginName },
      toast: answer.message,
    };
  }
  return {
    state: { ...current, state: "exported", exportReceipt: answer.receipt, exportRefusal: null },
    toast: EXPORTED,
  };
}

// The name an export asks for: the soul's name exactly as typed, unless the person gave one.
export function exportPluginName(current: Pick<PageState, "draft" | "exportPluginName">): string {
  return current.exportPluginName ?? current.draft.identity.name;
}

// The folder the person picked, which a host adds: the plugin folder is plugins/<name> in it.
export function exportFolder(pluginDir: string): string | null {
  const parts = pluginDir.split("/");
  if (parts.length < 3 || parts[parts.length - 2] !== "plugins") return null;
  const folder = parts.slice(0, -2).join("/");
  return folder === "" ? "/" : folder;
}

// The receipt as the clipboard receives it: pretty JSON, two-space indentation, members
// in record order, no final line break.
export function receiptClipboardText(receipt: SealReceipt): string {
  const ordered: SealReceipt = {
    soulId: receipt.soulId,
    bedrockHash: receipt.bedrockHash,
    genesisSha: receipt.genesisSha,
    receiptHash: receipt.receiptHash,
    sealKind: receipt.sealKind,
  };
  return JSON.stringify(ordered, null, 2);
}

// Each distinct text once, at its first place.
export function distinct(items: readonly string[]): string[] {
  return [...new Set(items)];
}

// The core checks everything the gate checks, in its own words: after a refusal by the
// core its list alone names each problem once. Otherwise the gate's reasons come first.
export function notReadyReasons(
  gate: SealGate,
  current: Pick<PageState, "authorErrors" | "authorRefusedByCore">,
): string[] {
  const { authorErrors } = current;
  if (current.authorRefusedByCore && authorErrors.length > 0) return distinct(authorErrors);
  return distinct([...gate.reasons, ...authorErrors]);
}

// The findings of a verification, without the one that only repeats its message.
export function verifyFindings(current: Pick<PageState, "verifyVerdict" | "verifyDetail" | "verifyIssues">): string[] {
  if (current.verifyVerdict === "VERIFIED") return [];
  return distinct(current.verifyIssues).filter((issue) => issue !== current.verifyDetail);
}

export function reviewText(current: PageState, preview: string): string {
  if (current.sealedSoulMd !== "") return current.sealedSoulMd;
  if (current.authoredSoulMd !== "") return current.authoredSoulMd;
  return preview;
}

export function sealEnabled(current: PageState, gate: SealGate, coreMode: string, busy: boolean): boolean {
  return (
    gate.ok &&
    current.authorErrors.length === 0 &&
    current.reviewedSoulMd &&
    current.acknowledgedBedrock &&
    current.authorCoreReal &&
    coreMode === "native" &&
    !busy
  );
}

export function exportAllowed(current: PageState): boolean {
  return current.receipt !== null && current.verifyVerdict === "VERIFIED" && current.verifyCoreReal;
}

// Within 24 pixels of the end counts as read to the end.
export function scrolledToEnd(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollTop + clientHeight >= scrollHeight - 24;
}
