// Four buttons that open the website, wiki, registration page and community chat in the browser.

import { useEffect, useState, type ComponentType } from "react";
import { BookIcon, ChatIcon, GlobeIcon, PersonAddIcon } from "../layout/icons";
import { errorText, invoke, openUrl } from "../native/bridge";

const LINKS: { label: string; key: string; Icon: ComponentType<{ size?: number }> }[] = [
  { label: "Website", key: "WEBSITE_URL", Icon: GlobeIcon },
  { label: "Wiki", key: "WIKI_URL", Icon: BookIcon },
  { label: "Register", key: "REGISTER_URL", Icon: PersonAddIcon },
  { label: "Discord", key: "DISCORD_INVITE", Icon: ChatIcon },
];

export function LinksPanel() {
  const [addresses, setAddresses] = useState<string[]>(["", "", "", ""]);

  useEffect(() => {
    let removed = false;
    // All four are stored together, so one failed lookup leaves every button inert.
    Promise.all(LINKS.map(({ key }) => invoke<unknown>("get_config", { key }))).then(
      (values) => {
        if (!removed) setAddresses(values.map((value) => (typeof value === "string" ? value : "")));
      },
      (error: unknown) => console.error("Failed to load links:", errorText(error)),
    );
    return () => {
      removed = true;
    };
  }, []);

  return (
    <nav className="links-panel">
      {LINKS.map(({ label, Icon }, index) => (
        <button
          key={label}
          type="button"
          className="link-button"
          onClick={() => {
            const address = addresses[index];
            if (address) openUrl(address).catch((error: unknown) => console.error("Failed to open link:", errorText(error)));
          }}
        >
          <Icon size={20} />
          {label}
        </button>
      ))}
    </nav>
  );
}
