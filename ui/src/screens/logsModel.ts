// Rules of the task log, the checker status and the verification log.

import { translate } from "../copy";
import { format_clock, format_duration } from "../format";
import { is_problem_row, type LogColumn } from "../components/LogTable";
import { task_group_name } from "../taskGroups";
import type { AgentStatus, TaskRow } from "../types";

export type TaskLogFilter = "all" | "done" | "problems";

export const TASK_LOG_FILTERS: readonly { id: TaskLogFilter; label: string }[] = [
  { id: "all", label: "prv05.all" },
  { id: "done", label: "prv05.done" },
  { id: "problems", label: "prv05.problems" },
];

const outcomeText = (row: TaskRow) => translate(`outcome.${row.outcome}`);

// Heads are looked up once, when the front end starts.
export const TASK_LOG_COLUMNS: readonly LogColumn[] = [
  { head: translate("prv05.time"), cls: "mono", cell: (r) => format_clock(r.at_ms) },
  { head: translate("prv05.task"), cls: "task", cell: (r) => task_group_name(r.task) },
  { head: translate("prv05.package"), cls: "mono", cell: (r) => r.package ?? "—" },
  { head: translate("prv05.runtime"), cls: "mono", cell: (r) => format_duration(r.runtime_ms) },
  { head: translate("prv05.result"), cls: "res", cell: outcomeText },
  { head: translate("prv05.code"), cls: "code mono", cell: (r) => r.code ?? "" },
];

export const VERIFICATION_COLUMNS: readonly LogColumn[] = [
  { head: translate("prv05.time"), cls: "mono", cell: (r) => format_clock(r.at_ms) },
  { head: translate("prv05.task"), cls: "pick", cell: (r) => task_group_name(r.task) },
  { head: translate("prv05.runtime"), cls: "mono", cell: (r) => format_duration(r.runtime_ms) },
  { head: translate("prv05.result"), cls: "res", cell: outcomeText },
  { head: translate("chk04.check"), cls: "", cell: (r) => r.check ?? "—" },
  { head: translate("prv05.code"), cls: "code mono", cell: (r) => r.code ?? "" },
];

export function provider_rows(tasks: readonly TaskRow[], filter: TaskLogFilter): TaskRow[] {
  const rows = tasks.filter((r) => r.role === "provider");
  const kept =
    filter === "done" ? rows.filter((r) => r.outcome === "submitted") : filter === "problems" ? rows.filter(is_problem_row) : rows;
  return kept.reverse();
}

export function checker_rows(tasks: readonly TaskRow[]): TaskRow[] {
  return tasks.filter((r) => r.role === "checker").reverse();
}

/** The status word by phase, as the strip names it, without looking at the heartbeat. */
export function phase_word(status: AgentStatus | null): string {
  if (!status) return "";
  const word = (key: string) => translate(`strip.word.${key}`);
  switch (status.phase) {
    case "starting":
      return word("starting");
    case "pausing":
      return word("pausing");
    case "paused":
      return word("paused");
    case "paused_by_owner":
      return word("pausedByOwner");
    case "not_open":
      return word("notOpen");
    case "running":
      return status.live?.running ? word("working") : word("online");
    default:
      return word("stopped");
  }
}

export function liveness_line(tasks: readonly TaskRow[]): string | null {
  for (let i = tasks.length - 1; i >= 0; i--) {
    const row = tasks[i]!;
    if (row.role !== "checker" || row.task !== "Liveness") continue;
    const time = format_clock(row.at_ms);
    if (row.outcome === "submitted") return translate("chk05.livenessLast", { time });
    return translate("chk05.livenessMissed", { time, code: row.code ? row.code : row.outcome });
  }
  return null;
}
