// Page entry: sets the document's language and title, brings in the style sheet and mounts the launcher.

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { language, messages } from "./i18n/catalog";
import "./styles";

document.documentElement.lang = language;
document.title = messages.documentTitle;
const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
