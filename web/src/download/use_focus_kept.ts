// When the panel's focused control goes away (Pause turns into Resume, Retry starts a run), focus moves to the
// panel's first control that can take it, or to the panel itself, instead of falling back to the page body.

import { useEffect, useRef, type RefObject } from "react";

export function useFocusKept(panel: RefObject<HTMLElement | null>) {
  const inside = useRef(false);
  useEffect(() => {
    const track = (event: FocusEvent) => {
      inside.current = panel.current !== null && event.target instanceof Node && panel.current.contains(event.target);
    };
    document.addEventListener("focusin", track);
    return () => document.removeEventListener("focusin", track);
  }, [panel]);
  // After every render: only a panel that had the focus, and lost it to nothing, takes it back.
  useEffect(() => {
    const active = document.activeElement;
    if (!inside.current || !panel.current || (active !== null && active !== document.body)) return;
    const control = panel.current.querySelector<HTMLElement>(".button-row button:not([disabled])");
    (control ?? panel.current).focus();
  });
}
