import type { ScreenProps } from "./props";
import { CLAIMS } from "../model";
import heroUrl from "../assets/kvr-studio-hero.jpg";

const HERO_ALT = "A watercolor collage of a brass key, maps, an open journal, butterflies, and a woman reading.";

export function WelcomeScreen({ busy, actions }: ScreenProps) {
  const cards = [
    {
      title: "Map a new soul",
      line: "Guided path: answer one question at a time, then review before sealing.",
      run: actions.mapNewSoul,
    },
    {
      title: "Open and verify a soul",
      line: "Choose a sealed package folder for a read-only kvr-core integrity check.",
      run: actions.verifyChosenPackage,
    },
    {
      title: "Verify a soul",
      line: "Read-only integrity check. No edits. Clear results — not a security theater board.",
      run: actions.verifyChosenPackage,
    },
  ];
  return (
    <section className="screen welcome" aria-labelledby="welcome-heading">
      <p className="eyebrow">Quorvane</p>
      <h1 id="welcome-heading" tabIndex={-1}>Map who you are. Keep it on your device.</h1>
      <p className="lede">
        A calm studio for authoring an identity artifact you can inspect, seal, verify, and export — without a
        terminal.
      </p>
      <img className="hero" src={heroUrl} alt={HERO_ALT} decoding="async" width={1800} height={1004} />
      <p className="note">{CLAIMS.privacy}</p>
      <div className="choice-cards">
        {cards.map((card) => (
          <button key={card.title} type="button" className="choice-card" disabled={busy} onClick={card.run}>
            <span className="card-heading">{card.title}</span>
            <span className="card-line">{card.line}</span>
          </button>
        ))}
      </div>
      <button type="button" className="button sample-button" disabled={busy} onClick={actions.loadSample}>
        {busy ? "Waiting for the desktop window…" : "Walk through with sample draft"}
      </button>
    </section>
  );
}
