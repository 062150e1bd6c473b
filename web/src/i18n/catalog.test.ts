import { describe, expect, it } from "vitest";
import { CATALOGS, choose, fill, isLanguageChoice, language, localDecimal, pickLanguage, splitTemplate, systemLanguage } from "./catalog";
import { en } from "./en";

const placeholders = (text: string) => splitTemplate(text).filter((_, index) => index % 2 === 1).sort();

describe("message catalogs", () => {
  const keys = Object.keys(en).sort();

  it.each(Object.entries(CATALOGS))("%s has every English key, each a non-empty text with the same placeholders", (_, catalog) => {
    expect(Object.keys(catalog).sort()).toEqual(keys);
    for (const key of keys) {
      const text = (catalog as Record<string, unknown>)[key];
      expect(typeof text, key).toBe("string");
      expect((text as string).trim(), key).not.toBe("");
      expect(placeholders(text as string), key).toEqual(placeholders(en[key as keyof typeof en]));
    }
  });

  it("Spanish and Polish are translations, not copies of English", () => {
    // Brand names may stay the same; the sentences must not.
    for (const key of ["noNews", "updateWaiting", "gameRunning", "autoPlayCaption", "repairCaption"] as const) {
      expect(CATALOGS.es[key], key).not.toBe(en[key]);
      expect(CATALOGS.pl[key], key).not.toBe(en[key]);
    }
  });
});

describe("language choice", () => {
  it.each([
    [["pl-PL"], "pl"],
    [["es-419", "en-US"], "es"],
    [["es_ES"], "es"],
    [["PL"], "pl"],
    [["de-DE", "pl"], "pl"],
    [["de-DE", "fr"], "en"],
    [["en-GB", "pl"], "en"],
    [[], "en"],
    [[""], "en"],
    [[undefined, null, "es"], "es"],
    [["constructor"], "en"],
    [["__proto__"], "en"],
  ])("%j -> %s", (preferred, expected) => {
    expect(pickLanguage(preferred)).toBe(expected);
  });

  it("navigator.languages comes before navigator.language; no navigator means English", () => {
    expect(systemLanguage({ languages: ["pl-PL"], language: "es-ES" })).toBe("pl");
    expect(systemLanguage({ languages: [], language: "es-ES" })).toBe("es");
    expect(systemLanguage(undefined)).toBe("en");
  });
});

describe("fill", () => {
  it.each([
    ["Downloading update... {percent}%", { percent: 25 }, "Downloading update... 25%"],
    ["{a}{b}", { a: "x", b: "y" }, "xy"],
    ["Launcher update {version} available", {}, "Launcher update {version} available"],
    ["no placeholders", { a: 1 }, "no placeholders"],
    ["{toString}", {}, "{toString}"],
  ])("%s with %j", (template, values, expected) => {
    expect(fill(template, values)).toBe(expected);
  });
});

describe("the player's choice", () => {
  it.each([
    ["system", true],
    ["es", true],
    ["pl", true],
    ["de", false],
    ["", false],
    ["__proto__", false],
    [null, false],
    [1, false],
  ])("%j is a choice: %s", (value, expected) => {
    expect(isLanguageChoice(value)).toBe(expected);
  });

  it.each([
    ["en", "1.2", "1.2"],
    ["es", "1.2", "1,2"],
    ["pl", "0.5", "0,5"],
    ["pl", "312", "312"],
    ["es", "1024.25", "1024,25"],
    ["es", "not a number", "not a number"],
  ] as const)("in %s, %s reads %s", (chosen, text, expected) => {
    choose(chosen);
    try {
      expect(language).toBe(chosen);
      expect(localDecimal(text)).toBe(expected);
    } finally {
      choose("system");
    }
  });
});
