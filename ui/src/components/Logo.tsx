// The mark: a folded page with a bookmark ribbon.
export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" className="logo">
      <rect x="5" y="3" width="22" height="26" rx="4" fill="var(--accent)" />
      <path d="M10 10h12M10 15h12M10 20h7" stroke="var(--accent-ink)" strokeWidth="2" strokeLinecap="round" />
      <path d="M20 3v9l2.5-2 2.5 2V3z" fill="var(--accent-ink)" opacity=".85" />
    </svg>
  );
}
