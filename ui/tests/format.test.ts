import { format_clock, format_duration, format_gb, format_mb, plain_tier, short_machine_id } from "../src/format";

const GIB = 1024 ** 3;

describe("format_gb", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [8 * GIB, "8.0 GB"],
    [16 * GIB, "16 GB"],
    [10 * GIB, "10 GB"],
    [10 * GIB - 1, "10.0 GB"],
    [0, "0.0 GB"],
    [8192 * 1048576, "8.0 GB"],
  ])("%s → %s", (bytes, want) => expect(format_gb(bytes)).toBe(want));
});

describe("format_mb", () => {
  it.each([
    [0, "0.0"],
    [3 * 1048576, "3.0"],
    [10485760 - 1, "10.0"],
    [10485760, "10"],
    [123 * 1048576 + 700000, "124"],
  ])("%s → %s", (bytes, want) => expect(format_mb(bytes)).toBe(want));
});

describe("format_duration", () => {
  it.each([
    [null, "—"],
    [0, "0 ms"],
    [999, "999 ms"],
    [1000, "1.0 s"],
    [1500, "1.5 s"],
    [61_234, "61.2 s"],
  ])("%s → %s", (ms, want) => expect(format_duration(ms)).toBe(want));
});

describe("format_clock", () => {
  it.each([
    [Date.UTC(2026, 0, 2, 3, 4, 5), "03:04:05"],
    [Date.UTC(2026, 11, 17, 23, 59, 59, 999), "23:59:59"],
    [Date.UTC(2026, 5, 1, 0, 0, 0), "00:00:00"],
  ])("%s → %s", (at, want) => expect(format_clock(at)).toBe(want));
});

describe("short_machine_id and plain_tier", () => {
  it.each([
    ["a".repeat(22), "a".repeat(22)],
    ["abcdefghijklmnopqrstuvw", "abcdefghijkl…rstuvw"],
    ["", ""],
  ])("short_machine_id %s → %s", (id, want) => expect(short_machine_id(id)).toBe(want));
  it.each([
    ["T2", "2"],
    ["T12", "12"],
    ["T", "T"],
    ["t2", "t2"],
    ["T2a", "T2a"],
    ["Tier 2", "Tier 2"],
    ["3", "3"],
  ])("plain_tier %s → %s", (text, want) => expect(plain_tier(text)).toBe(want));
});
