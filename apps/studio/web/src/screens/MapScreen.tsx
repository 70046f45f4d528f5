import type { ChangeEvent } from "react";
import type { ScreenProps } from "./props";
import { MAP_STEPS, STEP_ORDER } from "../model";
import { withExemplar, withIdentity, withListItem, withText } from "../state";
import { TEXTS } from "../screenTexts";

interface FieldProps {
  id: string;
  label: string;
  value: string;
  multiline?: boolean;
  autoComplete?: boolean;
  onChange(value: string): void;
}

function Field({ id, label, value, multiline, autoComplete, onChange }: FieldProps) {
  const change = (event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => onChange(event.target.value);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {multiline ? (
        <textarea id={id} dir="auto" value={value} rows={4} onChange={change} />
      ) : (
        <input
          id={id}
          type="text"
          dir="auto"
          value={value} autoComplete={autoComplete ? undefined : "off"} onChange={change} />
      )}
    </div>
  );
}

export function MapScreen({ page, busy, actions }: ScreenProps) {
  const { draft, mapStep } = page;
  const step = MAP_STEPS[mapStep];
  const position = STEP_ORDER.indexOf(mapStep);
  const last = position === STEP_ORDER.length - 1;
  const edit = actions.editDraft;
  const exemplar = draft.exemplars[0] ?? { context: "", output: "" };

  let fields;
  switch (mapStep) {
    case "identity":
      fields = (
        <>
          <Field id="f-name" label="Name" value={draft.identity.name} onChange={(v) => edit(withIdentity(draft, "name", v))} />
          <Field
            id="f-pronouns"
            label="Pronouns"
            value={draft.identity.pronouns}
            onChange={(v) => edit(withIdentity(draft, "pronouns", v))}
          />
          <Field
            id="f-lineage"
            label="Naming lineage"
            multiline
            value={draft.identity.namingLineage}
            onChange={(v) => edit(withIdentity(draft, "namingLineage", v))}
          />
          <Field
            id="f-role"
            label="Role (optional framing)"
            value={draft.identity.role}
            onChange={(v) => edit(withIdentity(draft, "role", v))}
          />
        </>
      );
      break;
    case "relationship":
      fields = (
        <Field
          id="f-relationship"
          label="Relationship grammar"
          multiline
          value={draft.relationship}
          onChange={(v) => edit(withText(draft, "relationship", v))}
        />
      );
      break;
    case "axioms":
    case "refusals": {
      const list = mapStep;
      const label = list === "axioms" ? "Commitment" : "Hard refusal";
      fields = draft[list].map((item, index) => (
        <Field
          key={`${list}-${index}`}
          id={`f-${list}-${index + 1}`}
          label={`${label} ${index + 1}`}
          multiline
          value={item}
          onChange={(v) => edit(withListItem(draft, list, index, v))}
        />
      ));
      break;
    }
    case "exemplars":
      fields = (
        <>
          <Field
            id="f-context"
            label="Context — what was asked"
            multiline
            value={exemplar.context}
            onChange={(v) => edit(withExemplar(draft, "context", v))}
          />
          <Field
            id="f-output"
            label="Output — how it should answer"
            multiline
            value={exemplar.output}
            onChange={(v) => edit(withExemplar(draft, "output", v))}
          />
          <Field
            id="f-signature"
            label="Signature mark (optional)"
            autoComplete
            value={draft.signature}
            onChange={(v) => edit(withText(draft, "signature", v))}
          />
          <Field
            id="f-closure"
            label="Closure line (optional)"
            autoComplete
            value={draft.closure}
            onChange={(v) => edit(withText(draft, "closure", v))}
          />
        </>
      );
      break;
    case "disciplines":
      fields = (
        <Field
          id="f-disciplines"
          label="Lived practices"
          multiline
          value={draft.disciplines}
          onChange={(v) => edit(withText(draft, "disciplines", v))}
        />
      );
      break;
  }

  return (
    <section className="screen map" aria-busy={busy} aria-labelledby="map-heading">
      <p className="eyebrow">{`Guided mapping · step ${position + 1} of ${STEP_ORDER.length}`}</p>
      <h1 id="map-heading" tabIndex={-1}>{step.title}</h1>
      <p className="lede">{step.prompt}</p>
      <nav className="progress" aria-label="Mapping progress">
        {STEP_ORDER.map((id, index) => (
          <button
            key={id}
            type="button"
            className="progress-step"
            data-active={index === position ? "true" : "false"}
            data-done={index < position ? "true" : "false"}
            aria-current={index === position ? "step" : undefined}
            disabled={busy}
            onClick={() => actions.goToStep(id)}
          >
            {MAP_STEPS[id].title}
          </button>
        ))}
      </nav>
      <aside className="why-box">
        <p className="why-tag">{`KVR · ${step.tag}`}</p>
        <p>
          <strong>Why we ask.</strong> {step.why}
        </p>
      </aside>
      <fieldset className="fields" disabled={busy}>
        <legend className="visually-hidden">{step.title}</legend>
        {fields}
      </fieldset>
      <div className="actions">
        <button type="button" className="button" disabled={busy} onClick={actions.backFromMapping}>
          Back
        </button>
        <button type="button" className="button primary" disabled={busy} onClick={actions.continueMapping}>
          {busy ? TEXTS.authoringBusy : last ? "Review the map" : "Continue"}
        </button>
      </div>
      <p className="footer-note map-note">
        This is still a <strong>draft</strong>. Nothing is sealed until you review the exact text that kvr-core
        authors and confirm it; unsealed answers live only in memory while this page is open.
      </p>
    </section>
  );
}
