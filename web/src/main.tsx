// Page entry: applies the player's language choice, sets the document's language and title, brings in the style
// sheet and mounts the launcher. The launcher's modules load only after the choice is applied, since they keep
// their texts from when they load.

import { createRoot } from "react-dom/client";
import { choose, language, messages, type LanguageChoice } from "./i18n/catalog";
import { readLanguageChoice } from "./settings/settings_store";
import "./styles";

// A bridge that does not answer must not keep the window empty: the system's language is used then.
const CHOICE_WAIT_MS = 500;

async function start() {
  const waited = new Promise<LanguageChoice>((resolve) => setTimeout(() => resolve("system"), CHOICE_WAIT_MS));
  choose(await Promise.race([readLanguageChoice(), waited]));
  document.documentElement.lang = language;
  document.title = messages.documentTitle;
  const { App } = await import("./App");
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<App />);
}

void start();
