// The main grid: links and news side by side, the download panel across the bottom row.

import type { ReactNode } from "react";

interface MainLayoutProps {
  links: ReactNode;
  news: ReactNode;
  download: ReactNode;
}

export function MainLayout({ links, news, download }: MainLayoutProps) {
  return (
    <main className="main-layout">
      {links}
      {news}
      {download}
    </main>
  );
}
