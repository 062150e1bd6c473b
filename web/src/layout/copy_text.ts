// Copying a text the page shows: through the clipboard interface, or where that is not offered, by selecting the
// shown text and asking for a copy, so that Ctrl+C works at worst.

/** Copies `text`; `shown` is the element that shows it, selected when the clipboard refuses. True when copied. */
export async function copyText(text: string, shown: HTMLElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused: fall back to the selection.
  }
  if (!shown) return false;
  const range = document.createRange();
  range.selectNodeContents(shown);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  }
}
