import { useEffect } from "react";
import { errorText, type CommandBridge } from "../bridge";
import { t, translate_or } from "../copy";
import { CheckMark, ScrollTable, UnavailableMark } from "../components/basics";
import { Card, EventList, Facts } from "../components/Card";
import { keepMarks } from "../components/marks";
import { Tabs } from "../components/Tabs";
import { useKept, useKeptIn, useViewMemory, type ViewMemory } from "../shell/viewMemory";
import { format_clock, format_duration, plain_tier } from "../format";
import { bench_task_label } from "../root/setupModel";
import type { BenchStatus, EventLine } from "../types";
import {
  bundle_size_text,
  CODE_GROUP_CHIPS,
  DIAGNOSTICS_TABS,
  is_problem_event,
  passed_count,
  search_codes,
  sort_checks,
  type CodeChip,
  type PreflightReply,
} from "./diagnosticsModel";

export function DiagnosticsView({
  bridge,
  events,
  bench,
  onCodes,
  problemsAsked,
}: {
  bridge: CommandBridge;
  events: readonly EventLine[];
  bench: BenchStatus | null;
  onCodes: () => void;
  problemsAsked: number;
}) {
  const [tab, setTab] = useKept("diagnostics.tab", "tests");
  const [problemsOnly, setProblemsOnly] = useKept("diagnostics.problemsOnly", false);
  const [problemsSeen, setProblemsSeen] = useKept("diagnostics.problemsSeen", 0);

  // The dashboard's Problems tile raises the counter: show the problem lines,
  // once per press, whether the view was shown then or comes to be shown now.
  useEffect(() => {
    if (problemsAsked > 0 && problemsAsked !== problemsSeen) {
      setProblemsSeen(problemsAsked);
      setTab("log");
      setProblemsOnly(true);
    }
  }, [problemsAsked, problemsSeen, setProblemsSeen, setTab, setProblemsOnly]);

  const tabs = DIAGNOSTICS_TABS.map((d) => ({ id: d.id, label: t(d.label) }));
  const panel = (id: string) => ({
    role: "tabpanel",
    id: `diag-panel-${id}`,
    "aria-labelledby": `diag-tab-${id}`,
    hidden: tab !== id,
  });
  return (
    <section className="view-body" id="diagnostics">
      <div className="card-head">
        <h1 id="h-diagnostics" tabIndex={-1}>
          {t("prv10.title")}
        </h1>
        <button type="button" className="btn link" id="open-codes" onClick={onCodes}>
          {t("prv10.errorCodes")}
        </button>
      </div>
      <Tabs tabs={tabs} value={tab} onChange={setTab} label={t("prv10.tabsLabel")} idPrefix="diag" />
      <div {...panel("tests")}>
        <SelfTestsPanel bridge={bridge} bench={bench} />
      </div>
      <div {...panel("log")}>
        <LiveLogPanel events={events} problemsOnly={problemsOnly} setProblemsOnly={setProblemsOnly} />
      </div>
      <div {...panel("bundle")}>
        <SupportBundlePanel bridge={bridge} />
      </div>
    </section>
  );
}

function benchLine(bench: BenchStatus | null): string {
  if (bench?.running) return t("prv10.benchRunning", { done: bench.items.length, total: bench.total });
  if (bench?.refused === "on_battery") return t("prv01b.battery");
  if (bench?.refused === "busy") return t("prv01b.busy");
  const saved = bench?.saved;
  if (saved) {
    const server = saved.server;
    const result =
      server?.state === "verified"
        ? t("prv01b.tierVerified", { tier: plain_tier(server.tier ?? "") })
        : server?.state === "mismatch"
          ? t("prv01b.mismatch")
          : t("prv01b.tierPending");
    const at = saved.report.at_ms;
    return t("prv10.benchLast", { time: at !== undefined ? format_clock(at) : "—", result });
  }
  return t("prv10.benchNever");
}

interface SelfTests {
  running: boolean;
  error: string;
  result: PreflightReply | null;
  ranAt: number | null;
}

const SELF_TESTS = "diagnostics.selfTests";
const NOT_RUN: SelfTests = { running: false, error: "", result: null, ranAt: null };

/**
 * One run of the self-tests, held in the view memory: a reply that comes
 * while the view is not shown is there when it is shown again. A rejection
 * keeps the previous result and time.
 */
async function runSelfTests(bridge: CommandBridge, memory: ViewMemory): Promise<void> {
  const held = () => memory.seed(SELF_TESTS, NOT_RUN);
  memory.set(SELF_TESTS, { ...held(), running: true, error: "" });
  try {
    const reply = (await bridge.invoke("preflight_run", {})) as PreflightReply;
    memory.set(SELF_TESTS, { running: false, error: "", result: reply, ranAt: Date.now() });
  } catch (err) {
    memory.set(SELF_TESTS, { ...held(), running: false, error: errorText(err) });
  }
}

/** The first run: once per shell, started by the shell itself or by the panel outside one. */
export function startSelfTests(bridge: CommandBridge, memory: ViewMemory): void {
  memory.once(SELF_TESTS, () => void runSelfTests(bridge, memory));
}

export function SelfTestsPanel({ bridge, bench }: { bridge: CommandBridge; bench: BenchStatus | null }) {
  const memory = useViewMemory();
  const [{ running, error, result, ranAt }] = useKeptIn(memory, SELF_TESTS, NOT_RUN);
  const run = () => void runSelfTests(bridge, memory);

  useEffect(() => startSelfTests(bridge, memory), [bridge, memory]);

  const checks = sort_checks(result?.checks ?? []);
  const summary = running
    ? t("prv10.running")
    : error
      ? error
      : ranAt !== null
        ? t("prv10.summary", { passed: passed_count(checks), total: checks.length, time: format_clock(ranAt) })
        : "";
  const saved = bench?.saved;
  return (
    <div className="stack">
      <section className="card" aria-labelledby="selftest-summary">
        <div className="card-head">
          <h2 id="selftest-summary" aria-live="polite">
            {summary}
          </h2>
          <button type="button" className="btn secondary" id="run-tests" disabled={running} onClick={run}>
            {t("prv10.runAll")}
          </button>
        </div>
        <ScrollTable labelledBy="selftest-summary">
          <table className="log" id="selftests">
            <tbody>
              {checks.map((c) => (
                <tr key={c.name} className={c.status === "fail" ? "problem" : undefined}>
                  <th scope="row">{c.name}</th>
                  <td className="res">
                    <CheckMark status={c.status} />
                  </td>
                  <td>
                    {c.detail}
                    {c.fix ? <div className="muted small">{c.fix}</div> : null}
                  </td>
                  <td className="code mono">{c.code ?? ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollTable>
      </section>
      <Card
        id="bench-card"
        headId="bench-head"
        title={t("prv10.benchTitle")}
        action={
          <button
            type="button"
            className="btn secondary"
            id="rerun-bench"
            disabled={bench?.running === true}
            onClick={() => {
              bridge.invoke("bench_start", {}).catch(() => undefined);
            }}
          >
            {t("prv10.rerunBench")}
          </button>
        }
      >
        <p id="bench-line" aria-live="polite">
          {benchLine(bench)}
        </p>
        {saved && !bench?.running && (
          <ul className="muted small plain-list" id="bench-items">
            {saved.report.items.map((item) => (
              <li key={item.id}>
                {bench_task_label(item.id)}
                {" · "}
                {format_duration(item.measured_ms)}
              </li>
            ))}
          </ul>
        )}
        <p className="muted small">{t("prv10.benchWhile")}</p>
      </Card>
    </div>
  );
}

export function LiveLogPanel({
  events,
  problemsOnly,
  setProblemsOnly,
}: {
  events: readonly EventLine[];
  problemsOnly: boolean;
  setProblemsOnly: (on: boolean) => void;
}) {
  const shown = events.filter((line) => !problemsOnly || is_problem_event(line)).reverse();
  return (
    <section className="card" aria-labelledby="diag-tab-log">
      <p className="muted small">{t("prv10.logLead")}</p>
      <div className="chips" role="group" aria-label={t("prv10.logFilter")}>
        <button type="button" className="chip" id="log-all" aria-pressed={!problemsOnly} onClick={() => setProblemsOnly(false)}>
          {t("prv10.logAll")}
        </button>
        <button type="button" className="chip" id="log-problems" aria-pressed={problemsOnly} onClick={() => setProblemsOnly(true)}>
          {t("prv10.logProblems")}
        </button>
      </div>
      <EventList id="live-log" lines={shown} empty={t("prv10.logEmpty")} />
    </section>
  );
}

export function SupportBundlePanel({ bridge }: { bridge: CommandBridge }) {
  const [busy, setBusy] = useKept("diagnostics.bundleBusy", false);
  const [statusText, setStatusText] = useKept("diagnostics.bundleStatus", "");
  const [saved, setSaved] = useKept("diagnostics.bundleSaved", false);

  const create = async () => {
    setBusy(true);
    try {
      const reply = (await bridge.invoke("support_bundle_create", {})) as { path: string; size_bytes: number };
      setStatusText(t("prv10.created", { path: reply.path, size: bundle_size_text(reply.size_bytes) }));
      setSaved(true);
    } catch (err) {
      setStatusText(errorText(err));
      setSaved(false);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="card" id="bundle" aria-labelledby="diag-tab-bundle">
      <Facts
        rows={[
          { label: t("prv10.includes"), value: t("prv10.includesValue") },
          { label: t("prv10.excludes"), value: t("prv10.excludesValue") },
          { label: t("prv10.format"), value: t("prv10.formatValue") },
        ]}
      />
      <div className="actions">
        <button type="button" className="btn primary" id="bundle-create" disabled={busy} onClick={() => void create()}>
          {t("prv10.create")}
        </button>
        <UnavailableMark kind="button" id="bundle-send" label={t("prv10.send")} />
      </div>
      <p role="status" className="small" id="bundle-status">
        {statusText}
      </p>
      {saved && (
        <div className="actions" id="bundle-attach">
          <span className="muted small">{t("prv10.attach")}</span>
          <button
            type="button"
            className="btn link"
            id="open-cases"
            onClick={() => {
              bridge.invoke("open_app", { target: "help_cases" }).catch(() => undefined);
            }}
          >
            {t("prv10.openCases")}
          </button>
        </div>
      )}
    </section>
  );
}

export function ErrorCodesView({ initialCode, onBack }: { initialCode: string; onBack: () => void }) {
  const [search, setSearch] = useKept("errors.search", initialCode);
  const [chip, setChip] = useKept<CodeChip>("errors.chip", "all");
  // A different code from the shell replaces the search; the chip stays.
  const [lastInitial, setLastInitial] = useKept("errors.initial", initialCode);
  useEffect(() => {
    if (lastInitial !== initialCode) {
      setLastInitial(initialCode);
      setSearch(initialCode);
    }
  }, [initialCode, lastInitial, setLastInitial, setSearch]);

  const rows = search_codes(search, chip);
  return (
    <section className="view-body" id="errors">
      <nav aria-label={t("prv11.crumb")}>
        <button type="button" className="btn link" id="codes-back" onClick={onBack}>
          {t("prv11.back")}
        </button>
      </nav>
      <h1 id="h-errors" tabIndex={-1}>
        {t("prv11.title")}
      </h1>
      <div className="chips" role="group" aria-label={t("prv11.title")}>
        {CODE_GROUP_CHIPS.map((c) => (
          <button key={c.id} type="button" className="chip" id={`chip-${c.id}`} aria-pressed={chip === c.id} onClick={() => setChip(c.id)}>
            {t(c.label)}
          </button>
        ))}
      </div>
      <div className="field">
        <label htmlFor="code-search">{t("prv11.search")}</label>
        <input
          id="code-search"
          type="search"
          className="input"
          value={search}
          placeholder={t("prv11.searchHint")}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      <ScrollTable labelledBy="h-errors">
        <table className="log" id="codes-table">
          <thead>
            <tr>
              <th scope="col">{t("prv11.code")}</th>
              <th scope="col">{t("prv11.text")}</th>
              <th scope="col">{t("prv11.cause")}</th>
              <th scope="col">{t("prv11.fix")}</th>
              <th scope="col">{t("prv11.severity")}</th>
              <th scope="col">{t("prv11.effect")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={6} className="muted empty">
                  {t("prv11.none")}
                </td>
              </tr>
            ) : (
              rows.map((e) => (
                <tr key={e.code} data-sev={e.severity}>
                  <td className="mono">{e.code}</td>
                  <td>{keepMarks(e.text)}</td>
                  <td className="muted">{keepMarks(e.cause, { paths: true })}</td>
                  <td>{keepMarks(e.fix, { paths: true })}</td>
                  <td className="sev">{translate_or(`prv11.sev.${e.severity}`, undefined, e.severity)}</td>
                  <td className="muted">{keepMarks(e.effect)}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </ScrollTable>
      {search !== "" && (
        <button type="button" className="btn link" id="codes-show-all" onClick={() => setSearch("")}>
          {t("prv11.showAll")}
        </button>
      )}
      <p className="muted small">{t("prv11.note")}</p>
    </section>
  );
}
