// The news column: loads the website's news once and lists it.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { messages } from "../i18n/catalog";
import { errorText, invoke } from "../native/bridge";
import { fetchNews, type NewsEntry } from "./news_model";
import { NewsItem } from "./NewsItem";
import { wholeEntriesHeight } from "./whole_entries";

/** Keeps the list's height at the bottom of its last whole entry, as the room or the scroll position changes. */
function useWholeEntries(
  viewport: RefObject<HTMLDivElement | null>,
  list: RefObject<HTMLDivElement | null>,
  entries: unknown,
) {
  const [height, setHeight] = useState<number | undefined>(undefined);
  useEffect(() => {
    const room = viewport.current;
    const scroller = list.current;
    if (!room || !scroller) return;
    const measure = () => {
      const items = Array.from(scroller.children) as HTMLElement[];
      const edges = items.map((item) => [item.offsetTop, item.offsetTop + item.offsetHeight] as const);
      setHeight(wholeEntriesHeight(room.clientHeight, scroller.scrollTop, edges));
    };
    measure();
    scroller.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(room);
    return () => {
      scroller.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [viewport, list, entries]);
  return height;
}

export function NewsFeed() {
  const [entries, setEntries] = useState<NewsEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const viewport = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listHeight = useWholeEntries(viewport, list, entries);

  useLayoutEffect(() => {
    let removed = false;
    invoke<string>("get_config", { key: "API_URL" })
      .then((apiUrl) => fetchNews(apiUrl))
      .then(
        (loaded) => {
          if (!removed) setEntries(loaded);
        },
        (error: unknown) => console.error("Error fetching news:", errorText(error)),
      )
      .finally(() => {
        if (!removed) setLoading(false);
      });
    return () => {
      removed = true;
    };
  }, []);

  return (
    <section className="news-feed">
      <div className="news-header">
        <h2>{messages.news}</h2>
        <div className="rule" />
      </div>
      <div className="news-viewport" ref={viewport}>
        <div className="news-list" ref={list} style={{ maxHeight: listHeight }}>
        {loading ? (
          <div className="news-loading" role="progressbar" aria-label={messages.loadingNews}>
            <div className="spinner" />
          </div>
        ) : entries.length === 0 ? (
          <p className="news-empty text-body">{messages.noNews}</p>
        ) : (
          entries.map((entry, index) => <NewsItem key={index} entry={entry} />)
        )}
        </div>
      </div>
    </section>
  );
}
