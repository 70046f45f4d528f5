// Drafts shared by the preview tests: tricky inputs for the template's slots.
import type { AuthorDraft } from "../src/model";
import { emptyDraft, sampleDraft } from "../src/model";

export function draftWith(change: (draft: AuthorDraft) => void): AuthorDraft {
  const draft = emptyDraft();
  change(draft);
  return draft;
}

export interface PreviewCase {
  name: string;
  draft: AuthorDraft;
}

export const PREVIEW_CASES: PreviewCase[] = [
  { name: "empty draft", draft: emptyDraft() },
  { name: "sample draft", draft: sampleDraft() },
  {
    name: "white space squeezed in one-line slots",
    draft: draftWith((d) => {
      d.identity.name = "  Ri\t ver \n\n Stone  ";
      d.identity.pronouns = "\u00a0she /\u2003her\u3000";
      d.identity.namingLineage = "  first line\r\n\r\n  second line  \n";
      d.identity.role = "\u2028role\u2029 with   gaps";
      d.signature = " \u{1F30A}  +  \u{1FAA8} ";
      d.closure = "\t";
    }),
  },
  {
    name: "blank items skipped and numbering over kept items",
    draft: draftWith((d) => {
      d.axioms = ["a", "   ", "b", "c **bold** \"quoted\": colon"];
      d.refusals = ["", "\n", "only one"];
    }),
  },
  {
    name: "line escapes and quote lines",
    draft: draftWith((d) => {
      d.exemplars = [{ context: "asked\nacross lines", output: "x\r\n## y\r\r\nz" }];
      d.relationship = "## heading\n```fence\n~~~ tilde\n# single\n  ## indented\n#no space";
      d.disciplines = " \n\t \u3000 ";
    }),
  },
  {
    name: "exemplar with a blank output",
    draft: draftWith((d) => {
      d.exemplars = [{ context: "only a context", output: "  " }];
    }),
  },
  {
    name: "several exemplars, a blank one skipped",
    draft: draftWith((d) => {
      d.exemplars = [
        { context: "", output: "" },
        { context: "", output: "output only\n\n\nwith gaps" },
        { context: "second", output: "> already quoted" },
      ];
    }),
  },
  {
    name: "thirty-three commitments",
    draft: draftWith((d) => {
      d.axioms = Array.from({ length: 33 }, (_, i) => (i % 5 === 4 ? " " : `commitment number ${i + 1}`));
    }),
  },
  {
    name: "markup and non-ASCII text passes through",
    draft: draftWith((d) => {
      d.identity.name = "<b>Ünïcødé</b> & *stars*";
      d.identity.pronouns = "they/them";
      d.identity.namingLineage = "```\ncode\n```";
      d.refusals = ["Never <script>alert(1)</script>", "~~~", "##"];
    }),
  },
];
