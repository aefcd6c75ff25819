// The diagnostics view's rules: the order self-test results are shown in, what
// counts as a problem line in the live log, the support bundle's size text,
// and the search over the node error-code table.
import { COPY } from "../copy";
import { format_mb } from "../format";

export interface SelfCheck {
  name: string;
  status: string;
  detail: string;
  fix?: string | null;
  code?: string | null;
}

export interface PreflightReply {
  checks: SelfCheck[];
  hardware?: unknown;
}

export const DIAGNOSTICS_TABS = [
  { id: "tests", label: "prv10.selfTests" },
  { id: "log", label: "prv10.liveLog" },
  { id: "bundle", label: "prv10.bundle" },
] as const;

export type CodeChip = "all" | "1" | "2" | "3" | "4" | "5";

export const CODE_GROUP_CHIPS: readonly { id: CodeChip; label: string }[] = [
  { id: "all", label: "prv11.all" },
  { id: "1", label: "prv11.g1" },
  { id: "2", label: "prv11.g2" },
  { id: "3", label: "prv11.g3" },
  { id: "4", label: "prv11.g4" },
  { id: "5", label: "prv11.g5" },
];

const CHECK_RANK: Readonly<Record<string, number>> = { fail: 0, warn: 1, info: 2, pass: 2 };

/** Failures first, then warnings, then info and pass together; equal ranks keep the shell's order. */
export function sort_checks(checks: readonly SelfCheck[]): SelfCheck[] {
  const rank = (c: SelfCheck) => CHECK_RANK[c.status] ?? 2;
  return checks
    .map((check, at) => ({ check, at }))
    .sort((a, b) => rank(a.check) - rank(b.check) || a.at - b.at)
    .map((x) => x.check);
}

export function passed_count(checks: readonly SelfCheck[]): number {
  return checks.filter((c) => c.status === "pass" || c.status === "info").length;
}

const PROBLEM =
  /\b(TN-\d{4}|E-[A-Z-]+)\b|error|failed|refused|rejected|offline|not saved|skipped|dropped|no longer active/i;

/** A node or gateway code standing as a word, or one of the problem phrases anywhere in the text. */
export function is_problem_event(line: { text: string }): boolean {
  return PROBLEM.test(line.text);
}

const MIB = 1_048_576;

export function bundle_size_text(bytes: number): string {
  if (bytes < MIB) return `${Math.ceil(bytes / 1024)} KB`;
  return `${format_mb(bytes)} MB`;
}

export interface CodeEntry {
  code: string;
  text: string;
  cause: string;
  fix: string;
  severity: string;
  effect: string;
}

/** The node error-code table, in its order, from the copy dictionary. */
export const CODE_TABLE: readonly CodeEntry[] = Object.entries(COPY.tn).map(([code, e]) => ({ code, ...e }));

export function search_codes(query: string, chip: CodeChip | string, table: readonly CodeEntry[] = CODE_TABLE): CodeEntry[] {
  const q = query.trim().toLowerCase();
  return table.filter((e) => {
    if (chip !== "all" && !e.code.startsWith(`TN-${chip}`)) return false;
    if (q === "") return true;
    return [e.code, e.text, e.cause, e.fix, e.effect].some((field) => field.toLowerCase().includes(q));
  });
}
