import type { ScreenProps } from "./props";
import type { SealReceipt } from "../model";
import { CLAIMS, HOST_NOTES } from "../model";
import { isPluginNameRefusal } from "../native";
import { exportFolder } from "../state";
import { useReveal } from "./reveal";
import { TEXTS } from "../screenTexts";

export function ExportScreen({ page, busy, actions, receipt }: ScreenProps & { receipt: SealReceipt }) {
  const exported = page.exportReceipt;
  const refusal = page.exportRefusal;
  const resultRef = useReveal<HTMLDivElement>(refusal ?? exported);
  const folder = exported ? exportFolder(exported.pluginDir) : null;
  const nameRefused = refusal !== null && isPluginNameRefusal(refusal);
  return (
    <section className="screen export" aria-labelledby="export-heading">
      <p className="eyebrow">Export · verified source</p>
      <h1 id="export-heading" tabIndex={-1}>One bundle for your tools</h1>
      <p className="lede">{CLAIMS.export}</p>
      <p className="note">
        kvr-core verifies{" "}
        <bdi>
          <strong>{receipt.soulId}</strong>
        </bdi>{" "}
        again before it writes. Choose a destination with the
        native folder window. Existing plugin files are never silently replaced.
      </p>
      <section className="panel" aria-labelledby="bundle-heading">
        <h2 id="bundle-heading">Universal plugin bundle</h2>
        <p>
          Contains one exact stamped soul, its lock and ledger proof, and adapters for Codex, Claude Code, Cursor,
          and VS Code. It does not install or activate itself.
        </p>
        {page.exportPluginName !== null ? (
          <div className="field plugin-name">
            <label htmlFor="export-plugin-name">Plugin name</label>
            <p id="export-plugin-name-rule" className="help">
              {TEXTS.pluginNameRule}
            </p>
            <input
              id="export-plugin-name"
              type="text"
              dir="auto"
              autoComplete="off"
              spellCheck={false}
              value={page.exportPluginName}
              disabled={busy}
              aria-invalid={nameRefused}
              aria-describedby={nameRefused ? "export-plugin-name-rule export-refusal" : "export-plugin-name-rule"}
              onChange={(event) => actions.setPluginName(event.target.value)}
            />
          </div>
        ) : null}
        <button type="button" className="button primary" disabled={busy} onClick={actions.exportBundle}>
          {busy ? "Building and verifying…" : "Choose folder and export"}
        </button>
      </section>
      <section className="host-notes" aria-label="Host compatibility notes">
        {HOST_NOTES.map((host) => (
          <article key={host.id} className="host-note">
            <h3>{host.title}</h3>
            <p>{host.note}</p>
          </article>
        ))}
      </section>
      {refusal !== null ? (
        <div className="verdict" data-verdict="REFUSED" role="status" ref={resultRef}>
          <h2 data-result-heading tabIndex={-1}>
            Export refused
          </h2>
          <p id="export-refusal" dir="auto">
            {refusal}
          </p>
        </div>
      ) : exported ? (
        <div className="verdict" data-verdict="VERIFIED" role="status" ref={resultRef}>
          <h2 data-result-heading tabIndex={-1}>
            Exported and verified
          </h2>
          <p dir="auto">{exported.message}</p>
          <dl className="receipt-list">
            {folder !== null ? (
              <>
                <dt>export folder — add this in a host</dt>
                <dd dir="auto">{folder}</dd>
              </>
            ) : null}
            <dt>plugin folder</dt>
            <dd dir="auto">{exported.pluginDir}</dd>
            <dt>bundle hash</dt>
            <dd dir="auto">{exported.bundleHash}</dd>
          </dl>
        </div>
      ) : null}
      <div className="actions">
        <button type="button" className="button" disabled={busy} onClick={actions.home}>
          Done · back to welcome
        </button>
      </div>
    </section>
  );
}
