// Where the focus goes once a command has answered. A native dialog, and the control that
// is disabled while its command runs, both drop the focus to the page body, where Enter
// does nothing and Tab starts over. So it goes back to the control that started the
// command, or to the heading of the result that the command showed on the same screen
// (marked `data-result-heading`). A command that changes the screen leaves the focus to
// the new screen's own heading.
import { useCallback, useEffect, useMemo, useRef } from "react";
import type { RefObject } from "react";

export type FocusAfter = "result" | "opener";

interface Started {
  opener: HTMLElement | null;
  screen: string;
}

interface Settled {
  target: FocusAfter;
  opener: HTMLElement | null;
}

export function useFocusReturn(rootRef: RefObject<HTMLElement | null>, busy: boolean) {
  const started = useRef<Started | null>(null);
  const settled = useRef<Settled | null>(null);

  const begin = useCallback((screen: string) => {
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    started.current = { opener, screen };
  }, []);

  const end = useCallback((target: FocusAfter, screen: string) => {
    const start = started.current;
    started.current = null;
    settled.current = start !== null && start.screen === screen ? { target, opener: start.opener } : null;
  }, []);

  // Once the controls are enabled again (the render where busy is false).
  useEffect(() => {
    if (busy) return;
    const pending = settled.current;
    settled.current = null;
    const root = rootRef.current;
    if (!pending || !root) return;
    if (pending.target === "result") {
      const heading = root.querySelector<HTMLElement>("[data-result-heading]");
      if (heading) {
        heading.focus({ preventScroll: true });
        return;
      }
    }
    const { opener } = pending;
    if (opener && opener.isConnected && !opener.matches(":disabled")) opener.focus();
    else root.querySelector<HTMLElement>(".screen h1")?.focus({ preventScroll: true });
  }, [busy, rootRef]);

  return useMemo(() => ({ begin, end }), [begin, end]);
}
