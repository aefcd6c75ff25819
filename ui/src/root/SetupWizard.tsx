import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, type Invoke } from "../bridge";
import { t } from "../copy";
import { BrandMark, CheckMark } from "../components/basics";
import { keepMarks } from "../components/marks";
import { package_for_task } from "../taskGroups";
import type { BenchStatus, PackageEntry, Roles, UpdateStatus } from "../types";
import { LinkForm } from "./LinkForm";
import {
  bench_heading,
  bench_lead,
  bench_reason,
  bench_rows,
  bench_state,
  cpu_text,
  gpu_text,
  preflight_verdict,
  problem_title,
  type PreflightReply,
} from "./setupModel";

export const PACKAGES_STEP_MS = 1500;
export const BENCH_POLL_MS = 500;
export const COUNTDOWN_FROM = 3;

type Step = 2 | 3 | 4 | 5;

/** First-run setup: checks and roles, link, built-in task files, benchmark; then the main shell. */
export function SetupWizard({ invoke, onDone }: { invoke: Invoke; onDone: () => void }) {
  const [step, setStep] = useState<Step>(2);
  const [roles, setRoles] = useState<Roles>({ provider: true, checker: true });
  const [version, setVersion] = useState("");
  const finished = useRef(false);
  const title = useRef<HTMLHeadingElement>(null);
  const firstStep = useRef(true);
  const checkerOnly = !roles.provider;

  useEffect(() => {
    invoke("update_status", {}).then(
      (reply) => setVersion((reply as UpdateStatus | null)?.current_version ?? ""),
      () => undefined,
    );
  }, [invoke]);

  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    // Each step opens at its top, brand line included, whatever the last
    // step was scrolled to; the focus goes to the title without scrolling.
    window.scrollTo(0, 0);
    title.current?.focus({ preventScroll: true });
  }, [step]);

  const finish = useCallback(() => {
    if (finished.current) return;
    finished.current = true;
    void (async () => {
      try {
        const settings = (await invoke("settings_get", {})) as { start_on_open?: boolean } | null;
        if (settings?.start_on_open === true) await invoke("agent_start", {});
      } catch {
        // The main shell opens with the node stopped.
      }
      onDone();
    })();
  }, [invoke, onDone]);

  return (
    <main className="page" id="setup">
      <header className="page-head">
        <div className="brand-line">
          <BrandMark />
          <span className="brand-name">{t("app.name")}</span>
          <span className="tagline">{t("app.tagline")}</span>
        </div>
        <h1 id="setup-title" tabIndex={-1} ref={title}>
          {t("setup.title", { n: step })}
        </h1>
      </header>
      <Stepper step={step} checkerOnly={checkerOnly} />
      <div className="step-body">
        {step === 2 && <PreflightStep invoke={invoke} roles={roles} setRoles={setRoles} onContinue={() => setStep(3)} />}
        {step === 3 && <LinkForm invoke={invoke} roles={roles} embedded onLinked={() => setStep(4)} />}
        {step === 4 && <PackagesStep invoke={invoke} checkerOnly={checkerOnly} version={version} onNext={() => setStep(5)} />}
        {step === 5 && <BenchmarkStep invoke={invoke} checkerOnly={checkerOnly} onFinish={finish} />}
      </div>
      <footer className="page-foot muted small">
        <span id="setup-linked">
          {step >= 4 ? t("setup.linked") : t("setup.notLinked")}
          {version ? ` · v${version}` : ""}
        </span>
        <button type="button" id="setup-exit" className="btn link" onClick={() => invoke("app_quit", {}).catch(() => undefined)}>
          {t("setup.exit")}
        </button>
      </footer>
    </main>
  );
}

export function Stepper({ step, checkerOnly }: { step: number; checkerOnly: boolean }) {
  const labels = [
    t("setup.step1"),
    t("setup.step2"),
    t("setup.step3"),
    checkerOnly ? t("setup.step4Checker") : t("setup.step4"),
    t("setup.step5"),
  ];
  return (
    <ol className="stepper" aria-label={t("setup.stepsLabel")}>
      {labels.map((label, i) => {
        const n = i + 1;
        const state = n < step ? "done" : n === step ? "current" : "future";
        return (
          <li key={n} data-state={state} aria-current={state === "current" ? "step" : undefined}>
            <span className="step-mark" aria-hidden={state === "done" ? undefined : true}>
              {state === "done" ? t("common.ok") : n}
            </span>
            <span>
              {label}
              {state === "done" && <span className="visually-hidden"> ({t("setup.done")})</span>}
            </span>
          </li>
        );
      })}
    </ol>
  );
}

function PreflightStep({
  invoke,
  roles,
  setRoles,
  onContinue,
}: {
  invoke: Invoke;
  roles: Roles;
  setRoles: (r: Roles) => void;
  onContinue: () => void;
}) {
  const [reply, setReply] = useState<PreflightReply | null>(null);
  const [error, setError] = useState("");
  const [report, setReport] = useState("");
  const run = useRef(0);

  const check = useCallback(() => {
    const mine = ++run.current;
    setReply(null);
    setError("");
    invoke("preflight_run", {}).then(
      (r) => {
        if (run.current === mine) setReply(r as PreflightReply);
      },
      (err) => {
        if (run.current === mine) setError(errorText(err));
      },
    );
  }, [invoke]);

  useEffect(() => {
    check();
    return () => {
      run.current++;
    };
  }, [check]);

  const sendReport = () => {
    invoke("support_bundle_create", {}).then(
      (r) => setReport(t("prv00b.reportSaved", { path: (r as { path: string }).path })),
      (err) => setReport(errorText(err)),
    );
  };

  const verdict = preflight_verdict(reply);
  const named = (name: string) => reply?.checks.find((c) => c.name === name);
  const disk = named("Disk");
  const gateway = named("Gateway");
  const clock = named("Clock");
  const problems = reply?.checks.filter((c) => c.status === "fail" || c.status === "warn") ?? [];
  const anyRole = roles.provider || roles.checker;

  return (
    <>
      <h2 id="prv01-head" aria-live="polite">
        {error || t(`prv01.${verdict}`)}
      </h2>
      <div className="card">
        <dl className="kv" id="hw">
          <dt>{t("prv01.gpu")}</dt>
          <dd id="hw-gpu">{reply ? gpu_text(reply.hardware) : ""}</dd>
          <dt>{t("prv01.cpu")}</dt>
          <dd id="hw-cpu">
            {reply ? cpu_text(reply.hardware) : ""}
            {disk && <CheckMark status={disk.status} />}
          </dd>
          <dt>{t("prv01.network")}</dt>
          <dd id="hw-net">
            {gateway?.detail ?? ""}
            {gateway && <CheckMark status={gateway.status} />}
          </dd>
          <dt>{t("prv01.clock")}</dt>
          <dd id="hw-clock">
            {clock?.detail ?? ""}
            {clock && <CheckMark status={clock.status} />}
          </dd>
        </dl>
        <p className="muted small">{t("prv01.gpuNote")}</p>
      </div>
      {problems.length > 0 && (
        <div id="prv00b" className="problems">
          <p className="muted">{t("prv00b.lead")}</p>
          {problems.map((c, i) => (
            <article key={`${c.name}-${i}`} className="card problem-card" data-status={c.status}>
              <h3>{problem_title(c.name)}</h3>
              <dl className="kv">
                <dt>{t("prv00b.detected")}</dt>
                <dd>
                  {c.detail}
                  {c.code ? (
                    <>
                      {" · "}
                      <span className="muted small">{t("common.code", { code: c.code })}</span>
                    </>
                  ) : null}
                </dd>
                <dt>{t("prv00b.stillWorks")}</dt>
                <dd>{c.status === "fail" ? t("prv00b.worksNothing") : t("prv00b.worksBoth")}</dd>
                {c.fix ? (
                  <>
                    <dt>{t("prv00b.fix")}</dt>
                    <dd>{c.fix}</dd>
                  </>
                ) : null}
              </dl>
              <div className="actions">
                <button type="button" className="btn secondary" onClick={check}>
                  {t("common.recheck")}
                </button>
                <button type="button" className="btn link" onClick={sendReport}>
                  {t("prv00b.sendReport")}
                </button>
              </div>
            </article>
          ))}
          <p id="report-status" role="status" className="muted small">
            {report}
          </p>
        </div>
      )}
      <fieldset className="roles">
        <legend>{t("prv01.roles")}</legend>
        <label className="toggle">
          <input
            type="checkbox"
            id="role-provider"
            checked={roles.provider}
            onChange={(e) => setRoles({ ...roles, provider: e.target.checked })}
          />
          <span>
            <strong>{t("prv01.provider")}</strong> <span className="muted">{t("prv01.providerLead")}</span>
          </span>
        </label>
        <label className="toggle">
          <input
            type="checkbox"
            id="role-checker"
            checked={roles.checker}
            onChange={(e) => setRoles({ ...roles, checker: e.target.checked })}
          />
          <span>
            <strong>{t("prv01.checker")}</strong> <span className="muted">{t("prv01.checkerLead")}</span>
          </span>
        </label>
        <p className="muted small" id="roles-note">
          {anyRole ? t("prv01.checkerRule") : t("prv01.oneRole")}
        </p>
      </fieldset>
      <section className="card" aria-labelledby="defaults-head">
        <h3 id="defaults-head">{t("prv01.defaults")}</h3>
        <p>{t("prv01.defaultStart")}</p>
        <p className="muted small">{t("prv01.defaultsNote")}</p>
      </section>
      <div className="actions">
        <button
          type="button"
          id="prv01-continue"
          className="btn primary"
          disabled={!(verdict === "both" && anyRole)}
          onClick={onContinue}
        >
          {t("prv01.continue")}
        </button>
        {(verdict === "blocked" || error !== "") && (
          <button type="button" id="prv01-recheck" className="btn secondary" onClick={check}>
            {t("common.recheck")}
          </button>
        )}
      </div>
    </>
  );
}

function PackagesStep({
  invoke,
  checkerOnly,
  version,
  onNext,
}: {
  invoke: Invoke;
  checkerOnly: boolean;
  version: string;
  onNext: () => void;
}) {
  const [list, setList] = useState<PackageEntry[] | null>(null);
  const next = useRef(onNext);
  next.current = onNext;

  useEffect(() => {
    let live = true;
    invoke("packages_list", {}).then(
      (r) => live && setList((r as PackageEntry[] | null) ?? []),
      () => live && setList([]),
    );
    const timer = window.setTimeout(() => next.current(), PACKAGES_STEP_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [invoke]);

  const core = list ? package_for_task("T-CORE@1", list) : null;
  const coreStatus =
    list === null
      ? t("common.checking")
      : core?.simulated
        ? t("prv03.simulated")
        : core
          ? t("prv03a.verified")
          : t("prv03.notInstalled");
  const builtIn = t("prv03a.builtIn", { version });

  return (
    <>
      <h2>{checkerOnly ? t("setup.step4Checker") : t("setup.step4")}</h2>
      <p className="muted">{checkerOnly ? t("prv03a.leadChecker") : t("prv03a.lead")}</p>
      <div className="scroll-table">
        <table className="plain" id="packages-table">
          <thead>
            <tr>
              <th scope="col">{t("prv03a.download")}</th>
              <th scope="col">{t("prv03a.for")}</th>
              <th scope="col">{t("prv03a.status")}</th>
              <th scope="col">{t("prv03a.check")}</th>
            </tr>
          </thead>
          <tbody>
            <tr>
              <td className="mono">{t("prv03a.verifier")}</td>
              <td>{keepMarks(t("prv03a.verifierFor"))}</td>
              <td>{keepMarks(t("prv03a.verified"))}</td>
              <td className="muted small">{builtIn}</td>
            </tr>
            {!checkerOnly && (
              <>
                <tr>
                  <td className="mono">{t("prv03a.signalCore")}</td>
                  <td>{keepMarks(t("prv03a.signalCoreFor"))}</td>
                  <td id="pkg-core-status">{keepMarks(coreStatus)}</td>
                  <td className="muted small">{builtIn}</td>
                </tr>
                <tr className="unavailable" aria-disabled="true">
                  <td>{t("prv03a.later")}</td>
                  <td>{t("prv03a.laterFor")}</td>
                  <td>{t("common.none")}</td>
                  <td>{t("common.none")}</td>
                </tr>
              </>
            )}
          </tbody>
        </table>
      </div>
      <p role="status" className="muted">
        {checkerOnly ? t("prv03a.startingChecker") : t("prv03a.starting")}
      </p>
    </>
  );
}

export function AutoContinue({ left, onDone }: { left: number | null; onDone: () => void }) {
  return (
    <div className="actions">
      <button type="button" id="bench-continue" className="btn primary" onClick={onDone}>
        {t("prv01b.continue")}
      </button>
      <span className="muted" role="status" id="bench-countdown">
        {left !== null && left > 0 ? t("prv01b.opening", { s: left }) : ""}
      </span>
    </div>
  );
}

function BenchmarkStep({
  invoke,
  checkerOnly,
  onFinish,
}: {
  invoke: Invoke;
  checkerOnly: boolean;
  onFinish: () => void;
}) {
  const [status, setStatus] = useState<BenchStatus | null>(null);
  const [left, setLeft] = useState<number | null>(checkerOnly ? COUNTDOWN_FROM : null);
  const alive = useRef(true);
  const finish = useRef(onFinish);
  finish.current = onFinish;

  const start = useCallback(() => {
    invoke("bench_start", {}).then(
      (r) => alive.current && setStatus(r as BenchStatus),
      () => undefined,
    );
  }, [invoke]);

  useEffect(() => {
    alive.current = true;
    if (!checkerOnly) start();
    return () => {
      alive.current = false;
    };
  }, [checkerOnly, start]);

  // Follow a running benchmark every 500 ms.
  const running = status?.running === true;
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => {
      invoke("bench_status", {}).then(
        (r) => alive.current && setStatus(r as BenchStatus),
        () => undefined,
      );
    }, BENCH_POLL_MS);
    return () => window.clearInterval(timer);
  }, [running, invoke]);

  const state = bench_state(status, checkerOnly);
  const counting = state === "pending" || state === "verified";
  useEffect(() => {
    if (counting) setLeft((l) => (l === null ? COUNTDOWN_FROM : l));
  }, [counting]);

  const ticking = left !== null && left > 0;
  useEffect(() => {
    if (!ticking) return;
    const timer = window.setInterval(() => {
      setLeft((l) => (l === null ? l : l - 1));
    }, 1000);
    return () => window.clearInterval(timer);
  }, [ticking]);

  useEffect(() => {
    if (left === 0) finish.current();
  }, [left]);

  if (checkerOnly)
    return (
      <>
        <h2 id="prv01b-head" aria-live="polite">
          {t("prv01b.notNeeded")}
        </h2>
        <p className="muted">{t("prv01b.notNeededLead")}</p>
        <AutoContinue left={left} onDone={onFinish} />
      </>
    );

  const reason = bench_reason(status);
  return (
    <>
      <h2 id="prv01b-head" aria-live="polite">
        {bench_heading(status, state)}
      </h2>
      <p className="muted">{bench_lead(status, state)}</p>
      {reason !== null && (
        <p id="bench-reason" className="muted small">
          {reason}
        </p>
      )}
      <div className="scroll-table">
        <table className="plain" id="bench-table">
          <thead>
            <tr>
              <th scope="col">{t("prv01b.task")}</th>
              <th scope="col">{t("prv01b.measured")}</th>
              <th scope="col">{t("prv01b.result")}</th>
            </tr>
          </thead>
          <tbody>
            {bench_rows(status).map((row, i) => (
              <tr key={i}>
                <td>{row.task}</td>
                <td className="tabular">{row.measured}</td>
                <td>{row.result}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {state === "refused" || state === "mismatch" ? (
        <div className="actions">
          <button type="button" id="bench-again" className="btn primary" onClick={start}>
            {state === "refused" ? t("common.recheck") : t("prv01b.rerun")}
          </button>
          <button type="button" id="bench-skip" className="btn secondary" onClick={onFinish}>
            {t("prv01b.continue")}
          </button>
        </div>
      ) : counting ? (
        <AutoContinue left={left} onDone={onFinish} />
      ) : null}
    </>
  );
}
