// Puts the theme, the packaged "Outfit" face and every component style into the document as one style sheet.

import outfitLatin from "@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2?inline";
import base from "./base.css?inline";
import download from "./download.css?inline";
import panels from "./panels.css?inline";

const fontFace = `@font-face {
  font-family: 'Outfit';
  font-style: normal;
  font-display: swap;
  font-weight: 100 900;
  src: url(${outfitLatin}) format('woff2');
  unicode-range: U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD;
}`;

export function installStyles(doc: Document = document): void {
  const style = doc.createElement("style");
  style.textContent = [fontFace, base, download, panels].join("\n");
  doc.head.appendChild(style);
}
