const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// The time in base 36, "-", and six random base-36 characters: sorts by time and
// needs no crypto source.
export function timeId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += BASE36[Math.floor(random() * 36) % 36];
  return `${now.toString(36)}-${tail}`;
}

export function uuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  let letters = "";
  for (let i = 0; i < 8; i++) letters += BASE36[10 + Math.floor(Math.random() * 26)];
  return `t_${Date.now()}${letters}`;
}
