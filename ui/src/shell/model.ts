// The main shell's pure rules: the status strip, the more-actions menu, the
// merging of polled lists and the first-run card.

import { translate } from "../copy";
import { task_group_name } from "../taskGroups";
import type { AgentStatus, BenchStatus, TaskRow } from "../types";

export type Tone = "up" | "down" | "warn" | "neutral";
export type NodeAction = "start" | "pause" | "resume" | "retry" | "stop" | "pause60" | "pause480";
export type StripAction = "start" | "pause" | "resume" | "retry" | null;

export interface StripModel {
  tone: Tone;
  word: string;
  sentence: string;
  counts: string;
  action: StripAction;
  primary: boolean;
}

function row(
  tone: Tone,
  word: string,
  sentence: string,
  counts: "countsNone" | "countsIdle" | "countsTask" | null,
  action: StripAction,
  primary: boolean,
  vars?: Record<string, string>,
): StripModel {
  return {
    tone,
    word: translate(`strip.word.${word}`),
    sentence: sentence === "" ? "" : translate(`strip.say.${sentence}`, vars),
    counts: counts ? translate(`strip.${counts}`) : "",
    action,
    primary,
  };
}

export function strip_model(status: AgentStatus): StripModel {
  const running = status.live?.running ?? null;
  const heartbeatOk = status.live?.heartbeat_ok === true;
  const taskCounts = running ? "countsTask" : "countsNone";
  switch (status.phase) {
    case "starting":
      return row("neutral", "starting", "starting", null, null, false);
    case "running":
      if (!heartbeatOk) return row("down", "offline", "offline", "countsNone", "pause", false);
      if (running)
        return row("up", "working", "working", "countsTask", "pause", false, { task: task_group_name(running[1]) });
      return row("up", "online", "idle", "countsIdle", "pause", false);
    case "pausing":
      return row("neutral", "pausing", "pausing", "countsTask", "resume", true);
    case "paused":
      return row("neutral", "paused", "paused", "countsNone", "resume", true);
    case "paused_by_owner":
      return row("neutral", "pausedByOwner", "pausedByOwner", taskCounts, null, false);
    case "not_open":
      return row("neutral", "notOpen", "notOpen", taskCounts, null, false);
    case "stopping":
      return row("neutral", "stopping", "stopping", null, null, false);
    case "failed":
      if (status.error_code === "TN-2005")
        return row("down", "updateRequired", "updateRequired", "countsNone", "retry", false);
      return { ...row("down", "stopped", "", "countsNone", "retry", true), sentence: status.error ?? "" };
    default:
      return row("neutral", "stopped", "stopped", "countsNone", "start", true);
  }
}

const ACTIVE_PHASES = new Set(["running", "pausing", "paused", "paused_by_owner", "not_open", "starting"]);

export function active_phase(phase: string): boolean {
  return ACTIVE_PHASES.has(phase);
}

export interface MenuEntry {
  id: string;
  labelKey: string;
  danger: boolean;
  /** A node action, or "halt" to open the halt sheet. */
  run: NodeAction | "halt";
}

export function strip_menu_items(status: AgentStatus | null): MenuEntry[] {
  if (!status) return [];
  const items: MenuEntry[] = [];
  if ((status.phase === "running" || status.phase === "not_open") && !status.pause_requested) {
    items.push({ id: "menu-pause-60", labelKey: "strip.pause60", danger: false, run: "pause60" });
    items.push({ id: "menu-pause-480", labelKey: "strip.pause480", danger: false, run: "pause480" });
  }
  if (active_phase(status.phase)) {
    items.push({ id: "menu-stop", labelKey: "strip.stopMenu", danger: true, run: "halt" });
  }
  return items;
}

export const LIST_CAP = 500;

/**
 * Appends the incoming entries above the highest seq held, keeping the newest
 * `cap`. When nothing is new the held list itself is returned, so views keyed
 * on it see no change.
 */
export function merge_by_seq<T extends { seq: number }>(held: readonly T[], incoming: readonly T[], cap = LIST_CAP): readonly T[] {
  let highest = 0;
  for (const e of held) if (e.seq > highest) highest = e.seq;
  const fresh = incoming.filter((e) => e.seq > highest);
  if (fresh.length === 0) return held;
  const all = held.concat(fresh);
  return all.length > cap ? all.slice(all.length - cap) : all;
}

export function append_capped<T>(held: readonly T[], more: readonly T[], cap = LIST_CAP): readonly T[] {
  const all = held.concat(more);
  return all.length > cap ? all.slice(all.length - cap) : all;
}

export const NODE_ACTION_COMMANDS: Record<NodeAction, [string, Record<string, unknown>]> = {
  pause: ["agent_pause", { paused: true }],
  resume: ["agent_pause", { paused: false }],
  pause60: ["agent_pause_for", { minutes: 60 }],
  pause480: ["agent_pause_for", { minutes: 480 }],
  start: ["agent_start", {}],
  retry: ["agent_start", {}],
  stop: ["agent_stop", {}],
};

export type FirstRunHint =
  | { kind: "bench"; done: number; total: number }
  | { kind: "firstDone"; task: string; runtime_ms: number | null }
  | { kind: "lowDemand" }
  | { kind: "waiting"; minutes: number };

const HALF_HOUR_MS = 1_800_000;

export function first_run_hint(
  status: AgentStatus | null,
  tasks: readonly TaskRow[],
  bench: BenchStatus | null,
  provider: boolean,
  now: number,
): FirstRunHint | null {
  if (bench?.running) return { kind: "bench", done: bench.items?.length ?? 0, total: bench.total ?? 0 };
  if (!provider || !status || status.phase !== "running" || status.live?.heartbeat_ok !== true) return null;
  if (status.live.running) return null;
  const providerRows = tasks.filter((r) => r.role === "provider");
  const submitted = providerRows.filter((r) => r.outcome === "submitted");
  const start = status.started_at_ms ?? now;
  const last = providerRows.length > 0 ? providerRows[providerRows.length - 1]!.at_ms : start;
  const only = submitted.length === 1 ? submitted[0]! : null;
  if (only && now - only.at_ms < HALF_HOUR_MS) return { kind: "firstDone", task: only.task, runtime_ms: only.runtime_ms };
  if (now - start >= HALF_HOUR_MS && now - last >= HALF_HOUR_MS) return { kind: "lowDemand" };
  if (submitted.length === 0) return { kind: "waiting", minutes: Math.floor((now - start) / 60_000) };
  return null;
}
