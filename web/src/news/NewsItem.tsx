// One news entry: coloured tag, verbatim date, title; a link (reachable by keyboard) only when it has an address.

import type { KeyboardEvent } from "react";
import { openLink } from "../layout/OpenFailureNotice";
import { tagColour, tagLabel, type NewsEntry } from "./news_model";

export function NewsItem({ entry }: { entry: NewsEntry }) {
  const colour = tagColour(entry.type);
  const link = entry.link;
  const body = (
    <>
      <div className="news-item-meta">
        <span className="news-tag" style={{ color: colour, background: `${colour}22` }}>
          {tagLabel(entry.type)}
        </span>
        <span className="text-caption text-secondary news-date">{entry.date}</span>
      </div>
      <div className="news-title">{entry.title}</div>
    </>
  );
  if (!link) {
    return (
      <article className="news-item" data-linked={false}>
        {body}
      </article>
    );
  }
  // A link in role only: the address goes to the system browser, never into an href the page could follow.
  const open = () => openLink(link);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    open();
  };
  return (
    <div className="news-item linked" role="link" tabIndex={0} onClick={open} onKeyDown={onKeyDown} data-linked={true}>
      {body}
    </div>
  );
}
