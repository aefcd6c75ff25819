import { translate } from "../src/copy";
import {
  ALERT_RULES,
  cap_choice,
  cap_value,
  on_off_text,
  PRIVACY_ROWS,
  SETTINGS_TABS,
  update_status_text,
  type CapChoice,
} from "../src/screens/settingsModel";
import type { UpdateStatus } from "../src/types";

describe("cap_choice", () => {
  it.each([
    [undefined, 50, { choice: "none", text: "" }],
    [null, 50, { choice: "none", text: "" }],
    [50, 50, { choice: "preset", text: "" }],
    [50, 10, { choice: "custom", text: "50" }],
    [10, 10, { choice: "preset", text: "" }],
    [10000, 50, { choice: "custom", text: "10000" }],
  ])("stored %s with preset %i → %j", (stored, preset, want) => {
    expect(cap_choice(stored, preset)).toEqual(want);
  });
});

describe("cap_value", () => {
  const custom = (text: string): CapChoice => ({ choice: "custom", text });
  it.each([
    ["0", undefined],
    ["1", 1],
    ["10000", 10000],
    ["10001", undefined],
    ["0050", 50],
    ["  75 ", 75],
    ["12.5", undefined],
    ["-5", undefined],
    ["+5", undefined],
    ["", undefined],
    ["   ", undefined],
    ["1e3", undefined],
    ["5 0", undefined],
    ["٥٠", undefined],
    ["99999999999999999999", undefined],
  ])("custom %j → %s", (text, want) => {
    expect(cap_value(custom(text), 50)).toBe(want);
  });

  it("gives null for no cap and the preset for the preset, whatever the custom text", () => {
    expect(cap_value({ choice: "none", text: "abc" }, 50)).toBeNull();
    expect(cap_value({ choice: "preset", text: "abc" }, 10)).toBe(10);
  });
});

describe("update_status_text", () => {
  const s = (state: string, version?: string): UpdateStatus => ({ state, version, current_version: "2.1.0" });
  it.each([
    [undefined, "up to date"],
    [null, "up to date"],
    [s("idle"), "up to date"],
    [s("checking"), "checking…"],
    [s("downloading", "2.2.0"), "downloading 2.2.0"],
    [s("ready", "2.2.0"), "2.2.0 ready · restart to install"],
    [s("installing", "2.2.0"), "installing 2.2.0"],
    [s("failed"), "not downloaded · retrying later"],
    [s("something-new"), "up to date"],
  ])("%j → %s", (status, want) => {
    expect(update_status_text(status)).toBe(want);
  });
});

describe("settings texts", () => {
  it.each([
    [true, "On"],
    [false, "Off"],
    [null, "Off"],
    ["true", "Off"],
  ])("on_off_text(%j) → %s", (v, want) => {
    expect(on_off_text(v)).toBe(want);
  });

  it("has a text for every tab, alert rule and privacy row", () => {
    const keys = [
      ...SETTINGS_TABS.map((tab) => `settingsTabs.${tab.id}`),
      ...ALERT_RULES.map((r) => `prv17.rules.${r.key}`),
      ...PRIVACY_ROWS.flatMap((k) => ["what", "why", "when"].map((f) => `prv12.rows.${k}.${f}`)),
    ];
    expect(keys.filter((k) => translate(k) === k)).toEqual([]);
  });
});
