// Line icons drawn for the launcher (24 × 24 grid, stroked in the current colour).

import type { ReactNode } from "react";

interface IconProps {
  size?: number;
  className?: string;
}

function icon(name: string, body: ReactNode) {
  function Icon({ size = 20, className }: IconProps) {
    return (
      <svg
        className={className}
        data-icon={name}
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
      >
        {body}
      </svg>
    );
  }
  Icon.displayName = `${name}Icon`;
  return Icon;
}

export const GearIcon = icon(
  "gear",
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
    <circle cx="12" cy="12" r="6.5" />
  </>,
);
export const CloseIcon = icon("close", <path d="M6 6l12 12M18 6L6 18" />);
export const GlobeIcon = icon(
  "globe",
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
  </>,
);
export const BookIcon = icon(
  "book",
  <path d="M12 6.5C10 5 7 4.5 3 5v13c4-.5 7 0 9 1.5 2-1.5 5-2 9-1.5V5c-4-.5-7 0-9 1.5zM12 6.5v13" />,
);
export const PersonAddIcon = icon(
  "person-add",
  <>
    <circle cx="9" cy="8" r="3.5" />
    <path d="M2.5 20c.6-3.6 3.2-5.5 6.5-5.5s5.9 1.9 6.5 5.5M19 8v6M16 11h6" />
  </>,
);
export const ChatIcon = icon(
  "chat",
  <>
    <path d="M3 5.5h11v7H8l-3 2.5v-2.5H3z" />
    <path d="M17 9h4v7h-2v2.5L16 16h-5v-1.5" />
  </>,
);
export const TrayDownloadIcon = icon("tray-download", <path d="M12 3v11M7.5 9.5L12 14l4.5-4.5M4 14v5.5h16V14" />);
export const WarningIcon = icon("warning", <path d="M12 3.5L2.5 20h19zM12 10v4.5M12 17.2v.3" />);
export const PauseIcon = icon("pause", <path d="M9 5v14M15 5v14" />);
export const MinimizeIcon = icon("minimize", <path d="M6 18h12" />);
export const RetryIcon = icon("retry", <path d="M20 12a8 8 0 1 1-2.3-5.6M20 4v4.5h-4.5" />);
export const PlayIcon = ({ size = 20, className }: IconProps) => (
  <svg className={className} data-icon="play" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
    <path d="M8 5v14l11-7z" fill="currentColor" />
  </svg>
);
export const WrenchIcon = icon(
  "wrench",
  <path d="M14.5 6.5a4 4 0 0 0 5 5l-8.8 8.8a2.1 2.1 0 0 1-3-3l8.8-8.8zM14.5 6.5a4 4 0 0 1 5-3.3l-2.7 2.7.3 2.3 2.3.3 2.7-2.7a4 4 0 0 1-3.3 5" />,
);
export const ShieldCheckIcon = icon("shield-check", <path d="M12 3l7.5 3v5.5c0 4.5-3.2 8.2-7.5 9.5-4.3-1.3-7.5-5-7.5-9.5V6zM8.5 12l2.5 2.5 4.5-4.5" />);
