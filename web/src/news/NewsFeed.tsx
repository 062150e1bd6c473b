// The news column: loads the website's news once and lists it.

import { useLayoutEffect, useState } from "react";
import { messages } from "../i18n/catalog";
import { errorText, invoke } from "../native/bridge";
import { fetchNews, type NewsEntry } from "./news_model";
import { NewsItem } from "./NewsItem";

export function NewsFeed() {
  const [entries, setEntries] = useState<NewsEntry[]>([]);
  const [loading, setLoading] = useState(true);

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
      <div className="news-list">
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
    </section>
  );
}
