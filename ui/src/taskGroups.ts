// The network's work by task groups, and the machine's roles, named the same
// way on every screen.

import { translate } from "./copy";
import type { AgentStatus, MachineReply, PackageEntry, Roles } from "./types";

export type GroupKey = "core" | "ind" | "pat" | "fcst" | "sent" | "emb" | "digest" | "bt";

export interface TaskGroup {
  key: GroupKey;
  task: string | null;
  need: "required" | "optional";
}

export const TASK_GROUPS: readonly TaskGroup[] = [
  { key: "core", task: "T-CORE@1", need: "required" },
  { key: "ind", task: null, need: "required" },
  { key: "pat", task: null, need: "required" },
  { key: "fcst", task: null, need: "optional" },
  { key: "sent", task: null, need: "optional" },
  { key: "emb", task: null, need: "optional" },
  { key: "digest", task: null, need: "optional" },
  { key: "bt", task: null, need: "optional" },
];

export function group_name(group: TaskGroup): string {
  return translate(`prv03.groups.${group.key}.name`);
}

export function group_what(group: TaskGroup): string {
  return translate(`prv03.groups.${group.key}.what`);
}

/** The first non-simulated entry for the task, else the first entry for it, else none. */
export function package_for_task(task: string, entries: readonly PackageEntry[]): PackageEntry | null {
  return entries.find((e) => e.task === task && !e.simulated) ?? entries.find((e) => e.task === task) ?? null;
}

export type GroupState = "notOpen" | "simulated" | "installed" | "notInstalled";

export function task_group_state(task: string | null, entries: readonly PackageEntry[]): GroupState {
  if (task === null) return "notOpen";
  const found = package_for_task(task, entries);
  if (!found) return "notInstalled";
  return found.simulated ? "simulated" : "installed";
}

/** The name of the group whose task is the text; any other text unchanged. */
export function task_group_name(text: string): string {
  const group = TASK_GROUPS.find((g) => g.task !== null && g.task === text);
  return group ? group_name(group) : text;
}

/** The roles the gateway last granted, else the machine's own. */
export function granted_roles(
  machine: Pick<MachineReply, "provider" | "checker"> | null | undefined,
  status: AgentStatus | null | undefined,
): { provider: boolean; checker: boolean | null } {
  const live: Roles | null | undefined = status?.live?.roles;
  if (live) return { provider: live.provider, checker: live.checker };
  return { provider: machine?.provider ?? false, checker: machine?.checker ?? null };
}
