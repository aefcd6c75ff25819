import {
  bench_heading,
  bench_lead,
  bench_reason,
  bench_rows,
  bench_state,
  bench_task_label,
  cpu_text,
  gpu_text,
  gpu_tier,
  preflight_verdict,
  problem_title,
  type HardwareSummary,
  type PreflightReply,
  type SelfCheck,
} from "../src/root/setupModel";
import type { BenchStatus } from "../src/types";

const check = (name: string, status: string): SelfCheck => ({ name, status, detail: "", fix: null, code: null });
const hw: HardwareSummary = { os: "Debian GNU/Linux 12", cpu: "AMD Ryzen 7 7840U", cores: 16, ram_bytes: 32 * 1024 ** 3, disk_free_bytes: 9.5 * 1024 ** 3, gpus: [] };

describe("preflight_verdict", () => {
  const reply = (...statuses: string[]): PreflightReply => ({ checks: statuses.map((s, i) => check(`c${i}`, s)), hardware: hw });
  it.each<[string, PreflightReply | null, string]>([
    ["no reply", null, "checking"],
    ["all pass", reply("pass", "info"), "both"],
    ["only warnings", reply("pass", "warn", "warn"), "both"],
    ["one failure", reply("pass", "warn", "fail"), "blocked"],
    ["no checks", reply(), "both"],
  ])("%s", (_n, r, want) => expect(preflight_verdict(r)).toBe(want));
});

describe("GPU tier and text", () => {
  it.each([
    [5000, null],
    [5631, null],
    [5632, 3],
    [11775, 3],
    [11776, 2],
    [40447, 2],
    [40448, 1],
    [81920, 1],
    [0, null],
  ])("vram_mb %s → tier %s", (mb, want) => expect(gpu_tier(mb)).toBe(want));

  const gpu = (name: string, vram_mb?: number | null) => ({ ...hw, gpus: [{ index: 0, name, vram_mb }] });
  it.each<[string, HardwareSummary, string]>([
    ["none", hw, "No GPU found · the Provider role runs CPU tasks in this release"],
    ["no gpus member", { os: "x", cores: 1 }, "No GPU found · the Provider role runs CPU tasks in this release"],
    ["without VRAM", gpu("Intel Iris Xe", null), "Intel Iris Xe"],
    ["8 GB", gpu("RTX 4060", 8192), "RTX 4060 · 8.0 GB VRAM → Tier 3 · provisional"],
    ["below", gpu("GT 1030", 5000), "GT 1030 · 4.9 GB VRAM · below Tier 3 (6 GB) · GPU tasks are not open yet"],
    ["tier 2", gpu("RTX 4070", 11776), "RTX 4070 · 12 GB VRAM → Tier 2 · provisional"],
    ["tier 1", gpu("A100", 40448), "A100 · 40 GB VRAM → Tier 1 · provisional"],
    ["a name with markup stays text", gpu("<b>GPU</b> {vram}", null), "<b>GPU</b> {vram}"],
  ])("%s", (_n, h, want) => expect(gpu_text(h)).toBe(want));

  it("uses the first GPU only", () => {
    expect(gpu_text({ ...hw, gpus: [{ name: "first", vram_mb: null }, { name: "second", vram_mb: 81920 }] })).toBe("first");
  });
});

describe("cpu_text and problem_title", () => {
  it.each<[string, HardwareSummary, string]>([
    ["with a CPU", hw, "AMD Ryzen 7 7840U · 16 cores · 32 GB RAM · 9.5 GB free"],
    ["without a CPU text", { ...hw, cpu: null, ram_bytes: null }, "Debian GNU/Linux 12 · 16 cores · — RAM · 9.5 GB free"],
    ["with an empty CPU text", { ...hw, cpu: "" }, "Debian GNU/Linux 12 · 16 cores · 32 GB RAM · 9.5 GB free"],
  ])("%s", (_n, h, want) => expect(cpu_text(h)).toBe(want));
  it.each([
    ["Disk", "Disk space is low"],
    ["Config folder", "Tolvek Node folder not writable"],
    ["Machine ID", "No machine ID"],
    ["Quantum flux", "Quantum flux"],
  ])("%s → %s", (name, want) => expect(problem_title(name)).toBe(want));
});

const ids = ["cpu.indicators", "cpu.signal_hash", "cpu.canonical_json"];
const st = (over: Partial<BenchStatus>): BenchStatus => ({ running: false, total: 3, ids, items: [], refused: null, saved: null, ...over });
const saved = (server: BenchStatus["saved"] extends infer S ? (S extends { server: infer V } ? V : never) : never, items = [{ id: "cpu.indicators", measured_ms: 640 }]) => ({ report: { items }, server });

describe("benchmark state, heading and lead", () => {
  it.each<[string, BenchStatus | null, boolean, string, string, string]>([
    ["no status", null, false, "idle", "Measuring this machine", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["running", st({ running: true, items: [{ id: "cpu.indicators", measured_ms: 1 }] }), false, "running", "Measuring this machine · Running · 1 of 3", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["on battery", st({ refused: "on_battery" }), false, "refused", "Plug in power to run the benchmark", "This laptop is on battery, so the benchmark waits. Tasks start after the benchmark."],
    ["busy", st({ refused: "busy" }), false, "refused", "A task is running · the benchmark starts when it finishes", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["verified", st({ saved: saved({ state: "verified", tier: "T2" }) }), false, "verified", "Tier 2 confirmed ✓", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["mismatch", st({ saved: saved({ state: "mismatch", tier: "T3" }) }), false, "mismatch", "Slower than the reference · review needed", "Close apps that use the CPU or GPU, then re-run the benchmark."],
    ["pending", st({ saved: saved({ state: "pending", reason: "stored" }) }), false, "pending", "Benchmark done · Tier · pending", "The network saves these results but does not set tiers yet, and the tier does not change rewards. This machine takes the CPU tasks it is offered."],
    ["unknown server state", st({ saved: saved({ state: "queued" }) }), false, "idle", "Measuring this machine", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["checker-only", null, true, "pending", "Benchmark done · Tier · pending", "The network saves these results but does not set tiers yet, and the tier does not change rewards. This machine takes the CPU tasks it is offered."],
    ["total 0 gives n = 3", st({ total: 0, ids: [] }), false, "idle", "Measuring this machine", "3 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
    ["total 5", st({ total: 5 }), false, "idle", "Measuring this machine", "5 test tasks on the CPU, under a minute. Results go to Tolvek, nothing else leaves this machine."],
  ])("%s", (_n, s, checkerOnly, state, heading, lead) => {
    const got = bench_state(s, checkerOnly);
    expect(got).toBe(state);
    expect(bench_heading(s, got)).toBe(heading);
    expect(bench_lead(s, got)).toBe(lead);
  });

  it.each<[string, BenchStatus | null, string | null]>([
    ["none", null, null],
    ["verified", st({ saved: saved({ state: "verified", tier: "T1" }) }), null],
    ["stored", st({ saved: saved({ state: "pending", reason: "stored" }) }), "Tier · pending · saved by the network · tiers are set once the thresholds are decided"],
    ["rate limited", st({ saved: saved({ state: "pending", reason: "rate_limited" }) }), "Tier · pending · sent recently · the next run is accepted after 10 min"],
    ["unknown reason", st({ saved: saved({ state: "pending", reason: "gateway_sleeping" }) }), "Tier · pending · gateway_sleeping"],
  ])("reason line: %s", (_n, s, want) => expect(bench_reason(s)).toBe(want));
});

describe("benchmark table rows", () => {
  it("running: done rows, then one running row, then queued", () => {
    expect(bench_rows(st({ running: true, items: [{ id: "cpu.indicators", measured_ms: 812 }] }))).toEqual([
      { task: "Market indicators (CPU)", measured: "812 ms", result: "Done ✓" },
      { task: "Signal core hashing (CPU)", measured: "—", result: "Running" },
      { task: "Task inputs (CPU)", measured: "—", result: "Queued" },
    ]);
  });
  it("after the run the saved report's items are shown", () => {
    const s = st({ items: [], saved: saved({ state: "pending", reason: "stored" }, [{ id: "cpu.indicators", measured_ms: 1500 }, { id: "cpu.new_thing", measured_ms: 99 }]) });
    expect(bench_rows(s)).toEqual([
      { task: "Market indicators (CPU)", measured: "1.5 s", result: "Done ✓" },
      { task: "cpu.new_thing", measured: "99 ms", result: "Done ✓" },
      { task: "Task inputs (CPU)", measured: "—", result: "Queued" },
    ]);
  });
  it("without ids past the list, the task is a dash", () => {
    expect(bench_rows(st({ total: 2, ids: [] }))).toEqual([
      { task: "—", measured: "—", result: "Queued" },
      { task: "—", measured: "—", result: "Queued" },
    ]);
  });
  it.each([
    ["cpu.indicators", "Market indicators (CPU)"],
    ["cpu.canonical_json", "Task inputs (CPU)"],
    ["gpu.matmul", "gpu.matmul"],
  ])("bench_task_label %s → %s", (id, want) => expect(bench_task_label(id)).toBe(want));
});
