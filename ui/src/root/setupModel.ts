// The setup wizard's pure rules: the preflight verdict, the GPU text and tier,
// and what the benchmark step shows.

import { translate, translate_or } from "../copy";
import { format_duration, format_gb, plain_tier } from "../format";
import type { BenchItem, BenchStatus } from "../types";

export interface SelfCheck {
  name: string;
  status: string;
  detail: string;
  fix: string | null;
  code: string | null;
}

export interface GpuInfo {
  index?: number;
  name: string;
  vram_mb?: number | null;
}

export interface HardwareSummary {
  os: string;
  cpu?: string | null;
  cores: number;
  ram_bytes?: number | null;
  disk_free_bytes?: number | null;
  gpus?: GpuInfo[];
}

export interface PreflightReply {
  checks: SelfCheck[];
  hardware: HardwareSummary;
}

export type Verdict = "checking" | "blocked" | "both";

export function preflight_verdict(reply: PreflightReply | null): Verdict {
  if (!reply) return "checking";
  return reply.checks.some((c) => c.status === "fail") ? "blocked" : "both";
}

/** Tier 1 from 40 GB of VRAM, 2 from 12 GB, 3 from 6 GB (rounded to the nearest GB); none below. */
export function gpu_tier(vram_mb: number): 1 | 2 | 3 | null {
  const g = Math.floor((vram_mb + 512) / 1024);
  if (g >= 40) return 1;
  if (g >= 12) return 2;
  if (g >= 6) return 3;
  return null;
}

export function gpu_text(hardware: HardwareSummary | null | undefined): string {
  const gpu = hardware?.gpus?.[0];
  if (!gpu) return translate("prv01.gpuNone");
  if (gpu.vram_mb === null || gpu.vram_mb === undefined) return gpu.name;
  const vram = format_gb(gpu.vram_mb * 1_048_576);
  const tier = gpu_tier(gpu.vram_mb);
  return tier === null
    ? translate("prv01.gpuBelow", { name: gpu.name, vram })
    : translate("prv01.gpuTier", { name: gpu.name, vram, tier });
}

export function cpu_text(hardware: HardwareSummary): string {
  return translate("prv01.cpuValue", {
    cpu: hardware.cpu ? hardware.cpu : hardware.os,
    cores: hardware.cores,
    ram: format_gb(hardware.ram_bytes),
    disk: format_gb(hardware.disk_free_bytes),
  });
}

export function problem_title(name: string): string {
  return translate_or(`prv00b.title.${name}`, undefined, name);
}

export type BenchState = "idle" | "running" | "refused" | "pending" | "verified" | "mismatch";

export function bench_state(status: BenchStatus | null, checkerOnly = false): BenchState {
  if (checkerOnly) return "pending";
  if (!status) return "idle";
  if (status.running) return "running";
  if (status.refused) return "refused";
  const server = status.saved?.server?.state;
  if (server === "pending" || server === "verified" || server === "mismatch") return server;
  return "idle";
}

export function bench_task_label(id: string): string {
  return translate_or(`prv01b.tasks.${id.split(".").join("_")}`, undefined, id);
}

/** The finished items shown: the saved report's while nothing runs, else the live ones. */
export function shown_items(status: BenchStatus | null): BenchItem[] {
  if (!status) return [];
  if (status.saved && !status.running) return status.saved.report?.items ?? [];
  return status.items ?? [];
}

export function bench_heading(status: BenchStatus | null, state: BenchState): string {
  switch (state) {
    case "running":
      return `${translate("prv01b.title")} · ${translate("prv01b.running", { done: shown_items(status).length, total: status?.total ?? 0 })}`;
    case "refused":
      return status?.refused === "on_battery" ? translate("prv01b.battery") : translate("prv01b.busy");
    case "verified":
      return translate("prv01b.tierVerified", { tier: plain_tier(status?.saved?.server?.tier ?? "") });
    case "mismatch":
      return translate("prv01b.mismatch");
    case "pending":
      return `${translate("prv01b.doneTitle")} · ${translate("prv01b.tierPending")}`;
    default:
      return translate("prv01b.title");
  }
}

export function bench_lead(status: BenchStatus | null, state: BenchState): string {
  if (state === "refused" && status?.refused === "on_battery") return translate("prv01b.batteryLead");
  if (state === "pending") return translate("prv01b.tierPendingLead");
  if (state === "mismatch") return translate("prv01b.mismatchLead");
  const total = status?.total ?? 0;
  return translate("prv01b.lead", { n: total > 0 ? total : 3 });
}

/** The reason line under a pending result, or none. */
export function bench_reason(status: BenchStatus | null): string | null {
  const server = status?.saved?.server;
  if (!server || server.state !== "pending") return null;
  const reason = server.reason ?? "";
  return `${translate("prv01b.tierPending")} · ${translate_or(`prv01b.reason.${reason}`, undefined, reason)}`;
}

export interface BenchRow {
  task: string;
  measured: string;
  result: string;
}

export function bench_rows(status: BenchStatus | null): BenchRow[] {
  const total = status?.total ?? 0;
  const items = shown_items(status);
  const rows: BenchRow[] = [];
  let runningShown = false;
  for (let i = 0; i < total; i++) {
    const item = items[i];
    const id = item?.id ?? status?.ids?.[i];
    let result: string;
    if (item) result = translate("prv01b.done");
    else if (status?.running && !runningShown) {
      result = translate("prv01b.runningRow");
      runningShown = true;
    } else result = translate("prv01b.queued");
    rows.push({
      task: id !== undefined ? bench_task_label(id) : "—",
      measured: item ? format_duration(item.measured_ms) : "—",
      result,
    });
  }
  return rows;
}
