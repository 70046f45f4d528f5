import type { ReactNode } from "react";
import type { ScreenProps } from "./props";
import { CLAIMS } from "../model";
import { TEXTS } from "../screenTexts";

function coreLine({ coreMode, coreInfo }: Pick<ScreenProps, "coreMode" | "coreInfo">): string {
  if (coreMode === "detecting") return TEXTS.coreChecking;
  if (coreMode === "native") {
    const version = typeof coreInfo?.version === "string" && coreInfo.version !== "" ? coreInfo.version : "ready";
    return `kvr-core ${version}`;
  }
  return TEXTS.coreWalkthrough;
}

function ProofDrawer({ page, coreMode, coreInfo }: ScreenProps) {
  const name = typeof coreInfo?.name === "string" && coreInfo.name !== "" ? coreInfo.name : "kvr-core";
  const label =
    typeof coreInfo?.buildLabel === "string" && coreInfo.buildLabel !== "" ? coreInfo.buildLabel : "desktop";
  const { receipt } = page;
  return (
    <details className="proof-drawer">
      <summary>Proof drawer — hashes &amp; claim limits</summary>
      <p>{`${CLAIMS.seal} ${CLAIMS.verify}`}</p>
      <p className="proof-mode">
        {coreMode === "native"
          ? `Core: ${name} · ${label}. Installer trust is checked outside the app by the operating system and release artifacts.`
          : TEXTS.proofWalkthroughMode}
      </p>
      {receipt ? (
        <dl className="receipt-list">
          <dt>soul_id</dt>
          <dd dir="auto">{receipt.soulId}</dd>
          <dt>bedrock</dt>
          <dd dir="auto">{receipt.bedrockHash}</dd>
          <dt>genesis</dt>
          <dd dir="auto">{receipt.genesisSha}</dd>
          <dt>kind</dt>
          <dd dir="auto">{`${receipt.sealKind} · kvr-core`}</dd>
        </dl>
      ) : (
        <p className="proof-empty">{TEXTS.proofNoSeal}</p>
      )}
    </details>
  );
}

export function Frame(props: ScreenProps & { toast: string | null; children: ReactNode }) {
  const { page, busy, toast, children } = props;
  const chip = page.state === "empty" ? "ready" : page.state;
  return (
    <>
      <header className="topbar">
        <div className="brand">
          <span className="brand-mark">KVR Studio</span>
          <span className="brand-line">
            Map · review · seal · verify · export · <strong>{coreLine(props)}</strong>
          </span>
        </div>
        <span className="state-chip" data-state={page.state} aria-live="polite">
          <span className="state-dot" aria-hidden="true">
            ●
          </span>
          {chip}
          {busy ? " · working" : ""}
        </span>
      </header>
      <main className="main">
        {children}
        <ProofDrawer {...props} />
        <p className="footer-note">{TEXTS.footer}</p>
      </main>
      {toast ? (
        <div className="toast" role="status" dir="auto">
          {toast}
        </div>
      ) : null}
    </>
  );
}
