import type { ScreenProps } from "./props";
import type { SealReceipt } from "../model";

export function SealScreen({ page, busy, actions, receipt }: ScreenProps & { receipt: SealReceipt }) {
  return (
    <section className="screen seal" aria-labelledby="seal-heading">
      <p className="eyebrow">Sealed · kvr-core</p>
      <h1 id="seal-heading" tabIndex={-1}>Bedrock is KVR-sealed on this device</h1>
      <p className="lede">
        Hash-sealed with a local tamper-evident ledger. Not a private-key signature. Not proof of consciousness or
        continuous runtime. Digests and the stamped soul below were read back from kvr-core.
      </p>
      <section className="receipt-box" aria-label="Seal receipt">
        <p>Real KVR seal — soul_id, bedrock lock, genesis, and receipt were produced by kvr-core.</p>
        <p>
          Seal kind: <strong>{receipt.sealKind}</strong>
        </p>
        <dl className="receipt-list">
          <dt>soul_id</dt>
          <dd dir="auto">{receipt.soulId}</dd>
          <dt>bedrock hash</dt>
          <dd dir="auto">{receipt.bedrockHash}</dd>
          <dt>genesis</dt>
          <dd dir="auto">{receipt.genesisSha}</dd>
          <dt>receipt</dt>
          <dd dir="auto">{receipt.receiptHash}</dd>
        </dl>
      </section>
      <div className="actions">
        <button type="button" className="button" disabled={busy} onClick={actions.copyReceipt}>
          Copy receipt
        </button>
        <button type="button" className="button" disabled={busy} onClick={actions.saveCard}>
          {busy ? "Working…" : "Save verification card"}
        </button>
        <button type="button" className="button primary" disabled={busy} onClick={actions.goVerify}>
          Verify it
        </button>
      </div>
      <section className="sealed-preview" aria-labelledby="sealed-preview-heading">
        <h2 id="sealed-preview-heading">Sealed soul preview</h2>
        {/* it scrolls, so keyboard users must be able to reach it */}
        <pre tabIndex={0} aria-labelledby="sealed-preview-heading">
          {page.sealedSoulMd}
        </pre>
      </section>
    </section>
  );
}
