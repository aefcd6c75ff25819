import { gpu_tier_text, mb_as_gb, served_count, temp_power_text, util_text } from "../src/screens/machineModel";
import { row } from "./fixtures";

describe("GPU cells", () => {
  it.each([
    [6144, "Tier 3 · provisional"],
    [5631, "below Tier 3"],
    [5632, "Tier 3 · provisional"],
    [11776, "Tier 2 · provisional"],
    [11775, "Tier 3 · provisional"],
    [40448, "Tier 1 · provisional"],
    [0, "below Tier 3"],
    [null, "—"],
  ])("tier of %s MB → %s", (mb, want) => {
    expect(gpu_tier_text(mb)).toBe(want);
  });

  it.each([
    [8192, "8.0 GB"],
    [24576, "24 GB"],
    [10239, "10.0 GB"],
    [10240, "10 GB"],
    [0, "0.0 GB"],
    [null, "—"],
    [undefined, "—"],
  ])("%s MB → %s", (mb, want) => {
    expect(mb_as_gb(mb)).toBe(want);
  });

  it.each([
    [{ temp_c: 64, power_w: 149.6 }, "64 °C · 150 W"],
    [{ temp_c: null, power_w: null }, "— · —"],
    [{ temp_c: 0, power_w: 0 }, "0 °C · 0 W"],
    [{ temp_c: null, power_w: 35.4 }, "— · 35 W"],
  ])("%j → %s", (gpu, want) => {
    expect(temp_power_text(gpu)).toBe(want);
  });

  it.each([
    [null, "—"],
    [0, "0%"],
    [97, "97%"],
  ])("use %s → %s", (pct, want) => {
    expect(util_text(pct)).toBe(want);
  });
});

describe("served_count", () => {
  it("counts only this session's submitted Provider rows of the task", () => {
    const rows = [
      row(1),
      row(2, { outcome: "failed" }),
      row(3, { role: "checker" }),
      row(4, { task: "T-OTHER@1" }),
      row(5),
    ];
    expect(served_count("T-CORE@1", rows)).toBe(2);
    expect(served_count("T-CORE@1", [])).toBe(0);
  });
});
