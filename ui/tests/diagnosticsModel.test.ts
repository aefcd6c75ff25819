import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { COPY, translate } from "../src/copy";
import {
  bundle_size_text,
  CODE_TABLE,
  is_problem_event,
  passed_count,
  search_codes,
  sort_checks,
  type SelfCheck,
} from "../src/screens/diagnosticsModel";

const check = (name: string, status: string): SelfCheck => ({ name, status, detail: "", fix: null, code: null });

describe("self-test order", () => {
  it.each([
    [
      ["a:pass", "b:fail", "c:info", "d:warn", "e:pass"],
      ["b:fail", "d:warn", "a:pass", "c:info", "e:pass"],
      3,
    ],
    [["a:info", "b:pass", "c:info"], ["a:info", "b:pass", "c:info"], 3],
    [["a:warn", "b:fail", "c:warn", "d:fail"], ["b:fail", "d:fail", "a:warn", "c:warn"], 0],
    [[], [], 0],
  ])("%j → %j, %i passed", (given, want, passed) => {
    const checks = given.map((s) => check(...(s.split(":") as [string, string])));
    expect(sort_checks(checks).map((c) => `${c.name}:${c.status}`)).toEqual(want);
    expect(passed_count(checks)).toBe(passed);
  });

  it("does not reorder the shell's list in place", () => {
    const checks = [check("a", "pass"), check("b", "fail")];
    sort_checks(checks);
    expect(checks.map((c) => c.name)).toEqual(["a", "b"]);
  });
});

describe("is_problem_event", () => {
  it.each([
    ["Heartbeat failed · retrying", true],
    ["Errors", true],
    ["error", true],
    ["Task skipped", true],
    ["Result not saved", true],
    ["Lease no longer active", true],
    ["Gateway refused the link", true],
    ["Went OFFLINE", true],
    ["Task dropped by the gateway", true],
    ["Result rejected", true],
    ["Start failed (TN-3005)", true],
    ["See TN-2007", true],
    ["see tn-2007 here", true],
    ["gateway said E-FEATURE-LOCKED", true],
    ["code TN-20071 only", false],
    ["codeTN-2007", false],
    ["Heartbeat ok · next in 30 s", false],
    ["Resuming", false],
    ["Unlinked · this machine no longer takes tasks", false],
    ["", false],
  ])("%j → %s", (text, want) => {
    expect(is_problem_event({ text })).toBe(want);
  });
});

describe("bundle_size_text", () => {
  it.each([
    [0, "0 KB"],
    [1, "1 KB"],
    [1000, "1 KB"],
    [1024, "1 KB"],
    [1025, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_400_000, "5.1 MB"],
    [10 * 1_048_576, "10 MB"],
  ])("%i bytes → %s", (bytes, want) => {
    expect(bundle_size_text(bytes)).toBe(want);
  });
});

describe("search_codes", () => {
  const codes = (q: string, chip: string) => search_codes(q, chip).map((e) => e.code);

  it("keeps the whole table in order for an empty or blank query", () => {
    expect(codes("", "all")).toEqual(CODE_TABLE.map((e) => e.code));
    expect(codes("   ", "all")).toHaveLength(61);
  });

  it.each([
    ["  CLOCK  ", "all", ["TN-2007"]],
    ["clock", "2", ["TN-2007"]],
    ["clock", "1", []],
    ["tn-40", "all", ["TN-4001", "TN-4002", "TN-4003", "TN-4004", "TN-4005", "TN-4006", "TN-4007", "TN-4008", "TN-4009", "TN-4010", "TN-4011"]],
    ["E-FEATURE", "all", ["E-FEATURE-LOCKED"]],
    ["E-FEATURE", "5", []],
    ["E-NODE-REPLAY", "all", []],
    // The severity is not searched: "critical" appears in no other field.
    ["critical", "all", []],
  ])("%j with chip %s → %j", (q, chip, want) => {
    expect(codes(q, chip)).toEqual(want);
  });

  it("keeps, per chip, exactly the codes of that group", () => {
    for (const chip of ["1", "2", "3", "4", "5"]) {
      const kept = codes("", chip);
      expect(kept.length).toBeGreaterThan(0);
      expect(kept.every((c) => c.startsWith(`TN-${chip}`))).toBe(true);
    }
    expect(codes("", "5")).not.toContain("E-FEATURE-LOCKED");
  });

  it("finds a word in the cause, the fix and the effect", () => {
    expect(codes("systemd-machine-id-setup", "all")).toEqual(["TN-1006"]); // fix
    expect(codes("host's machine id", "all")).toEqual(["TN-1005"]); // cause
    expect(codes("updates blocked", "all")).toEqual(["TN-4001"]); // effect
    expect(codes("current version keeps running", "all")).toEqual(["TN-4010", "TN-4011"]); // effect
  });
});

describe("the node error-code table", () => {
  it("holds a labelled severity and all five texts for every entry", () => {
    for (const e of CODE_TABLE) {
      expect(["info", "warn", "blocks", "critical"]).toContain(e.severity);
      expect(translate(`prv11.sev.${e.severity}`)).not.toMatch(/^prv11/);
      for (const field of [e.text, e.cause, e.fix, e.effect]) expect(field.length).toBeGreaterThan(0);
    }
    expect(Object.keys(COPY.tn)).toHaveLength(61);
  });

  it("keeps [EST] on the estimated causes", () => {
    for (const code of ["TN-1007", "TN-1008", "TN-1010"]) expect(COPY.tn[code as "TN-1007"].cause).toMatch(/ \[EST\]$/);
  });

  // The node's own list, printed by its diagnostics tool. The build folder is
  // given by TOLVEK_DIAG_TOOL (scripts/test.sh sets it); a developer's usual
  // build folders are tried otherwise.
  const root = join(__dirname, "..", "..");
  const tool =
    process.env.TOLVEK_DIAG_TOOL ??
    ["build/test", "build/release", "build/dev"].map((b) => join(root, b, "core/tests/tolvek_diag")).find((p) => existsSync(p));

  it.skipIf(!tool)("lists the node's codes, in the node's order, and nothing else", () => {
    const out = JSON.parse(execFileSync(tool!, ["codes"], { encoding: "utf8" })) as {
      known_codes: string[];
      code_table: string[];
    };
    const page = CODE_TABLE.map((e) => e.code);
    expect(page).toEqual(out.code_table);
    // Every code the node makes has its entry, in the node's order.
    expect(page.filter((c) => out.known_codes.includes(c))).toEqual(out.known_codes);
  });
});
