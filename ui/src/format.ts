// Formatting helpers shared by the screens.

const GIB = 1024 ** 3;
const MIB = 1_048_576;

function oneDecimalBelowTen(value: number, raw: number, limit: number): string {
  return raw < limit ? value.toFixed(1) : Math.round(value).toString();
}

export function format_gb(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "—";
  return `${oneDecimalBelowTen(bytes / GIB, bytes, 10 * GIB)} GB`;
}

export function format_mb(bytes: number): string {
  return oneDecimalBelowTen(bytes / MIB, bytes, 10 * MIB);
}

export function format_duration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  if (ms < 1000) return `${ms} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

const clockFormat = new Intl.DateTimeFormat("en-GB", {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hour12: false,
});

export function format_clock(at_ms: number): string {
  return clockFormat.format(new Date(at_ms));
}

export function short_machine_id(id: string): string {
  const chars = Array.from(id);
  return chars.length > 22 ? `${chars.slice(0, 12).join("")}…${chars.slice(-6).join("")}` : id;
}

export function plain_tier(text: string): string {
  return /^T[0-9]+$/.test(text) ? text.slice(1) : text;
}
