// The news document: fetching it, reading its entries, and the label and colour of each tag.

import { messages, type MessageKey } from "../i18n/catalog";

export interface NewsEntry {
  type?: string;
  title?: string;
  date?: string;
  link?: string;
}

export const NEWS_PATH = "/launcher/news.php";
export const NEWS_FETCH_ERROR = "Failed to fetch news";
export const DEFAULT_TAG_COLOUR = "#a0a0a0";

const TAG_COLOURS: Record<string, string> = {
  update: "#00aeff",
  event: "#f2af4e",
  hotfix: "#ff4444",
  news: "#4caf50",
};

// The known tags in the page's language; any other tag is shown as the document names it.
const TAG_LABELS: Record<string, MessageKey> = {
  update: "newsTagUpdate",
  event: "newsTagEvent",
  hotfix: "newsTagHotfix",
  news: "newsTagNews",
};

export function tagLabel(type: string | undefined): string {
  if (type === undefined) return "";
  return Object.hasOwn(TAG_LABELS, type) ? messages[TAG_LABELS[type]] : type.toUpperCase();
}

export function tagColour(type: unknown): string {
  return typeof type === "string" && Object.hasOwn(TAG_COLOURS, type) ? TAG_COLOURS[type] : DEFAULT_TAG_COLOUR;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** Entries of a parsed news document; anything but an array of objects counts as no news. */
export function readNewsEntries(document: unknown): NewsEntry[] {
  if (!Array.isArray(document) || !document.every(isRecord)) return [];
  return document.map((entry) => ({
    type: text(entry.type),
    title: text(entry.title),
    date: text(entry.date),
    link: text(entry.link),
  }));
}

/** Fetches the news document under the API address; rejects with NEWS_FETCH_ERROR on a non-2xx status. */
export async function fetchNews(apiUrl: string, fetcher: typeof fetch = fetch): Promise<NewsEntry[]> {
  const response = await fetcher(`${apiUrl}${NEWS_PATH}`);
  if (!response.ok) throw new Error(NEWS_FETCH_ERROR);
  return readNewsEntries(await response.json());
}
