// A small set of line icons drawn on a 16-unit grid.
const PATHS: Record<string, string> = {
  library: "M2.5 2.5h3v11h-3zM6.5 2.5h3v11h-3zM10.2 3.2l2.8-.8 2.5 10.6-2.8.7z",
  folder: "M1.5 4.5v8h13v-6.5h-6.5l-1.5-1.5z",
  list: "M5 4h9M5 8h9M5 12h9M2 4h.5M2 8h.5M2 12h.5",
  search: "M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10zM10.5 10.5l4 4",
  plus: "M8 3v10M3 8h10",
  close: "M4 4l8 8M12 4l-8 8",
  bell: "M4 11V7a4 4 0 0 1 8 0v4l1 1.5H3zM6.5 14h3",
  user: "M8 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM2.5 14.5a5.5 5.5 0 0 1 11 0",
  doc: "M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3",
  trash: "M2.5 4h11M6 4V2.5h4V4M4 4l.7 10h6.6L12 4",
  refresh: "M13 8a5 5 0 1 1-1.5-3.5M13 2.5v3h-3",
  authors: "M5.5 7a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM1 14a4.5 4.5 0 0 1 9 0M11 7.5a2 2 0 1 0 0-4M12 10.5a3.5 3.5 0 0 1 3 3.5",
  filter: "M2 3h12L9.5 8.5V13l-3 1.5v-6z",
  pin: "M6 2h4l-.5 4 2.5 2.5H4L6.5 6zM8 8.5V14",
  sidebar: "M1.5 2.5h13v11h-13zM5.5 2.5v11",
  import: "M8 2v8M4.5 6.5L8 10l3.5-3.5M2.5 13.5h11",
  chevron: "M6 4l4 4-4 4",
  command: "M5 5h6v6H5zM5 5a2 2 0 1 1-2-2 2 2 0 0 1 2 2zM11 5a2 2 0 1 0 2-2 2 2 0 0 0-2 2zM5 11a2 2 0 1 0-2 2 2 2 0 0 0 2-2zM11 11a2 2 0 1 1 2 2 2 2 0 0 1-2-2z",
  lock: "M4 7.5h8v6.5H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5",
  note: "M3 2.5h10v11H3zM5.5 5.5h5M5.5 8h5M5.5 10.5h3",
  canvas: "M2.5 13.5l2-5 7-7 3 3-7 7zM9.5 3.5l3 3M2.5 13.5l2.5-.5",
  board: "M2 2.5h12v11H2zM6 2.5v11M10 2.5v11M3.5 5h1M7.5 5h1M7.5 7h1M11.5 5h1",
  graph: "M4 4.5a1.5 1.5 0 1 0 0-.01zM12 4a1.5 1.5 0 1 0 0-.01zM8 12.5a1.5 1.5 0 1 0 0-.01zM5.3 4.2h5.2M4.8 5.7l2.4 5.4M11.2 5.5l-2.4 5.6",
  link: "M7 9a3 3 0 0 0 4.2 0l2-2a3 3 0 0 0-4.2-4.2l-.8.8M9 7a3 3 0 0 0-4.2 0l-2 2A3 3 0 0 0 7 13.2l.8-.8",
  split: "M1.5 2.5h13v11h-13zM8 2.5v11",
  devices: "M1.5 3.5h9v6.5h-9zM4 12.5h4M9.5 6.5h5v7h-5zM11.5 11.5h1",
  more: "M3.5 8h.01M8 8h.01M12.5 8h.01",
  calendar: "M2.5 3.5h11v10h-11zM2.5 6.5h11M5.5 2v3M10.5 2v3",
  routine: "M8 14a6 6 0 1 0-6-6M2 8l-1.2-1.6M2 8l1.6-1.2M8 4.5V8l2.5 1.5",
  home: "M2 7.5L8 2.5l6 5M3.5 6.5v7h3.5v-4h2v4h3.5v-7",
  settings: "M8 10.2a2.2 2.2 0 1 0 0-4.4 2.2 2.2 0 0 0 0 4.4zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4",
  copy: "M5.5 5.5h8v8h-8zM3.5 10.5h-1v-8h8v1",
  save: "M2.5 2.5h9l2 2v9h-11zM5 2.5v3.5h5.5V2.5M5 13.5V9.5h6v4",
  check: "M3 8.5l3.2 3L13 4.5",
  flag: "M3.5 14.5V2M3.5 2.5h8.5l-2 3 2 3H3.5",
};

export function Icon({ name, size = 16, className }: { name: keyof typeof PATHS | string; size?: number; className?: string }) {
  return (
    <svg className={`icon ${className ?? ""}`} width={size} height={size} viewBox="0 0 16 16" aria-hidden="true"
      fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round">
      <path d={PATHS[name] ?? PATHS.doc} />
    </svg>
  );
}
