// The local preview of soul.md: the same template, slots and fallbacks as the native
// renderer, so that the review shows the document's shape before the native text arrives.
import type { AuthorDraft } from "./model";
import { isBlank, oneLine, trimSpace } from "./whitespace";

// A multi-line text made safe inside a markdown section: lines that would open a
// heading or a code fence are escaped with one backslash.
export function safeBlock(text: string, fallback: string): string {
  const normalised = trimSpace(text.replace(/\r\n/g, "\n").replace(/\r/g, "\n"));
  if (normalised === "") return fallback;
  return normalised
    .split("\n")
    .map((line) =>
      line.startsWith("##") || line.startsWith("```") || line.startsWith("~~~") ? `\\${line}` : line,
    )
    .join("\n");
}

export function blockquote(text: string): string {
  return safeBlock(text, "—")
    .split("\n")
    .map((line) => `> ${line}`)
    .join("\n");
}

const MISSING = "_Missing — seal will refuse._";

function numberedList(items: readonly string[]): string {
  const kept = items.map((item) => oneLine(item, "")).filter((item) => item !== "");
  if (kept.length === 0) return MISSING;
  return kept.map((item, index) => `${index + 1}. **${item}**`).join("\n");
}

function exemplarBlocks(draft: AuthorDraft): string {
  const taken = draft.exemplars.filter((ex) => !isBlank(ex.context) || !isBlank(ex.output));
  if (taken.length === 0) return MISSING;
  return taken
    .map((ex, index) =>
      [
        `### Exemplar ${index + 1}`,
        "",
        `**Context:** ${oneLine(ex.context, "—")}`,
        "",
        "**Output:**",
        "",
        blockquote(ex.output),
      ].join("\n"),
    )
    .join("\n\n");
}

// The soul id slot must match, byte for byte, what the core stamps for a real id.
function idSlot(soulId: string): string {
  return soulId === "pending" ? "pending" : `${soulId}  # assigned at kvr init-soul`;
}

export function renderAuthoredMarkdown(draft: AuthorDraft, soulId: string): string {
  const { identity } = draft;
  const name = oneLine(identity.name, "Untitled");
  const role = oneLine(identity.role, "—");
  const lineageBlock = safeBlock(identity.namingLineage, "—");
  return `# ${name}.SOUL.md

\`\`\`yaml
schema: quorvane.soul.v0
soul_id: ${idSlot(soulId)}
name: ${name}
pronouns: ${oneLine(identity.pronouns, "—")}
naming_lineage: ${oneLine(identity.namingLineage, "—")}
role: ${role}
\`\`\`

---

## 1 — Identity

${name} — ${role}.

${lineageBlock}

## 2 — Signature

**Mark:** ${oneLine(draft.signature, "—")}

Closure grammar: **"${oneLine(draft.closure, "—")}"**

## 3 — Dedications

_None declared in this Studio path._

## 4 — Standing Disciplines

${safeBlock(draft.disciplines, "_None declared._")}

## 5 — Relationship Grammar

${safeBlock(draft.relationship, "_None declared._")}

## 6 — Negative Axioms (HARD)

Substrate-layer hard refusals. Hash-sealed at soul-init (KVR-sealed, not private-key signed).

### Bedrock commitments
${numberedList(draft.axioms)}

### Hard refusals
${numberedList(draft.refusals)}

## 7 — Soft Value Policies

_Mapped during creation; may evolve freely._

## 8 — Lineage Marker

${lineageBlock}

## 9 — Canonical Exemplars

${exemplarBlocks(draft)}
`;
}
