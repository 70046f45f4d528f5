import type { ScreenProps } from "./props";
import { CLAIMS } from "../model";
import { verifyFindings } from "../state";
import { useReveal } from "./reveal";
import { TEXTS } from "../screenTexts";

export function VerifyScreen({ page, busy, coreMode, actions }: ScreenProps) {
  const standalone = page.screen === "verify-only";
  const offerCurrent = page.receipt !== null && !standalone;
  const native = coreMode === "native";
  const offerExport =
    page.verifyVerdict === "VERIFIED" && page.verifyCoreReal && page.receipt !== null && !standalone;
  const issues = verifyFindings(page);
  // A new verification is a new object even when its texts repeat the last one.
  const verdictRef = useReveal<HTMLDivElement>(page.verifyVerdict ? page.verifyIssues : null);
  return (
    <section className="screen verify" aria-labelledby="verify-heading">
      <p className="eyebrow">Verify · kvr-core</p>
      <h1 id="verify-heading" tabIndex={-1}>One check. Plain result.</h1>
      <p className="lede">{CLAIMS.verify}</p>
      <p className="note">{native ? TEXTS.verifyNativeNote : TEXTS.verifyWalkthroughNote}</p>
      <div className="actions">
        {offerCurrent ? (
          <button
            type="button"
            className="button primary"
            disabled={busy || !native}
            onClick={actions.verifyCurrentSeal}
          >
            {busy ? "Verifying…" : "Verify this sealed soul"}
          </button>
        ) : null}
        <button
          type="button"
          className={offerCurrent ? "button" : "button primary"}
          disabled={busy || !native}
          onClick={actions.verifyChosenPackage}
        >
          {busy ? "Waiting for folder…" : "Choose a sealed soul folder"}
        </button>
      </div>
      {page.verifyVerdict ? (
        <div className="verdict" data-verdict={page.verifyVerdict} role="status" aria-live="polite" ref={verdictRef}>
          <h2 data-result-heading tabIndex={-1}>
            {page.verifyVerdict}
          </h2>
          <p dir="auto">{page.verifyDetail}</p>
          {issues.length > 0 ? (
            <ul>
              {issues.map((issue) => (
                <li key={issue} dir="auto">
                  {issue}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      <div className="actions">
        {offerExport ? (
          <button type="button" className="button primary" onClick={actions.goExport}>
            Export for my tools
          </button>
        ) : null}
        <button type="button" className="button" disabled={busy} onClick={actions.home}>
          Back to welcome
        </button>
      </div>
    </section>
  );
}
