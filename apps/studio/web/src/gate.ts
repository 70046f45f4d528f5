// The seal gate: the required-field checks the page repeats to decide what it offers.
// The native side validates again on every command.
import type { AuthorDraft, SealGate } from "./model";
import { isBlank } from "./text";

export function validateDraft(draft: AuthorDraft): SealGate {
  const reasons: string[] = [];
  const { identity } = draft;
  if (isBlank(identity.name)) reasons.push("Name is required.");
  if (isBlank(identity.pronouns)) reasons.push("Pronouns are required.");
  if (isBlank(identity.namingLineage)) reasons.push("Naming lineage is required.");
  if (draft.axioms.filter((item) => !isBlank(item)).length < 3) {
    reasons.push("At least three bedrock commitments are required.");
  }
  if (draft.refusals.filter((item) => !isBlank(item)).length < 3) {
    reasons.push("At least three hard refusals are required.");
  }
  if (!draft.exemplars.some((ex) => !isBlank(ex.context) && !isBlank(ex.output))) {
    reasons.push("At least one exemplar (context + output) is required.");
  }
  return { ok: reasons.length === 0, reasons };
}
