import type { UIEvent } from "react";
import type { ScreenProps } from "./props";
import type { SealGate } from "../model";
import { CLAIMS } from "../model";
import { countNonBlank, hasCompleteExemplar } from "../gate";
import { notReadyReasons, reviewText, scrolledToEnd, sealEnabled } from "../state";
import { isBlank } from "../whitespace";
import { TEXTS } from "../screenTexts";

const REVIEW_HELP = {
  authored: TEXTS.reviewNativeHelp,
  "not-accepted": TEXTS.reviewNotAcceptedHelp,
  walkthrough: TEXTS.reviewWalkthroughHelp,
} as const;

export function ReviewScreen(props: ScreenProps & { gate: SealGate; preview: string }) {
  const { page, busy, coreMode, actions, gate, preview } = props;
  const { draft } = page;
  const reasons = notReadyReasons(gate, page);
  const canSeal = sealEnabled(page, gate, coreMode, busy);
  const onScroll = (event: UIEvent<HTMLElement>) => {
    const el = event.currentTarget;
    if (scrolledToEnd(el.scrollTop, el.clientHeight, el.scrollHeight)) actions.setReviewed(true);
  };
  // Which texts describe the soul.md shown: authored natively, not accepted by the
  // native core (refused, or the call failed), or a walkthrough without the core.
  const textKind = page.authorCoreReal ? "authored" : coreMode === "native" ? "not-accepted" : "walkthrough";
  const sealLabel = busy ? "Sealing…" : coreMode === "native" ? "Seal the bedrock" : "Desktop app required to seal";

  return (
    <section className="screen review" aria-busy={busy} aria-labelledby="review-heading">
      <p className="eyebrow">Review before sealing</p>
      <h1 id="review-heading" tabIndex={-1}>Read what will be sealed</h1>
      <p className="lede">
        Two lanes. Bedrock becomes the fixed sealed floor. Lived material can evolve later without rewriting the
        seal — as long as bedrock stays put.
      </p>
      <div className="lanes">
        <section className="lane bedrock" aria-labelledby="lane-bedrock">
          <h2 id="lane-bedrock">Bedrock — sealed</h2>
          <p>Identity, signature, hard commitments, refusals, exemplars.</p>
          <ul>
            <li className="user-text">
              <strong>
                <bdi>{draft.identity.name === "" ? "Untitled" : draft.identity.name}</bdi>
              </strong>
              {" · "}
              <bdi>{draft.identity.pronouns === "" ? "pronouns pending" : draft.identity.pronouns}</bdi>
            </li>
            <li>{`${countNonBlank(draft.axioms)} bedrock commitments`}</li>
            <li>{`${countNonBlank(draft.refusals)} hard refusals`}</li>
            <li>{hasCompleteExemplar(draft) ? "1+ exemplars" : "exemplars missing"}</li>
          </ul>
        </section>
        <section className="lane lived" aria-labelledby="lane-lived">
          <h2 id="lane-lived">Lived — amendable</h2>
          <p>Practices and evolving material. Edits here should not break a seal alone.</p>
          <ul>
            <li>{`Disciplines: ${isBlank(draft.disciplines) ? "none yet" : "present"}`}</li>
            <li>Relationship grammar (tone may soften over time in practice notes)</li>
            <li>Soft policies &amp; dedications</li>
          </ul>
        </section>
      </div>
      <p className="note">{CLAIMS.seal}</p>
      {textKind === "walkthrough" ? <p className="note warn">{TEXTS.reviewWalkthroughNote}</p> : null}
      {reasons.length > 0 ? (
        <div className="verdict" data-verdict="INCOMPLETE">
          <h2>Not ready to seal</h2>
          <ul>
            {reasons.map((reason) => (
              <li key={reason} className="user-text" dir="auto">
                {reason}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <h2 className="review-text-heading">
        {textKind === "authored" ? (
          <>
            Exact <code>soul.md</code> authored by kvr-core
          </>
        ) : textKind === "not-accepted" ? (
          <>
            Draft <code>soul.md</code> not accepted by kvr-core
          </>
        ) : (
          <>
            Draft walkthrough <code>soul.md</code>
          </>
        )}
      </h2>
      <p className="help">{REVIEW_HELP[textKind]}</p>
      <pre
        className="review-text"
        tabIndex={0}
        role="region"
        aria-label="Exact soul markdown to be sealed"
        onScroll={onScroll}
      >
        {reviewText(page, preview)}
      </pre>
      <div className="confirmations">
        <label className="check">
          <input
            type="checkbox"
            checked={page.reviewedSoulMd}
            disabled={busy}
            onChange={(event) => actions.setReviewed(event.target.checked)}
          />
          I have reviewed the exact soul text above.
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={page.acknowledgedBedrock}
            disabled={busy}
            onChange={(event) => actions.setAcknowledged(event.target.checked)}
          />
          I understand that bedrock edits change the sealed record.
        </label>
      </div>
      <div className="actions">
        <button type="button" className="button" disabled={busy} onClick={actions.backFromReview}>
          Back to mapping
        </button>
        <button type="button" className="button primary" disabled={!canSeal} onClick={actions.seal}>
          {sealLabel}
        </button>
      </div>
    </section>
  );
}
