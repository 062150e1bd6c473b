// Page entry: applies the player's language choice and download speed limit, sets the document's language and
// title, brings in the style sheet and mounts the launcher. The launcher's modules load only after the choice is
// applied, since they keep their texts from when they load.

import { createRoot } from "react-dom/client";
import { choose, language, messages, type LanguageChoice } from "./i18n/catalog";
import { errorText } from "./native/bridge";
import { applyStoredDownloadLimit } from "./settings/download_limit";
import { readLanguageChoice } from "./settings/settings_store";
import "./styles";

// A bridge that does not answer must not keep the window empty: the system's language is used then.
const CHOICE_WAIT_MS = 500;

async function start() {
  const waited = new Promise<LanguageChoice>((resolve) => setTimeout(() => resolve("system"), CHOICE_WAIT_MS));
  // The stored speed limit goes to the native side before the first download starts, unless the bridge is slow.
  const limited = applyStoredDownloadLimit().catch((error: unknown) => console.error("Download limit not applied:", errorText(error)));
  const [choice] = await Promise.all([Promise.race([readLanguageChoice(), waited]), Promise.race([limited, waited])]);
  choose(choice);
  document.documentElement.lang = language;
  document.title = messages.documentTitle;
  const { App } = await import("./App");
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<App />);
}

void start();
