// How much of the news list to show so that no entry is cut off at the bottom edge.

/**
 * The visible height of a list scrolled to `scrollTop` that ends under the last entry fitting whole into
 * `available` pixels. `entries` are the [top, bottom] edges of each entry within the list's content, in order.
 * When not even one entry fits, the list keeps the whole available height (a tall entry then scrolls).
 */
export function wholeEntriesHeight(
  available: number,
  scrollTop: number,
  entries: readonly (readonly [number, number])[],
): number {
  let height = 0;
  for (const [, bottom] of entries) {
    if (bottom <= scrollTop) continue;
    if (bottom - scrollTop > available) break;
    height = bottom - scrollTop;
  }
  return height > 0 ? Math.ceil(height) : available;
}
