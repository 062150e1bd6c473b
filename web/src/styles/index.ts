// Puts the theme, the packaged faces and every component style into the document as one style sheet.
// "Outfit" draws Latin and Latin Extended; "Manrope", also packaged, draws the Cyrillic that Outfit lacks, so no
// glyph falls back to a system font that may be missing. Each face is its own woff2 file, fetched only when a
// text needs its range.

import manropeCyrillicExt from "@fontsource-variable/manrope/files/manrope-cyrillic-ext-wght-normal.woff2";
import manropeCyrillic from "@fontsource-variable/manrope/files/manrope-cyrillic-wght-normal.woff2";
import outfitLatinExt from "@fontsource-variable/outfit/files/outfit-latin-ext-wght-normal.woff2";
import outfitLatin from "@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2";
import base from "./base.css?inline";
import download from "./download.css?inline";
import panels from "./panels.css?inline";

export const FONT_FACES = [
  {
    family: "Outfit",
    url: outfitLatin,
    range:
      "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD",
  },
  {
    family: "Outfit",
    url: outfitLatinExt,
    range:
      "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
  },
  { family: "Manrope", url: manropeCyrillic, range: "U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116" },
  { family: "Manrope", url: manropeCyrillicExt, range: "U+0460-052F, U+1C80-1C8A, U+20B4, U+2DE0-2DFF, U+A640-A69F, U+FE2E-FE2F" },
];

const fontFaces = FONT_FACES.map(
  ({ family, url, range }) => `@font-face {
  font-family: '${family}';
  font-style: normal;
  font-display: swap;
  font-weight: 100 900;
  src: url(${url}) format('woff2');
  unicode-range: ${range};
}`,
).join("\n");

export function installStyles(doc: Document = document): void {
  const style = doc.createElement("style");
  style.textContent = [fontFaces, base, download, panels].join("\n");
  doc.head.appendChild(style);
}
