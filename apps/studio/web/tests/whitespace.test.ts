import { describe, expect, it } from "vitest";
import { isBlank, oneLine, trimSpace } from "../src/whitespace";
import { blockquote, safeBlock } from "../src/markdown";
import { validateDraft } from "../src/gate";
import { emptyDraft, sampleDraft } from "../src/model";
import { draftWith } from "./drafts";

describe("white space", () => {
  it("uses White_Space without U+0085 and with U+FEFF", () => {
    const spaces = "\t\n\u000b\u000c\r \u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000\ufeff";
    expect(isBlank(spaces)).toBe(true);
    expect(isBlank("\u0085")).toBe(false);
    expect(isBlank("\u200b")).toBe(false);
    expect(trimSpace("\ufeff a b \u3000")).toBe("a b");
    expect(oneLine("a\u0085b  c", "-")).toBe("a\u0085b c");
  });

  it("squeezes, escapes and quotes", () => {
    expect(oneLine(" \n ", "fallback")).toBe("fallback");
    expect(safeBlock("\r\n  x\r\n## y\r```\n~~~\n # z\n#w  \n", "-")).toBe("x\n\\## y\n\\```\n\\~~~\n # z\n#w");
    expect(blockquote("x\r\n## y\r\r\nz")).toBe("> x\n> \\## y\n> \n> z");
    expect(blockquote("   ")).toBe("> —");
  });
});

describe("validateDraft", () => {
  it("lists every reason in order for the empty draft", () => {
    expect(validateDraft(emptyDraft())).toEqual({
      ok: false,
      reasons: [
        "Name is required.",
        "Pronouns are required.",
        "Naming lineage is required.",
        "At least three bedrock commitments are required.",
        "At least three hard refusals are required.",
        "At least one exemplar (context + output) is required.",
      ],
    });
  });

  it("passes the sample and ignores the optional fields and lengths", () => {
    expect(validateDraft(sampleDraft())).toEqual({ ok: true, reasons: [] });
    const draft = sampleDraft();
    draft.identity.role = "";
    draft.relationship = "";
    draft.disciplines = "";
    draft.signature = "";
    draft.closure = "";
    draft.axioms[0] = "x".repeat(100000);
    expect(validateDraft(draft).ok).toBe(true);
  });

  const single: Array<[string, (d: ReturnType<typeof sampleDraft>) => void, string]> = [
    ["a name of spaces", (d) => (d.identity.name = "   "), "Name is required."],
    ["pronouns of a BOM", (d) => (d.identity.pronouns = "\ufeff"), "Pronouns are required."],
    ["a lineage of line breaks", (d) => (d.identity.namingLineage = "\r\n"), "Naming lineage is required."],
    ["a blank commitment", (d) => (d.axioms[1] = "\u2003"), "At least three bedrock commitments are required."],
    ["a blank refusal", (d) => (d.refusals[2] = ""), "At least three hard refusals are required."],
    [
      "an exemplar without output",
      (d) => (d.exemplars = [{ context: "c", output: " " }]),
      "At least one exemplar (context + output) is required.",
    ],
  ];
  it.each(single)("fails on %s", (_label, change, reason) => {
    const draft = sampleDraft();
    change(draft);
    expect(validateDraft(draft)).toEqual({ ok: false, reasons: [reason] });
  });

  it("counts a U+0085 item as written", () => {
    const draft = draftWith((d) => {
      d.identity = { name: "\u0085", pronouns: "p", namingLineage: "l", role: "" };
      d.axioms = ["a", "b", "c"];
      d.refusals = ["a", "b", "c"];
      d.exemplars = [{ context: "c", output: "o" }];
    });
    expect(validateDraft(draft).ok).toBe(true);
  });
});
