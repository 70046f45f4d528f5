import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { StudioApp } from "../src/StudioApp";
import { TEXTS } from "../src/screenTexts";
import { AUTHOR_REFUSED } from "../src/state";
import { NO_NATIVE_SEAL, WALKTHROUGH_AUTHORING, WALKTHROUGH_VERIFY } from "../src/native";
import { CLIPBOARD_REFUSED, RECEIPT_COPIED, SAMPLE_LOADED } from "../src/state";
import {
  CANCELLED_VERIFY,
  CARD_OUT,
  CORE_INFO,
  EXPORT_OUT,
  SEAL_OUT,
  installIpc,
  removeIpc,
  verifyOut,
} from "./fake-ipc";

const AUTHOR_OK = {
  ok: true,
  refused: false,
  message: "Ready to seal. This exact soul.md was authored natively and validated by kvr-core.",
  markdown: "# River.SOUL.md\n\nsoul_id: soul_aaaaaaaaaaaa  # assigned at kvr init-soul\n<b>not markup</b>\n",
  errors: [],
  warnings: [],
  soulIdPreview: "soul_aaaaaaaaaaaa",
  bedrockHashPreview: "a".repeat(64),
  coreReal: true,
};

let clipboardText: string | null;
let clipboardRefuses: boolean;

beforeEach(() => {
  clipboardText = null;
  clipboardRefuses = false;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: vi.fn(async (text: string) => {
        if (clipboardRefuses) throw new DOMException("denied", "NotAllowedError");
        clipboardText = text;
      }),
    },
  });
});

afterEach(() => {
  cleanup();
  removeIpc();
  vi.useRealTimers();
});

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const chip = () => document.querySelector(".state-chip") as HTMLElement;
const toast = () => document.querySelector(".toast")?.textContent ?? null;

async function renderApp(coreLine: string) {
  render(<StudioApp />);
  await screen.findByText(coreLine, { selector: "strong" });
}

// From the welcome screen to the review screen with the sample draft.
async function authorSample() {
  fireEvent.click(button("Walk through with sample draft"));
  for (let i = 0; i < 5; i += 1) fireEvent.click(button("Continue"));
  fireEvent.click(button("Review the map"));
  await screen.findByRole("heading", { name: "Read what will be sealed" });
}

function scrollReview(toEnd: boolean) {
  const region = screen.getByRole("region", { name: "Exact soul markdown to be sealed" });
  Object.defineProperty(region, "scrollHeight", { configurable: true, value: 1000 });
  Object.defineProperty(region, "clientHeight", { configurable: true, value: 300 });
  region.scrollTop = toEnd ? 677 : 600;
  fireEvent.scroll(region);
}

describe("walkthrough without the bridge", () => {
  it("moves focus to the heading of each new screen and step, not on first showing", async () => {
    await renderApp(TEXTS.coreWalkthrough);
    expect(document.activeElement).toBe(document.body);
    const focusedHeading = () => (document.activeElement?.tagName === "H1" ? document.activeElement.textContent : null);
    fireEvent.click(button("Walk through with sample draft"));
    expect(focusedHeading()).toBe("Who is this?");
    fireEvent.click(button("Continue"));
    expect(focusedHeading()).toBe("How should this presence relate to you?");
    fireEvent.click(button("Back"));
    expect(focusedHeading()).toBe("Map who you are. Keep it on your device.");
  });

  it("shows the frame and welcome texts", async () => {
    await renderApp(TEXTS.coreWalkthrough);
    expect(document.querySelector("[data-kvr-demo]")?.getAttribute("data-kvr-demo")).toBe("KVR_STUDIO_DEMO_RIVER_V1");
    expect(chip().textContent).toBe("●ready");
    expect(chip().getAttribute("data-state")).toBe("empty");
    expect(chip().getAttribute("aria-live")).toBe("polite");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Map who you are. Keep it on your device.");
    const hero = screen.getByRole("img");
    expect(hero.getAttribute("alt")).toBe(
      "A watercolor collage of a brass key, maps, an open journal, butterflies, and a woman reading.",
    );
    expect(hero.getAttribute("decoding")).toBe("async");
    expect(screen.getByText(TEXTS.proofWalkthroughMode)).toBeTruthy();
    expect(screen.getByText(TEXTS.proofNoSeal)).toBeTruthy();
    expect(screen.getByText(TEXTS.footer)).toBeTruthy();
  });

  it("authors the preview, keeps sealing disabled and never calls a command", async () => {
    await renderApp(TEXTS.coreWalkthrough);
    fireEvent.click(button("Walk through with sample draft"));
    expect(toast()).toBe(SAMPLE_LOADED);
    expect(chip().textContent).toBe("●draft");
    expect(screen.getByText("Guided mapping · step 1 of 6")).toBeTruthy();
    fireEvent.click(button("Continue"));
    fireEvent.click(within(screen.getByRole("navigation", { name: "Mapping progress" })).getByRole("button", { name: "Show it how to sound." }));
    expect(screen.getByText("Guided mapping · step 5 of 6")).toBeTruthy();
    expect(screen.getByLabelText("Signature mark (optional)")).toBeTruthy();
    expect(screen.getByLabelText("Closure line (optional)")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Context — what was asked"), { target: { value: "" } });
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Review the map"));
    await screen.findByRole("heading", { name: "Read what will be sealed" });
    expect(toast()).toBe(WALKTHROUGH_AUTHORING);
    expect(screen.getByText("At least one exemplar (context + output) is required.")).toBeTruthy();
    expect(document.querySelector('[data-verdict="INCOMPLETE"]')).toBeTruthy();
    expect(screen.getByRole("region", { name: "Exact soul markdown to be sealed" }).textContent).toContain(
      "soul_id: pending",
    );
    expect(screen.getByText(TEXTS.reviewWalkthroughNote)).toBeTruthy();
    expect(screen.getByText(TEXTS.reviewWalkthroughHelp)).toBeTruthy();
    fireEvent.click(screen.getByLabelText("I have reviewed the exact soul text above."));
    fireEvent.click(screen.getByLabelText("I understand that bedrock edits change the sealed record."));
    const seal = button("Desktop app required to seal") as HTMLButtonElement;
    expect(seal.disabled).toBe(true);
  });

  it("ends the welcome verification cards on verify-only with MISSING", async () => {
    await renderApp(TEXTS.coreWalkthrough);
    fireEvent.click(button(/^Verify a soul/));
    const verdict = await waitFor(() => {
      const box = document.querySelector('[data-verdict="MISSING"]');
      expect(box).toBeTruthy();
      return box as HTMLElement;
    });
    expect(verdict.getAttribute("role")).toBe("status");
    // The one finding is the message itself: shown once.
    expect(within(verdict).getAllByText(WALKTHROUGH_VERIFY)).toHaveLength(1);
    expect(within(verdict).queryByRole("list")).toBeNull();
    expect(screen.getByText(TEXTS.verifyWalkthroughNote)).toBeTruthy();
    expect((button("Choose a sealed soul folder") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Verify this sealed soul" })).toBeNull();
  });
});

describe("before the core answers", () => {
  it("reads as the walkthrough while detecting", async () => {
    installIpc({ core_info: () => new Promise(() => {}), author_soul: AUTHOR_OK });
    render(<StudioApp />);
    expect(screen.getByText("checking kvr-core")).toBeTruthy();
    expect(screen.getByText(TEXTS.proofWalkthroughMode)).toBeTruthy();
    await authorSample();
    expect(button("Desktop app required to seal")).toBeTruthy();
  });
});

describe("with the native core", () => {
  it("walks the whole road", async () => {
    const ipc = installIpc({
      core_info: CORE_INFO,
      author_soul: AUTHOR_OK,
      seal_soul: SEAL_OUT,
      save_verification_card: CARD_OUT,
      verify_soul: verifyOut("VERIFIED", ["ignored finding"]),
      export_plugin: EXPORT_OUT,
    });
    await renderApp("kvr-core 0.1.0");
    expect(
      screen.getByText(
        "Core: kvr-core · desktop. Installer trust is checked outside the app by the operating system and release artifacts.",
      ),
    ).toBeTruthy();
    await authorSample();
    expect(toast()).toBe(SAMPLE_LOADED);
    const region = screen.getByRole("region", { name: "Exact soul markdown to be sealed" });
    expect(region.textContent).toBe(AUTHOR_OK.markdown);
    expect(region.querySelector("b")).toBeNull();
    expect(region.getAttribute("tabindex")).toBe("0");
    expect(screen.getByText(TEXTS.reviewNativeHelp)).toBeTruthy();
    expect(document.querySelector('[data-verdict="INCOMPLETE"]')).toBeNull();

    const reviewed = screen.getByLabelText("I have reviewed the exact soul text above.") as HTMLInputElement;
    scrollReview(false);
    expect(reviewed.checked).toBe(false);
    scrollReview(true);
    expect(reviewed.checked).toBe(true);
    fireEvent.click(reviewed);
    expect(reviewed.checked).toBe(false);
    scrollReview(true);
    expect(reviewed.checked).toBe(true);
    const seal = button("Seal the bedrock") as HTMLButtonElement;
    expect(seal.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("I understand that bedrock edits change the sealed record."));
    expect(seal.disabled).toBe(false);
    fireEvent.click(seal);
    await screen.findByRole("heading", { name: "Bedrock is KVR-sealed on this device" });
    expect(toast()).toBe("Bedrock KVR-sealed and read back through kvr-core.");
    expect(chip().textContent).toBe("●sealed");
    const receiptBox = screen.getByRole("region", { name: "Seal receipt" });
    expect(within(receiptBox).getByText(SEAL_OUT.receiptHash)).toBeTruthy();
    expect(within(receiptBox).getByText("KVR-sealed").tagName).toBe("STRONG");
    expect(document.querySelector(".sealed-preview pre")?.textContent).toBe(SEAL_OUT.sealedMarkdown);

    fireEvent.click(button("Copy receipt"));
    await waitFor(() => expect(toast()).toBe(RECEIPT_COPIED));
    expect(JSON.parse(clipboardText ?? "")).toEqual({
      soulId: SEAL_OUT.soulId,
      bedrockHash: SEAL_OUT.bedrockHash,
      genesisSha: SEAL_OUT.genesisSha,
      receiptHash: SEAL_OUT.receiptHash,
      sealKind: "KVR-sealed",
    });
    clipboardRefuses = true;
    fireEvent.click(button("Copy receipt"));
    await waitFor(() => expect(toast()).toBe(CLIPBOARD_REFUSED));

    fireEvent.click(button("Save verification card"));
    await waitFor(() => expect(toast()).toBe(CARD_OUT.message));

    fireEvent.click(button("Verify it"));
    await screen.findByRole("heading", { name: "One check. Plain result." });
    expect(screen.getByText(TEXTS.verifyNativeNote)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Export for my tools" })).toBeNull();
    fireEvent.click(button("Verify this sealed soul"));
    await screen.findByRole("button", { name: "Export for my tools" });
    expect(chip().textContent).toBe("●verified");
    expect(screen.queryByText("ignored finding")).toBeNull();

    fireEvent.click(button("Export for my tools"));
    expect(screen.getByText(SEAL_OUT.soulId, { selector: "strong" })).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Host compatibility notes" })).getAllByRole("heading").map((h) => h.textContent)).toEqual([
      "Codex",
      "Claude Code",
      "Cursor",
      "VS Code",
    ]);
    fireEvent.click(button("Choose folder and export"));
    await screen.findByRole("heading", { name: "Exported and verified" });
    expect(toast()).toBe("Universal bundle written and verified by kvr-core.");
    expect(chip().textContent).toBe("●exported");
    expect(screen.getByText(EXPORT_OUT.pluginDir)).toBeTruthy();
    fireEvent.click(button("Done · back to welcome"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Map who you are. Keep it on your device.");
    expect(screen.getByText(`KVR-sealed · kvr-core`)).toBeTruthy();

    expect(ipc.calls.map((call) => call.cmd)).toEqual([
      "core_info",
      "author_soul",
      "seal_soul",
      "save_verification_card",
      "verify_soul",
      "export_plugin",
    ]);
    expect(ipc.calls[5].args).toEqual({ soulId: SEAL_OUT.soulId, pluginName: "River" });
  });

  it("offers a plugin name of one's own after the core refuses the soul's, and keeps focus on the export", async () => {
    const nameRefused = "REFUSED: plugin name must contain at least one ASCII letter or digit";
    let exportAnswer: (args: Record<string, unknown>) => unknown = () => ({ ...EXPORT_OUT, cancelled: true, ok: false });
    const ipc = installIpc({
      core_info: CORE_INFO,
      author_soul: AUTHOR_OK,
      seal_soul: SEAL_OUT,
      verify_soul: verifyOut("VERIFIED"),
      export_plugin: (args: Record<string, unknown>) => exportAnswer(args),
    });
    await renderApp("kvr-core 0.1.0");
    await authorSample();
    scrollReview(true);
    fireEvent.click(screen.getByLabelText("I understand that bedrock edits change the sealed record."));
    fireEvent.click(button("Seal the bedrock"));
    await screen.findByRole("heading", { name: "Bedrock is KVR-sealed on this device" });
    fireEvent.click(button("Verify it"));
    fireEvent.click(button("Verify this sealed soul"));
    fireEvent.click(await screen.findByRole("button", { name: "Export for my tools" }));
    const exportButton = button("Choose folder and export") as HTMLButtonElement;
    expect(screen.queryByLabelText("Plugin name")).toBeNull();

    // A cancelled folder choice: focus back on the button that opened it.
    exportButton.focus();
    fireEvent.click(exportButton);
    await waitFor(() => expect(exportButton.disabled).toBe(false));
    expect(document.activeElement).toBe(exportButton);

    exportAnswer = (args) =>
      args.pluginName === "hikari-no-kawa" ? EXPORT_OUT : { ...EXPORT_OUT, ok: false, refused: true, message: nameRefused, pluginDir: null, bundleHash: null, soulId: null };
    fireEvent.click(exportButton);
    const refusal = await screen.findByRole("heading", { name: "Export refused" });
    await waitFor(() => expect(document.activeElement).toBe(refusal));
    expect(screen.getByText(nameRefused, { selector: "#export-refusal" })).toBeTruthy();
    const field = screen.getByLabelText("Plugin name") as HTMLInputElement;
    expect(field.value).toBe("");
    expect(field.getAttribute("aria-describedby")).toBe("export-plugin-name-rule export-refusal");
    expect(screen.getByText(TEXTS.pluginNameRule)).toBeTruthy();

    fireEvent.change(field, { target: { value: "hikari-no-kawa" } });
    fireEvent.click(exportButton);
    const done = await screen.findByRole("heading", { name: "Exported and verified" });
    await waitFor(() => expect(document.activeElement).toBe(done));
    expect(screen.queryByRole("heading", { name: "Export refused" })).toBeNull();
    const box = done.closest(".verdict") as HTMLElement;
    expect([...box.querySelectorAll("dt")].map((dt) => dt.textContent)).toEqual([
      "export folder — add this in a host",
      "plugin folder",
      "bundle hash",
    ]);
    expect([...box.querySelectorAll("dd")].map((dd) => dd.textContent)).toEqual(["/out", EXPORT_OUT.pluginDir, EXPORT_OUT.bundleHash]);
    expect(ipc.calls.filter((call) => call.cmd === "export_plugin").map((call) => call.args.pluginName)).toEqual([
      "River",
      "River",
      "hikari-no-kawa",
    ]);
  });

  it("is busy while a command runs", async () => {
    let finish: (value: unknown) => void = () => {};
    const ipc = installIpc({ core_info: CORE_INFO, author_soul: () => new Promise((resolve) => (finish = resolve)) });
    await renderApp("kvr-core 0.1.0");
    fireEvent.click(button("Walk through with sample draft"));
    fireEvent.click(button("What practices shape it?"));
    fireEvent.click(button("Review the map"));
    expect(chip().textContent).toBe("●draft · working");
    expect((button(TEXTS.authoringBusy) as HTMLButtonElement).disabled).toBe(true);
    expect((document.querySelector("fieldset") as HTMLFieldSetElement).disabled).toBe(true);
    expect(document.querySelector(".screen.map")?.getAttribute("aria-busy")).toBe("true");
    await waitFor(() => expect(ipc.invoke).toHaveBeenCalledTimes(2));
    fireEvent.click(button(TEXTS.authoringBusy));
    await act(async () => finish(AUTHOR_OK));
    await screen.findByRole("heading", { name: "Read what will be sealed" });
    expect(chip().textContent).toBe("●draft");
    expect(ipc.invoke).toHaveBeenCalledTimes(2);
  });

  it("shows a refused authoring with the native texts", async () => {
    const refused = {
      ...AUTHOR_OK,
      ok: false,
      refused: true,
      message: "REFUSED: name is required",
      errors: ["REFUSED: name is required", "REFUSED: name is required"],
      soulIdPreview: null,
      bedrockHashPreview: null,
    };
    installIpc({ core_info: CORE_INFO, author_soul: refused });
    await renderApp("kvr-core 0.1.0");
    fireEvent.click(button(/^Map a new soul/));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "   " } });
    fireEvent.click(button("What practices shape it?"));
    fireEvent.click(button("Review the map"));
    await screen.findByRole("heading", { name: "Read what will be sealed" });
    expect(toast()).toBe(AUTHOR_REFUSED);
    const panel = document.querySelector('[data-verdict="INCOMPLETE"]') as HTMLElement;
    const items = within(panel).getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["REFUSED: name is required"]);
    // The core is here: no text may say that it is not.
    expect(screen.queryByText(TEXTS.reviewWalkthroughNote)).toBeNull();
    expect(screen.queryByText(TEXTS.reviewWalkthroughHelp)).toBeNull();
    expect(screen.getByText(TEXTS.reviewNotAcceptedHelp)).toBeTruthy();
    expect(document.querySelector(".lane.bedrock strong")?.textContent).toBe("   ");
    expect((button("Seal the bedrock") as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps sealing and verification disabled for a core that is not kvr-core", async () => {
    const ipc = installIpc({
      core_info: { ...CORE_INFO, name: "other-core" },
      author_soul: AUTHOR_OK,
      verify_package: verifyOut("VERIFIED"),
    });
    await renderApp(TEXTS.coreWalkthrough);
    await authorSample();
    scrollReview(true);
    fireEvent.click(screen.getByLabelText("I understand that bedrock edits change the sealed record."));
    expect((button("Desktop app required to seal") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button("Back to mapping"));
    fireEvent.click(button("Back"));
    fireEvent.click(button(/^Open and verify a soul/));
    await waitFor(() => expect(document.querySelector('[data-verdict="VERIFIED"]')).toBeTruthy());
    expect((button("Choose a sealed soul folder") as HTMLButtonElement).disabled).toBe(true);
    expect(ipc.calls.map((call) => call.cmd)).toEqual(["core_info", "author_soul", "verify_package"]);
  });

  it("verifies a chosen package standalone and ignores a cancel", async () => {
    let answer: unknown = CANCELLED_VERIFY;
    installIpc({ core_info: CORE_INFO, verify_package: () => answer });
    await renderApp("kvr-core 0.1.0");
    fireEvent.click(button(/^Open and verify a soul/));
    await waitFor(() => expect((button(/^Open and verify a soul/) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Map who you are. Keep it on your device.");
    expect(toast()).toBeNull();

    answer = verifyOut("tampered?", ["TAMPER: soul.md", "CHAIN: broken", "TAMPER: soul.md"]);
    fireEvent.click(button(/^Verify a soul/));
    const box = await waitFor(() => {
      const found = document.querySelector('[data-verdict="FAILED"]');
      if (!found) throw new Error("no FAILED verdict yet");
      return found as HTMLElement;
    });
    expect(within(box).getByRole("heading").textContent).toBe("FAILED");
    expect(within(box).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["TAMPER: soul.md", "CHAIN: broken"]);
    expect(screen.queryByRole("button", { name: "Verify this sealed soul" })).toBeNull();
    expect(button("Choose a sealed soul folder").className).toContain("primary");
    expect(chip().textContent).toBe("●ready");

    answer = verifyOut("VERIFIED", ["listed nowhere"]);
    fireEvent.click(button("Choose a sealed soul folder"));
    await waitFor(() => expect(document.querySelector('[data-verdict="VERIFIED"]')).toBeTruthy());
    expect(screen.queryByText("listed nowhere")).toBeNull();
    expect(screen.queryByRole("button", { name: "Export for my tools" })).toBeNull();
  });

  it("hides the toast after four seconds", async () => {
    vi.useFakeTimers();
    render(<StudioApp />);
    await act(async () => {});
    fireEvent.click(button("Walk through with sample draft"));
    expect(toast()).toBe(SAMPLE_LOADED);
    act(() => vi.advanceTimersByTime(3999));
    expect(toast()).toBe(SAMPLE_LOADED);
    act(() => vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();
  });

  it("verify without a seal uses the missing-seal text", async () => {
    // Reachable only through the wrapper: the button exists only with a receipt.
    const { requestVerifySoul } = await import("../src/native");
    installIpc({ core_info: CORE_INFO });
    expect((await requestVerifySoul(null)).detail).toBe(NO_NATIVE_SEAL);
  });
});
