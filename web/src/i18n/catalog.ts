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

/** What the player chose in the settings: a language, or the system's. */
export type LanguageChoice = Language | "system";
export const LANGUAGE_CHOICES: readonly LanguageChoice[] = ["system", ...(Object.keys(CATALOGS) as Language[])];
/** Each language's name in that language, as the choice lists it. */
export const LANGUAGE_NAMES: Record<Language, string> = { en: "English", es: "Español", pl: "Polski" };

export function isLanguageChoice(value: unknown): value is LanguageChoice {
  return value === "system" || (typeof value === "string" && isLanguage(value));
}

/** The page's language: the system's until choose() names another. */
export let language: Language = systemLanguage();
/** The texts the page shows, in `language`. Modules that keep texts read them once, when they first load. */
export let messages: Messages = CATALOGS[language];

/** Sets the page's language; called once at start-up, before the modules that keep texts load. */
export function choose(choice: LanguageChoice): void {
  language = choice === "system" ? systemLanguage() : choice;
  messages = CATALOGS[language];
}

/** A decimal number as the page's language writes it ("1.5" in English, "1,5" in Spanish and Polish). */
export function localDecimal(text: string): string {
  const value = Number(text);
  if (!Number.isFinite(value)) return text;
  const decimals = text.includes(".") ? text.length - text.indexOf(".") - 1 : 0;
  return new Intl.NumberFormat(language, { minimumFractionDigits: decimals, maximumFractionDigits: decimals, useGrouping: false }).format(value);
}
