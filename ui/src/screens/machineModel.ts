// The GPU monitor's cells and the tasks view's counts.
import { t } from "../copy";
import { format_gb } from "../format";
import { gpu_tier } from "../root/setupModel";
import type { TaskRow } from "../types";

/** One NVIDIA GPU as the shell reports it; everything but index and name may be unknown. */
export interface GpuRow {
  index: number;
  name: string;
  vram_mb: number | null;
  vram_used_mb: number | null;
  driver: string | null;
  temp_c: number | null;
  util_pct: number | null;
  power_w: number | null;
}

export const GPU_POLL_MS = 5000;

export function mb_as_gb(mb: number | null | undefined): string {
  if (mb === null || mb === undefined) return "—";
  return format_gb(mb * 1_048_576);
}

export function gpu_tier_text(vram_mb: number | null | undefined): string {
  if (vram_mb === null || vram_mb === undefined) return "—";
  const tier = gpu_tier(vram_mb);
  return tier === null ? t("prv18.tierBelow") : t("prv18.tierProvisional", { tier });
}

export function temp_power_text(gpu: Pick<GpuRow, "temp_c" | "power_w">): string {
  const temp = gpu.temp_c === null || gpu.temp_c === undefined ? "—" : `${gpu.temp_c} °C`;
  const power = gpu.power_w === null || gpu.power_w === undefined ? "—" : `${Math.round(gpu.power_w)} W`;
  return `${temp} · ${power}`;
}

export function util_text(pct: number | null | undefined): string {
  return pct === null || pct === undefined ? "—" : `${pct}%`;
}

/** Submitted Provider rows of the task this session. */
export function served_count(task: string, rows: readonly TaskRow[]): number {
  return rows.filter((r) => r.role === "provider" && r.task === task && r.outcome === "submitted").length;
}
