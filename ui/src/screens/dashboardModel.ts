// The dashboard's derived values.

import { translate } from "../copy";
import { TASK_GROUPS, group_name, task_group_state } from "../taskGroups";
import type { PackageEntry, TaskRow } from "../types";

/** Names of the open task groups this build runs, the simulated ones marked. */
export function installed_task_types(packages: readonly PackageEntry[]): string[] {
  const out: string[] = [];
  for (const group of TASK_GROUPS) {
    if (group.task === null) continue;
    const state = task_group_state(group.task, packages);
    if (state === "installed") out.push(group_name(group));
    else if (state === "simulated") out.push(`${group_name(group)} (${translate("prv03.simulatedShort")})`);
  }
  return out;
}

export function last_submitted_row(tasks: readonly TaskRow[]): TaskRow | null {
  for (let i = tasks.length - 1; i >= 0; i--) {
    const row = tasks[i]!;
    if (row.role === "provider" && row.outcome === "submitted") return row;
  }
  return null;
}

export function cap_text(value: number | null | undefined): string {
  return value === null || value === undefined ? translate("prv04.noCap") : translate("prv24.mbps", { n: value });
}
