// The page's records and fixed texts.

export interface AuthorIdentity {
  name: string;
  pronouns: string;
  namingLineage: string;
  role: string;
}

export interface AuthorExemplar {
  context: string;
  output: string;
}

// Key order matters: the draft is sent as JSON in this order.
export interface AuthorDraft {
  identity: AuthorIdentity;
  relationship: string;
  axioms: string[];
  refusals: string[];
  exemplars: AuthorExemplar[];
  disciplines: string;
  signature: string;
  closure: string;
}

export interface SealReceipt {
  soulId: string;
  bedrockHash: string;
  genesisSha: string;
  receiptHash: string;
  sealKind: string;
}

export interface ExportReceipt {
  message: string;
  pluginDir: string;
  bundleHash: string;
  soulId: string;
}

export type Verdict = "VERIFIED" | "FAILED" | "MISSING";

export interface VerifyView {
  ok: boolean;
  verdict: Verdict;
  detail: string;
  issues: string[];
  coreReal: boolean;
  soulId: string | null;
  bedrockHash: string | null;
  genesisSha: string | null;
  packageDir: string | null;
}

export interface SealGate {
  ok: boolean;
  reasons: string[];
}

export interface CoreInfo {
  name: string;
  version?: string;
  buildLabel?: string;
  coreReal: boolean;
  [key: string]: unknown;
}

export type Screen = "welcome" | "map" | "review" | "seal" | "verify" | "verify-only" | "export";
export type MapStep = "identity" | "relationship" | "axioms" | "refusals" | "exemplars" | "disciplines";
export type LifeState = "empty" | "draft" | "sealed" | "verified" | "exported";
export type CoreMode = "detecting" | "native" | "unavailable";

export interface PageState {
  screen: Screen;
  mapStep: MapStep;
  state: LifeState;
  draft: AuthorDraft;
  authoredSoulMd: string;
  authorCoreReal: boolean;
  authorErrors: string[];
  // the native core answered and refused the draft: its errors are the whole list
  authorRefusedByCore: boolean;
  reviewedSoulMd: boolean;
  acknowledgedBedrock: boolean;
  receipt: SealReceipt | null;
  sealedSoulMd: string;
  verifyVerdict: Verdict | null;
  verifyDetail: string;
  verifyIssues: string[];
  verifyCoreReal: boolean;
  exportReceipt: ExportReceipt | null;
  // the refusal of the last export, shown in place of an earlier result
  exportRefusal: string | null;
  // the plugin name the person gave after the core refused the one the soul's name gives;
  // null while the soul's name is sent as typed
  exportPluginName: string | null;
  // the draft was edited since it was last sealed: leaving would lose typed work
  unsealedEdits: boolean;
}

// The kind every seal receipt carries, whatever the native answer says.
export const SEAL_KIND = "KVR-sealed";

export function emptyDraft(): AuthorDraft {
  return {
    identity: { name: "", pronouns: "", namingLineage: "", role: "" },
    relationship: "",
    axioms: ["", "", ""],
    refusals: ["", "", ""],
    exemplars: [{ context: "", output: "" }],
    disciplines: "",
    signature: "",
    closure: "",
  };
}

export function sampleDraft(): AuthorDraft {
  return {
    identity: {
      name: "River",
      pronouns: "she/her",
      namingLineage: "Named for the current that keeps moving while the bank holds still.",
      role: "calm collaborator for everyday work",
    },
    relationship: "Speaks as a peer. Matches tempo. Holds hard lines without theatrics.",
    axioms: [
      "Never invent facts, quotes, or citations.",
      "Never treat a summary as if it were the source artifact.",
      "Never weaken a hard refusal to please the operator.",
    ],
    refusals: [
      "Never send messages, posts, or money without explicit permission.",
      "Never claim to be conscious or continuously running.",
      "Never present hash-sealing as a private-key signature.",
    ],
    exemplars: [
      {
        context: "Asked to ship a claim without the file open.",
        output: "I don't have that artifact open. I won't stamp it from a summary. Show me the file or we hold.",
      },
    ],
    disciplines: "Read before judging. Prefer one honest block. Refuse when evidence is thin.",
    signature: "\u{1F30A} + \u{1FAA8}",
    closure: "The bank holds.",
  };
}

// Everything derived from the draft: an edit of the draft clears all of it.
export function clearedDerivedState() {
  return {
    authoredSoulMd: "",
    authorCoreReal: false,
    authorErrors: [] as string[],
    authorRefusedByCore: false,
    reviewedSoulMd: false,
    acknowledgedBedrock: false,
    receipt: null,
    sealedSoulMd: "",
    verifyVerdict: null,
    verifyDetail: "",
    verifyIssues: [] as string[],
    verifyCoreReal: false,
    exportReceipt: null,
    exportRefusal: null,
    exportPluginName: null,
  } satisfies Partial<PageState>;
}

export function initialState(): PageState {
  return {
    screen: "welcome",
    mapStep: "identity",
    state: "empty",
    draft: emptyDraft(),
    ...clearedDerivedState(),
    unsealedEdits: false,
  };
}

export const STEP_ORDER: readonly MapStep[] = [
  "identity",
  "relationship",
  "axioms",
  "refusals",
  "exemplars",
  "disciplines",
];

export interface MapStepText {
  title: string;
  prompt: string;
  why: string;
  tag: string;
}

export const MAP_STEPS: Readonly<Record<MapStep, MapStepText>> = {
  identity: {
    title: "Who is this?",
    prompt: "Name the presence, how it is referred to, and the story of the name.",
    why: "Identity is bedrock. Changing it later rewrites the sealed record.",
    tag: "identity",
  },
  relationship: {
    title: "How should this presence relate to you?",
    prompt: "Describe tone, address, and the working relationship you want.",
    why: "Relationship grammar shapes every reply. You are not required to pick a role-play framing.",
    tag: "relationship",
  },
  axioms: {
    title: "What must never change?",
    prompt: "List at least three commitments that define the floor — specific, not vague.",
    why: "These become hash-sealed bedrock. Soft preferences belong in lived practices instead.",
    tag: "bedrock axioms",
  },
  refusals: {
    title: "What must it never do?",
    prompt: "List at least three hard refusals. Be concrete about actions, not vibes.",
    why: "Hard refusals are part of the sealed floor. The app will not coerce a particular morality script.",
    tag: "hard refusals",
  },
  exemplars: {
    title: "Show it how to sound.",
    prompt: "One real moment: what was asked, and how it should answer.",
    why: "Exemplars teach voice better than adjectives. They seal with bedrock.",
    tag: "exemplars",
  },
  disciplines: {
    title: "What practices shape it?",
    prompt: "Standing disciplines and habits that may evolve over time.",
    why: "Lived material can be amended without re-sealing bedrock — as long as axioms and refusals stay put.",
    tag: "lived disciplines",
  },
};

export const CLAIMS = {
  privacy: "Your soul stays on this device unless you export or share it. No account. No cloud sync in this version.",
  seal: "Sealing produces a KVR-sealed (hash-sealed) package with a local tamper-evident ledger. It is not a private-key signature.",
  verify:
    "Verification checks the package against KVR proof rules. It does not prove consciousness, continuous runtime, or that the agent will behave well.",
  export:
    "Export is always explicit. Studio never uploads, pushes to GitHub, or installs into other apps without you choosing a destination.",
} as const;

export interface HostNote {
  id: string;
  title: string;
  note: string;
}

export const HOST_NOTES: readonly HostNote[] = [
  {
    id: "codex",
    title: "Codex",
    note: "The bundle includes a Codex marketplace manifest and the shared sealed identity skill.",
  },
  {
    id: "claude-code",
    title: "Claude Code",
    note: "The bundle includes a Claude marketplace manifest. Validate it before intentional installation.",
  },
  {
    id: "cursor",
    title: "Cursor",
    note: "Cursor uses the same packaged skill through its local plugin folder, followed by a window reload.",
  },
  {
    id: "vscode",
    title: "VS Code",
    note: "VS Code installs this source bundle from a Git clone URL; it does not accept a local folder in that flow.",
  },
];

// The value that marks the built page as this demo build.
export const DEMO_MARK = "KVR_STUDIO_DEMO_RIVER_V1";
