// Picks the page's language from the system's preference and fills placeholders such as "{version}".

import { en, type Messages } from "./en";
import { es } from "./es";
import { pl } from "./pl";

export type { Messages, MessageKey } from "./en";

export const CATALOGS = { en, es, pl } as const satisfies Record<string, Messages>;
export type Language = keyof typeof CATALOGS;
export const FALLBACK_LANGUAGE: Language = "en";

function isLanguage(code: string): code is Language {
  return Object.hasOwn(CATALOGS, code);
}

/** The first preferred tag ("pl-PL", "es", "es-419" …) whose primary subtag has a catalog; English otherwise. */
export function pickLanguage(preferred: readonly (string | undefined | null)[]): Language {
  for (const tag of preferred) {
    if (typeof tag !== "string") continue;
    const primary = tag.trim().split(/[-_]/)[0].toLowerCase();
    if (isLanguage(primary)) return primary;
  }
  return FALLBACK_LANGUAGE;
}

/** The system's order of preference: navigator.languages first, then navigator.language. */
export function systemLanguage(nav: Pick<Navigator, "language" | "languages"> | undefined = globalThis.navigator): Language {
  if (!nav) return FALLBACK_LANGUAGE;
  return pickLanguage([...(nav.languages ?? []), nav.language]);
}

/** Splits a template at its "{name}" placeholders: literal parts at even indices, names at odd ones. */
export function splitTemplate(template: string): string[] {
  return template.split(/\{(\w+)\}/);
}

/** The template with each "{name}" replaced; unknown names stay as written so a gap is visible. */
export function fill(template: string, values: Record<string, string | number>): string {
  return splitTemplate(template)
    .map((part, index) => (index % 2 === 1 ? (Object.hasOwn(values, part) ? String(values[part]) : `{${part}}`) : part))
    .join("");
}

export const language: Language = systemLanguage();
/** The texts the page shows, in the system's language. */
export const messages: Messages = CATALOGS[language];
