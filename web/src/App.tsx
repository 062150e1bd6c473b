// Page root: background, overlay, self-update banner, title bar, main grid, the settings dialog and the notice of a
// link that could not be opened.

import { useCallback, useRef, useState } from "react";
import { DownloadPanel } from "./download/DownloadPanel";
import { MainLayout } from "./layout/MainLayout";
import { LinkFailures } from "./layout/OpenFailureNotice";
import { TitleBar } from "./layout/TitleBar";
import { LinksPanel } from "./news/LinksPanel";
import { NewsFeed } from "./news/NewsFeed";
import { SelfUpdateBanner } from "./self_update/SelfUpdateBanner";
import { SettingsDialog } from "./settings/SettingsDialog";

export function App() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const gear = useRef<HTMLButtonElement>(null);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  return (
    <div className="app-root">
      <div className="app-overlay" />
      <SelfUpdateBanner />
      <TitleBar onSettingsClick={() => setSettingsOpen(true)} settingsButtonRef={gear} />
      <MainLayout links={<LinksPanel />} news={<NewsFeed />} download={<DownloadPanel />} />
      <SettingsDialog open={settingsOpen} onClose={closeSettings} returnFocus={gear} />
      <LinkFailures />
    </div>
  );
}
