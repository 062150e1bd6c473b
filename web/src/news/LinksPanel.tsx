// Four buttons that open the website, wiki, registration page and community chat in the browser.

import { useLayoutEffect, useState, type ComponentType } from "react";
import { messages, type Messages } from "../i18n/catalog";
import { BookIcon, ChatIcon, GlobeIcon, PersonAddIcon } from "../layout/icons";
import { openLink } from "../layout/OpenFailureNotice";
import { errorText, invoke } from "../native/bridge";

const LINKS: { label: keyof Messages; key: string; Icon: ComponentType<{ size?: number }> }[] = [
  { label: "linkWebsite", key: "WEBSITE_URL", Icon: GlobeIcon },
  { label: "linkWiki", key: "WIKI_URL", Icon: BookIcon },
  { label: "linkRegister", key: "REGISTER_URL", Icon: PersonAddIcon },
  { label: "linkDiscord", key: "DISCORD_INVITE", Icon: ChatIcon },
];

export function LinksPanel() {
  const [addresses, setAddresses] = useState<string[]>(["", "", "", ""]);

  useLayoutEffect(() => {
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
          className="link-button frosted-10"
          onClick={() => {
            const address = addresses[index];
            if (address) openLink(address);
          }}
        >
          <Icon size={20} />
          {messages[label]}
        </button>
      ))}
    </nav>
  );
}
