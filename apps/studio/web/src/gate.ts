// The seal gate: the required-field checks the page repeats to decide what it offers.
// The native side validates again on every command.
import type { AuthorDraft, SealGate } from "./model";
import { isBlank } from "./whitespace";

export function countNonBlank(items: readonly string[]): number {
  return items.filter((item) => !isBlank(item)).length;
}

// An exemplar counts only with both its context and its output.
export function hasCompleteExemplar(draft: AuthorDraft): boolean {
  return draft.exemplars.some((ex) => !isBlank(ex.context) && !isBlank(ex.output));
}

export function validateDraft(draft: AuthorDraft): SealGate {
  const reasons: string[] = [];
  const { identity } = draft;
  if (isBlank(identity.name)) reasons.push("Name is required.");
  if (isBlank(identity.pronouns)) reasons.push("Pronouns are required.");
  if (isBlank(identity.namingLineage)) reasons.push("Naming lineage is required.");
  if (countNonBlank(draft.axioms) < 3) {
    reasons.push("At least three bedrock commitments are required.");
  }
  if (countNonBlank(draft.refusals) < 3) {
    reasons.push("At least three hard refusals are required.");
  }
  if (!hasCompleteExemplar(draft)) {
    reasons.push("At least one exemplar (context + output) is required.");
  }
  return { ok: reasons.length === 0, reasons };
}
