import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { COPY, translate, translate_or, type CopyTree } from "../src/copy";

describe("translate", () => {
  it.each([
    ["strip.word.online", undefined, "Online"],
    ["prv00b.title.Machine ID", undefined, "No machine ID"],
    ["nav", undefined, "nav"],
    ["strip.word", undefined, "strip.word"],
    ["no.such.key", undefined, "no.such.key"],
    ["common.missing.deeper", undefined, "common.missing.deeper"],
    ["common.code", { code: "TN-2005" }, "Code TN-2005"],
    ["prv01.cpuValue", { cpu: "Ryzen", cores: 8, ram: "16 GB", disk: "9.5 GB" }, "Ryzen · 8 cores · 16 GB RAM · 9.5 GB free"],
    ["update.ready", {}, "Update ready · Tolvek Node {version}"],
    ["_meta.draft", undefined, "_meta.draft"],
    ["", undefined, ""],
  ] as const)("%s %j → %s", (key, vars, want) => {
    expect(translate(key, vars)).toBe(want);
  });

  it("fills a placeholder that occurs twice, and never fills inside a filled value", () => {
    const tree: CopyTree = { a: { b: "{x} and {x}, {y}" } };
    expect(translate("a.b", { x: "1" }, tree)).toBe("1 and 1, {y}");
    expect(translate("a.b", { x: "{y}", y: "<b>2</b>" }, tree)).toBe("{y} and {y}, <b>2</b>");
  });

  it("does not step into inherited members", () => {
    expect(translate("app.constructor")).toBe("app.constructor");
    expect(translate("toString")).toBe("toString");
  });
});

describe("translate_or", () => {
  it.each([
    ["prv00b.title.Disk", "Disk", "Disk space is low"],
    ["prv00b.title.Cosmic rays", "Cosmic rays", "Cosmic rays"],
    ["prv01b.tasks.cpu_new", "cpu.new", "cpu.new"],
    ["prv01b.reason.stored", "stored", "saved by the network · tiers are set once the thresholds are decided"],
  ])("%s with fallback %s → %s", (key, fallback, want) => {
    expect(translate_or(key, undefined, fallback)).toBe(want);
  });
  it("without a fallback gives the key", () => {
    expect(translate_or("nope.nope", undefined)).toBe("nope.nope");
  });
});

describe("the copy dictionary", () => {
  it("holds the 38 namespaces in their order", () => {
    expect(Object.keys(COPY)).toEqual(
      "_meta app prv02 linkStatus nav strip prv04 prv05 chk03 chk04 prv06 prv24 outcome update common setup prv01 prv00b prv03a prv01b prv16 tn prv10 prv11 prv03 prv18 prv14 prv15 chk05 chk06 theme settingsTabs prv17 prv12 prv13 stop halt prv22".split(
        " ",
      ),
    );
  });

  // Every literal key the sources look up must name a text of the dictionary.
  it("has a text for every key the sources use", () => {
    const src = join(__dirname, "..", "src");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const full = join(dir, name);
        if (statSync(full).isDirectory()) walk(full);
        else if (/\.tsx?$/.test(name)) files.push(full);
      }
    };
    walk(src);
    const used = new Set<string>();
    const call = /\b(?:t|translate|translate_or)\(\s*"([^"]+)"/g;
    const labelKey = /\b(?:labelKey|label):\s*"((?:nav|strip|prv\w*|chk\w*|common|setup|update)\.[^"]+)"/g;
    for (const file of files) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(call)) used.add(m[1]!);
      for (const m of text.matchAll(labelKey)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(50);
    const missing = [...used].filter((key) => translate(key) === key);
    expect(missing).toEqual([]);
  });

  it("names each strip word and sentence the strip model can ask for", () => {
    for (const w of ["starting", "working", "online", "offline", "pausing", "paused", "pausedByOwner", "notOpen", "stopping", "updateRequired", "stopped"])
      expect(translate(`strip.word.${w}`)).not.toBe(`strip.word.${w}`);
  });
});
