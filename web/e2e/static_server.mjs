// A tiny loopback server for the built page, plus a stand-in news API under /api/<variant>/launcher/news.php.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".jpg": "image/jpeg",
  ".css": "text/css",
};

export const NEWS_ALL_TAGS = [
  { type: "update", title: "Client 3.2 is out", date: "2025-01-31", link: "https://www.quorvin.example/news/32" },
  { type: "event", title: "Harvest festival begins", date: "Jan 31", link: "https://www.quorvin.example/news/harvest" },
  { type: "hotfix", title: "Fixed the bridge crash", date: "31.01.2025" },
  { type: "news", title: "Server move on Sunday", date: "yesterday, 18:00", link: "" },
  { type: "patch", title: "Balance notes", date: "2025-W05" },
];

const NEWS = {
  all: { status: 200, body: JSON.stringify(NEWS_ALL_TAGS) },
  empty: { status: 200, body: "[]" },
  object: { status: 200, body: JSON.stringify({ items: NEWS_ALL_TAGS }) },
  broken: { status: 200, body: "<html>maintenance</html>" },
  error: { status: 500, body: "[]" },
};

/** Serves root on 127.0.0.1 at a free port; resolves to { url, close }. */
export async function startServer(root) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    const news = /^\/api\/([a-z]+)\/launcher\/news\.php$/.exec(path);
    if (news) {
      const variant = NEWS[news[1]] ?? NEWS.error;
      response.writeHead(variant.status, { "content-type": "application/json" });
      response.end(variant.body);
      return;
    }
    const relative = normalize(path).replace(/^(\.\.[/\\])+/, "");
    const file = join(root, relative === "/" ? "index.html" : relative);
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(200, { "content-type": TYPES[".html"] });
      response.end(await readFile(join(root, "index.html")));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}
