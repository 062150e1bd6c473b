// Page entry: installs the styles and mounts the launcher.

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installStyles } from "./styles";

installStyles();
const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
