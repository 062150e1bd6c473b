// One news entry: coloured tag, verbatim date, title; clickable only when it has a link.

import { errorText, openUrl } from "../native/bridge";
import { tagColour, type NewsEntry } from "./news_model";

export function NewsItem({ entry }: { entry: NewsEntry }) {
  const colour = tagColour(entry.type);
  const link = entry.link;
  const open = link
    ? () => openUrl(link).catch((error: unknown) => console.error("Failed to open link:", errorText(error)))
    : undefined;
  return (
    <article className={link ? "news-item linked" : "news-item"} onClick={open} data-linked={Boolean(link)}>
      <div className="news-item-meta">
        <span className="news-tag" style={{ color: colour, background: `${colour}22` }}>
          {(entry.type ?? "").toUpperCase()}
        </span>
        <span className="text-caption text-secondary news-date">{entry.date}</span>
      </div>
      <div className="news-title">{entry.title}</div>
    </article>
  );
}
