import { useEffect, useRef } from "react";

// A result that appears below the fold is brought into view when it appears or changes
// (`key`), so that the person sees the outcome of what they just did. Runs after the root's
// scroll to the top of a new screen (a layout effect there).
export function useReveal<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (key === null || key === undefined) return;
    ref.current?.scrollIntoView({ block: "nearest" });
  }, [key]);
  return ref;
}
