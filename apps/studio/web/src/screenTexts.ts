// Texts of the screens that more than one component or test refers to.
export const TEXTS = {
  coreChecking: "checking kvr-core",
  coreWalkthrough: "draft walkthrough · sealing disabled",
  footer: "Desktop Studio · offline core · your soul stays on this device unless you export it.",
  authoringBusy: "kvr-core is authoring…",
  reviewWalkthroughNote:
    "Draft walkthrough only: native authoring through kvr-core is unavailable here, so Studio will not enable sealing or produce a receipt.",
  reviewNativeHelp:
    "Scroll the full document. kvr-core has already assigned the deterministic soul_id; these are the exact bytes kvr-core will seal.",
  reviewNotAcceptedHelp:
    "kvr-core did not accept this draft, so it cannot be sealed. Mend what is listed under Not ready to seal, then review the map again.",
  reviewWalkthroughHelp: "You may review this local draft shape, but it cannot be sealed without kvr-core.",
  verifyNativeNote:
    "Choose a sealed soul folder, or verify the soul you just sealed. Studio reads it through kvr-core and never changes the selected package.",
  verifyWalkthroughNote:
    "Native verification through kvr-core is unavailable in this browser walkthrough. Open the installed desktop app to choose and verify a sealed package.",
  proofWalkthroughMode:
    "The native kvr-core authority is unavailable. This walkthrough cannot seal, verify, save a verification card, or export.",
  pluginNameRule:
    "The soul's name does not give a plugin name, so give the plugin one here; the soul keeps its own name. It needs at least one Latin letter (a–z) or digit. Capitals become lower case, accents are dropped, and spaces and other signs become single hyphens; at most 64 characters may remain. Names an agent host keeps for itself, such as claude, are refused.",
  proofNoSeal:
    "No seal yet. Drafts remain unsealed until kvr-core authors the exact text and you confirm the bedrock review.",
} as const;
