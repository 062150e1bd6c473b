// The page's own title bar: logo, window drag from the bar, settings gear, minimise and close (which pauses a
// running download first).

import { useState, type MouseEvent, type Ref } from "react";
import logoUrl from "../assets/logo.svg";
import { closeWindow } from "../download/window_close";
import { messages } from "../i18n/catalog";
import { appWindow, errorText } from "../native/bridge";
import { CloseIcon, GearIcon, MinimizeIcon } from "./icons";

interface TitleBarProps {
  onSettingsClick: () => void;
  settingsButtonRef?: Ref<HTMLButtonElement>;
}

export function TitleBar({ onSettingsClick, settingsButtonRef }: TitleBarProps) {
  const [dragging, setDragging] = useState(false);

  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if ((event.target as Element).closest("button")) return;
    setDragging(true);
    appWindow
      .startDragging()
      .catch((error: unknown) => console.error("Window drag failed:", errorText(error)))
      .finally(() => setDragging(false));
  };

  return (
    <header className={dragging ? "title-bar dragging" : "title-bar"} onMouseDown={onMouseDown} data-testid="title-bar">
      <h1 className="title-bar-heading">
        <img className="title-bar-logo" src={logoUrl} alt={messages.logo} draggable={false} />
      </h1>
      <div className="title-bar-buttons">
        <button type="button" ref={settingsButtonRef} className="icon-button gear" aria-label={messages.settings} onClick={onSettingsClick}>
          <GearIcon size={18} />
        </button>
        <button
          type="button"
          className="icon-button minimize"
          aria-label={messages.minimize}
          onClick={() => appWindow.minimize().catch((error: unknown) => console.error("Window minimize failed:", errorText(error)))}
        >
          <MinimizeIcon size={18} />
        </button>
        <button type="button" className="icon-button close" aria-label={messages.closeWindow} onClick={() => void closeWindow()}>
          <CloseIcon size={18} />
        </button>
      </div>
    </header>
  );
}
