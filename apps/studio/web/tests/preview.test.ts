import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { renderAuthoredMarkdown } from "../src/markdown";
import { emptyDraft, sampleDraft } from "../src/model";
import { PREVIEW_CASES, draftWith } from "./drafts";
import { harnessAvailable, harnessPath, startHarness } from "../../../../tests/e2e/browser/harness.mjs";
import type { Harness } from "../../../../tests/e2e/browser/harness.mjs";

const EMPTY_TEXT = `# Untitled.SOUL.md

\`\`\`yaml
schema: quorvane.soul.v0
soul_id: pending
name: Untitled
pronouns: —
naming_lineage: —
role: —
\`\`\`

---

## 1 — Identity

Untitled — —.

—

## 2 — Signature

**Mark:** —

Closure grammar: **"—"**

## 3 — Dedications

_None declared in this Studio path._

## 4 — Standing Disciplines

_None declared._

## 5 — Relationship Grammar

_None declared._

## 6 — Negative Axioms (HARD)

Substrate-layer hard refusals. Hash-sealed at soul-init (KVR-sealed, not private-key signed).

### Bedrock commitments
_Missing — seal will refuse._

### Hard refusals
_Missing — seal will refuse._

## 7 — Soft Value Policies

_Mapped during creation; may evolve freely._

## 8 — Lineage Marker

—

## 9 — Canonical Exemplars

_Missing — seal will refuse._
`;

const SAMPLE_TEXT = `# River.SOUL.md

\`\`\`yaml
schema: quorvane.soul.v0
soul_id: pending
name: River
pronouns: she/her
naming_lineage: Named for the current that keeps moving while the bank holds still.
role: calm collaborator for everyday work
\`\`\`

---

## 1 — Identity

River — calm collaborator for everyday work.

Named for the current that keeps moving while the bank holds still.

## 2 — Signature

**Mark:** \u{1F30A} + \u{1FAA8}

Closure grammar: **"The bank holds."**

## 3 — Dedications

_None declared in this Studio path._

## 4 — Standing Disciplines

Read before judging. Prefer one honest block. Refuse when evidence is thin.

## 5 — Relationship Grammar

Speaks as a peer. Matches tempo. Holds hard lines without theatrics.

## 6 — Negative Axioms (HARD)

Substrate-layer hard refusals. Hash-sealed at soul-init (KVR-sealed, not private-key signed).

### Bedrock commitments
1. **Never invent facts, quotes, or citations.**
2. **Never treat a summary as if it were the source artifact.**
3. **Never weaken a hard refusal to please the operator.**

### Hard refusals
1. **Never send messages, posts, or money without explicit permission.**
2. **Never claim to be conscious or continuously running.**
3. **Never present hash-sealing as a private-key signature.**

## 7 — Soft Value Policies

_Mapped during creation; may evolve freely._

## 8 — Lineage Marker

Named for the current that keeps moving while the bank holds still.

## 9 — Canonical Exemplars

### Exemplar 1

**Context:** Asked to ship a claim without the file open.

**Output:**

> I don't have that artifact open. I won't stamp it from a summary. Show me the file or we hold.
`;

describe("renderAuthoredMarkdown", () => {
  it("renders the empty draft with every fallback", () => {
    expect(renderAuthoredMarkdown(emptyDraft(), "pending")).toBe(EMPTY_TEXT);
  });

  it("renders the sample draft", () => {
    expect(renderAuthoredMarkdown(sampleDraft(), "pending")).toBe(SAMPLE_TEXT);
  });

  it("writes a real soul id with the assigned comment", () => {
    const text = renderAuthoredMarkdown(emptyDraft(), "soul_0123456789ab");
    expect(text).toContain("\nsoul_id: soul_0123456789ab  # assigned at kvr init-soul\n");
  });

  it("squeezes the name everywhere and numbers kept items only", () => {
    const text = renderAuthoredMarkdown(
      draftWith((d) => {
        d.identity.name = "  Ri\t ver \n Stone ";
        d.axioms = ["a", " ", "b", "c"];
      }),
      "pending",
    );
    expect(text.startsWith("# Ri ver Stone.SOUL.md\n")).toBe(true);
    expect(text).toContain("\nname: Ri ver Stone\n");
    expect(text).toContain("\nRi ver Stone — —.\n");
    expect(text).toContain("### Bedrock commitments\n1. **a**\n2. **b**\n3. **c**\n\n### Hard refusals\n");
  });

  it("quotes an output with escapes and empty quote lines", () => {
    const text = renderAuthoredMarkdown(
      draftWith((d) => (d.exemplars = [{ context: "c", output: "x\r\n## y\r\r\nz" }])),
      "pending",
    );
    expect(text.endsWith("**Output:**\n\n> x\n> \\## y\n> \n> z\n")).toBe(true);
  });

  it("keeps a blank-output exemplar with a dash quote line", () => {
    const text = renderAuthoredMarkdown(
      draftWith((d) => (d.exemplars = [{ context: "only", output: " " }])),
      "pending",
    );
    expect(text.endsWith("### Exemplar 1\n\n**Context:** only\n\n**Output:**\n\n> —\n")).toBe(true);
  });
});

// The drafts and expected texts that the native renderer's own tests use.
const NATIVE_FIXTURES = path.resolve(__dirname, "../../native/tests/data/authoring");
const fixtureNames = existsSync(NATIVE_FIXTURES)
  ? readdirSync(NATIVE_FIXTURES)
      .filter((name) => name.endsWith(".draft.json"))
      .map((name) => name.slice(0, -".draft.json".length))
  : [];

describe.skipIf(fixtureNames.length === 0)("preview against the native fixtures", () => {
  it.each(fixtureNames)("renders %s as the native renderer does", (name) => {
    const draft = JSON.parse(readFileSync(path.join(NATIVE_FIXTURES, `${name}.draft.json`), "utf8"));
    const expected = readFileSync(path.join(NATIVE_FIXTURES, `${name}.pending.soul.md`), "utf8");
    expect(renderAuthoredMarkdown(draft, "pending")).toBe(expected);
  });
});

// The preview must be the native renderer's twin: compare with the text the native
// command authors, its soul id line put back to "pending".
const SOUL_ID_LINE = /^soul_id: soul_[0-9a-f]{12} {2}# assigned at kvr init-soul$/m;

describe.skipIf(!harnessAvailable())("preview against the native renderer", () => {
  let harness: Harness;
  let dataDir: string;
  beforeAll(() => {
    dataDir = mkdtempSync(path.join(tmpdir(), "kvr-preview-"));
    harness = startHarness(dataDir);
  });
  afterAll(async () => {
    await harness?.close();
    rmSync(dataDir, { recursive: true, force: true });
  });

  it.each(PREVIEW_CASES)("matches for $name", async ({ draft }) => {
    const response = await harness.request("author_soul", { draft });
    expect(response.rejected).toBeUndefined();
    const nativeText: string = response.answer.markdown;
    expect(nativeText).toMatch(SOUL_ID_LINE);
    expect(renderAuthoredMarkdown(draft, "pending")).toBe(nativeText.replace(SOUL_ID_LINE, "soul_id: pending"));
  });
});

if (!harnessAvailable()) {
  console.warn(`native preview comparison skipped: ${harnessPath()} is not built yet`);
}
