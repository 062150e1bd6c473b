import { describe, expect, it } from "vitest";
import { DEFAULT_TAG_COLOUR, NEWS_FETCH_ERROR, fetchNews, readNewsEntries, tagColour, tagLabel } from "./news_model";

describe("tag colours", () => {
  it.each([
    ["update", "#00aeff"],
    ["event", "#f2af4e"],
    ["hotfix", "#ff4444"],
    ["news", "#4caf50"],
    ["patch", DEFAULT_TAG_COLOUR],
    ["Hotfix", DEFAULT_TAG_COLOUR],
    ["constructor", DEFAULT_TAG_COLOUR],
    [undefined, DEFAULT_TAG_COLOUR],
  ])("%s -> %s", (type, colour) => {
    expect(tagColour(type)).toBe(colour);
  });
});

describe("readNewsEntries", () => {
  it("keeps the four fields verbatim and in order", () => {
    const entries = readNewsEntries([
      { type: "hotfix", title: "Fix", date: "Jan 31", link: "https://x.example/1", extra: 1 },
      { type: "news", title: "Hello", date: "2025-01-31" },
    ]);
    expect(entries).toEqual([
      { type: "hotfix", title: "Fix", date: "Jan 31", link: "https://x.example/1" },
      { type: "news", title: "Hello", date: "2025-01-31", link: undefined },
    ]);
  });

  it.each([[{ items: [] }], ["text"], [42], [null], [[1, 2]], [[{ title: "ok" }, "bad"]], [[[]]]])(
    "treats %j as no news",
    (document) => {
      expect(readNewsEntries(document)).toEqual([]);
    },
  );
});

describe("fetchNews", () => {
  function fakeFetch(status: number, body: string, seen: string[] = []): typeof fetch {
    return (async (url: string) => {
      seen.push(url);
      return new Response(body, { status });
    }) as unknown as typeof fetch;
  }

  it("asks the news address under the API address", async () => {
    const seen: string[] = [];
    const entries = await fetchNews("https://api.example", fakeFetch(200, '[{"title":"a"}]', seen));
    expect(seen).toEqual(["https://api.example/launcher/news.php"]);
    expect(entries).toHaveLength(1);
  });

  it.each([404, 500, 302])("status %d fails with the fixed text", async (status) => {
    await expect(fetchNews("https://api.example", fakeFetch(status, "[]"))).rejects.toThrow(NEWS_FETCH_ERROR);
  });

  it("rejects a body that is not JSON", async () => {
    await expect(fetchNews("https://api.example", fakeFetch(200, "<html>"))).rejects.toThrow();
  });
});

describe("tagLabel", () => {
  it.each([
    ["update", "UPDATE"],
    ["hotfix", "HOTFIX"],
    ["maintenance", "MAINTENANCE"],
    ["Update", "UPDATE"],
    ["constructor", "CONSTRUCTOR"],
    [undefined, ""],
  ])("%j -> %s", (type, label) => {
    expect(tagLabel(type)).toBe(label);
  });
});
