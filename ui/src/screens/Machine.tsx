import { Fragment, useEffect, useRef, useState } from "react";
import type { CommandBridge } from "../bridge";
import { t } from "../copy";
import { ScrollTable } from "../components/basics";
import { Drawer } from "../components/Drawer";
import { format_clock } from "../format";
import { group_name, group_what, package_for_task, task_group_state, TASK_GROUPS, type TaskGroup } from "../taskGroups";
import type { PackageEntry, TaskRow } from "../types";
import { liveness_line } from "./logsModel";
import { sameOrNew, useVisiblePoll } from "../poll";
import { GPU_POLL_MS, gpu_tier_text, mb_as_gb, served_count, temp_power_text, util_text, type GpuRow } from "./machineModel";

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

const STATE_TEXT = { installed: "prv03.installed", simulated: "prv03.simulated", notInstalled: "prv03.notInstalled" } as const;

export function TasksModelsView({ bridge, tasks }: { bridge: CommandBridge; tasks: readonly TaskRow[] }) {
  const [entries, setEntries] = useState<PackageEntry[]>([]);
  const [selected, setSelected] = useState<TaskGroup | null>(null);
  const alive = useAlive();
  useEffect(() => {
    bridge.invoke("packages_list", {}).then(
      (r) => alive.current && setEntries((r as PackageEntry[] | null) ?? []),
      () => undefined,
    );
  }, [bridge, alive]);

  const entry = selected?.task ? package_for_task(selected.task, entries) : null;
  return (
    <section className="view-body" id="tasks-models" aria-labelledby="h-tasks">
      <h1 id="h-tasks" tabIndex={-1}>
        {t("prv03.title")}
      </h1>
      <p className="muted">{t("prv03.lead")}</p>
      <ScrollTable labelledBy="h-tasks">
        <table className="log" id="groups">
          <thead>
            <tr>
              <th scope="col">{t("prv03.task")}</th>
              <th scope="col">{t("prv03.produces")}</th>
              <th scope="col">{t("prv03.needed")}</th>
              <th scope="col">{t("prv03.status")}</th>
              <th scope="col">
                <span className="visually-hidden">{t("common.details")}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {TASK_GROUPS.map((g) => {
              const state = task_group_state(g.task, entries);
              const closed = state === "notOpen";
              return (
                <tr key={g.key} data-status={state} className={closed ? "unavailable" : undefined} aria-disabled={closed ? true : undefined}>
                  <th scope="row">{group_name(g)}</th>
                  <td className="muted">{group_what(g)}</td>
                  <td>{t(`prv03.${g.need}`)}</td>
                  <td>{closed ? "—" : t(STATE_TEXT[state])}</td>
                  <td>
                    {(state === "installed" || state === "simulated") && (
                      <button type="button" className="btn link" id={`details-${g.key}`} onClick={() => setSelected(g)}>
                        {t("common.details")}
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </ScrollTable>
      <div className="role-cards">
        <section className="card" aria-labelledby="trust-head">
          <h2 id="trust-head">{t("prv03.trust")}</h2>
          <p className="muted">{t("prv03.trustValue")}</p>
          <p className="muted small">{t("prv03.never")}</p>
        </section>
        <section className="card" aria-labelledby="storage-head">
          <h2 id="storage-head">{t("prv03.storage")}</h2>
          <p className="muted">{t("prv03.storageValue")}</p>
        </section>
      </div>
      {selected && entry && (
        <Drawer id="package-detail" title={t("prv03.detailTitle", { name: group_name(selected) })} onClose={() => setSelected(null)}>
          <dl className="kv">
            <dt>{t("prv03.package")}</dt>
            <dd className="mono">{entry.package?.name ?? entry.task}</dd>
            <dt>{t("prv03.version")}</dt>
            <dd className="mono">{entry.package?.version ?? "—"}</dd>
            <dt>{t("prv03.sha")}</dt>
            <dd className="mono small">{entry.package?.sha256 ?? "—"}</dd>
            <dt>{t("prv03.runsWith")}</dt>
            <dd>{t("prv03.runsWithValue")}</dd>
            <dt>{t("prv03.signed")}</dt>
            <dd>{t("prv03.signedValue")}</dd>
            <dt>{t("prv03.served")}</dt>
            <dd id="pkg-served">{t("prv03.servedValue", { n: served_count(entry.task, tasks) })}</dd>
          </dl>
          {entry.simulated && (
            <p className="muted small" id="pkg-sim-note">
              {t("prv03.simNote")}
            </p>
          )}
        </Drawer>
      )}
    </section>
  );
}

export function GpuMonitorView({ bridge, active }: { bridge: CommandBridge; active: boolean }) {
  // null: no answer yet.
  const [gpus, setGpus] = useState<GpuRow[] | null>(null);
  const [refreshed, setRefreshed] = useState<number | null>(null);
  const alive = useAlive();

  useVisiblePoll(
    () => {
      bridge.invoke("gpu_list", {}).then(
        (r) => {
          if (!alive.current) return;
          setGpus((held) => sameOrNew(held, (r as GpuRow[] | null) ?? []));
          setRefreshed(Date.now());
        },
        () => alive.current && setGpus([]),
      );
    },
    GPU_POLL_MS,
    active,
  );

  return (
    <section className="view-body" id="gpu-monitor" aria-labelledby="h-gpu">
      <div className="card-head">
        <h1 id="h-gpu" tabIndex={-1}>
          {t("prv18.title")}
        </h1>
        {refreshed !== null && (
          <span className="muted small" aria-live="polite" id="gpu-refreshed">
            {t("prv18.refreshed", { time: format_clock(refreshed) })}
          </span>
        )}
      </div>
      <p className="muted">{t("prv18.lead")}</p>
      {gpus !== null && gpus.length === 0 ? (
        <section className="card" id="gpu-none">
          <p>{t("prv18.none")}</p>
        </section>
      ) : (
        <ScrollTable labelledBy="h-gpu">
          <table className="log" id="gpu-table">
            <thead>
              <tr>
                <th scope="col">{t("prv18.gpu")}</th>
                <th scope="col">{t("prv18.model")}</th>
                <th scope="col">{t("prv18.tier")}</th>
                <th scope="col">{t("prv18.use")}</th>
                <th scope="col">{t("prv18.now")}</th>
                <th scope="col">{t("prv18.vram")}</th>
                <th scope="col">{t("prv18.temp")}</th>
                <th scope="col">{t("prv18.driver")}</th>
              </tr>
            </thead>
            <tbody>
              {(gpus ?? []).map((g) => (
                <tr key={g.index}>
                  <td className="mono">GPU{g.index}</td>
                  <td>
                    {g.name} · {mb_as_gb(g.vram_mb)}
                  </td>
                  <td>{gpu_tier_text(g.vram_mb)}</td>
                  <td className="muted">{t("prv18.notUsed")}</td>
                  <td className="tabular">{util_text(g.util_pct)}</td>
                  <td className="tabular">
                    {mb_as_gb(g.vram_used_mb)} / {mb_as_gb(g.vram_mb)}
                  </td>
                  <td className="tabular">{temp_power_text(g)}</td>
                  <td className="mono">{g.driver ?? "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollTable>
      )}
      <p className="muted small">{t("prv18.multi")}</p>
    </section>
  );
}

export function EpochReportView({ bridge }: { bridge: CommandBridge }) {
  const open = (target: string) => {
    bridge.invoke("open_app", { target }).catch(() => undefined);
  };
  return (
    <section className="view-body" id="epoch-report" aria-labelledby="h-epoch">
      <h1 id="h-epoch" tabIndex={-1}>
        {t("prv15.title")}
      </h1>
      <section className="card">
        <p>{t("prv15.lead")}</p>
        <div className="actions">
          <button type="button" className="btn primary" id="epoch-open" onClick={() => open("rewards")}>
            {t("prv15.open")}
          </button>
        </div>
      </section>
      <section className="card" aria-labelledby="epoch-export-head">
        <h2 id="epoch-export-head">{t("prv15.export")}</h2>
        <p className="muted">{t("prv15.exportLead")}</p>
        <div className="actions">
          <button type="button" className="btn link" id="epoch-export" onClick={() => open("reward_history")}>
            {t("prv15.exportOpen")}
          </button>
        </div>
      </section>
      <p className="muted small">{t("prv15.note")}</p>
    </section>
  );
}

export function ScheduleView({
  bridge,
  active,
  onBack,
  onEdit,
}: {
  bridge: CommandBridge;
  active: boolean;
  onBack: () => void;
  onEdit: () => void;
}) {
  const [settings, setSettings] = useState<{ start_on_open: boolean; open_at_login: boolean } | null>(null);
  const alive = useAlive();
  useEffect(() => {
    if (!active) return;
    bridge.invoke("settings_get", {}).then(
      (r) => alive.current && r && setSettings(r as { start_on_open: boolean; open_at_login: boolean }),
      () => undefined,
    );
  }, [active, bridge, alive]);
  const onOff = (v: boolean | undefined) => (v === undefined ? "—" : v ? t("common.on") : t("common.off"));
  return (
    <section className="view-body" id="schedule" aria-labelledby="h-schedule">
      <nav aria-label={t("prv14.crumb")}>
        <button type="button" className="btn link" id="schedule-back" onClick={onBack}>
          {t("prv14.back")}
        </button>
      </nav>
      <div className="card-head">
        <h1 id="h-schedule" tabIndex={-1}>
          {t("prv14.title")}
        </h1>
        <div className="actions">
          <span className="muted small">{t("prv14.readOnly")}</span>
          <button type="button" className="btn secondary" id="schedule-edit" onClick={onEdit}>
            {t("prv14.edit")}
          </button>
        </div>
      </div>
      <section className="card">
        <dl className="kv">
          <dt>{t("prv14.schedule")}</dt>
          <dd>{t("prv14.scheduleValue")}</dd>
          <dt>{t("prv14.pause")}</dt>
          <dd>{t("prv14.pauseValue")}</dd>
          <dt>{t("prv14.start")}</dt>
          <dd id="sch-start">{onOff(settings?.start_on_open)}</dd>
          <dt>{t("prv14.openLogin")}</dt>
          <dd id="sch-login">{onOff(settings?.open_at_login)}</dd>
          <dt>{t("prv14.tasks")}</dt>
          <dd>{t("prv14.tasksValue")}</dd>
          <dt>{t("prv14.groups")}</dt>
          <dd className="mono">tcore.cpu</dd>
          <dt>{t("prv14.gpu")}</dt>
          <dd>{t("prv14.gpuValue")}</dd>
        </dl>
        <p className="muted small">{t("prv14.note")}</p>
      </section>
    </section>
  );
}

export function WhatRunsView({
  bridge,
  active,
  onBack,
  tasks,
}: {
  bridge: CommandBridge;
  active: boolean;
  onBack: () => void;
  tasks: readonly TaskRow[];
}) {
  const [entries, setEntries] = useState<PackageEntry[]>([]);
  const [clock, setClock] = useState("");
  const alive = useAlive();
  useEffect(() => {
    if (!active) return;
    bridge.invoke("packages_list", {}).then(
      (r) => alive.current && setEntries((r as PackageEntry[] | null) ?? []),
      () => undefined,
    );
    bridge.invoke("preflight_run", {}).then(
      (r) => {
        if (!alive.current) return;
        const checks = (r as { checks?: { name: string; detail: string }[] } | null)?.checks ?? [];
        setClock(checks.find((c) => c.name === "Clock")?.detail ?? "");
      },
      () => undefined,
    );
  }, [active, bridge, alive]);

  const liveness = liveness_line(tasks);
  return (
    <section className="view-body" id="what-runs" aria-labelledby="h-whatruns">
      <nav aria-label={t("chk05.crumb")}>
        <button type="button" className="btn link" id="whatruns-back" onClick={onBack}>
          {t("chk05.back")}
        </button>
      </nav>
      <h1 id="h-whatruns" tabIndex={-1}>
        {t("chk05.title")}
      </h1>
      <div className="role-cards">
        <section className="card" aria-labelledby="wr-packages-head">
          <h2 id="wr-packages-head">{t("chk05.downloads")}</h2>
          <dl className="kv" id="wr-packages">
            <dt className="mono">{t("chk05.verifier")}</dt>
            <dd>{t("chk05.verifierWhat")}</dd>
            {entries.map((e, i) => (
              <Fragment key={`${e.task}-${i}`}>
                <dt className="mono">{e.package ? `${e.package.name} ${e.package.version}` : e.task}</dt>
                <dd>{e.simulated ? t("prv03.simulated") : t("prv03.installed")}</dd>
              </Fragment>
            ))}
          </dl>
        </section>
        <section className="card" aria-labelledby="wr-status-head">
          <h2 id="wr-status-head">{t("chk05.status")}</h2>
          <dl className="kv">
            <dt>{t("chk05.packages")}</dt>
            <dd id="chk05-packages">{t("chk05.packagesValue", { n: 1 + entries.length })}</dd>
            <dt>{t("chk05.clock")}</dt>
            <dd id="chk05-clock">{clock || "—"}</dd>
            <dt>{t("chk05.liveness")}</dt>
            <dd id="chk05-liveness">{liveness ?? t("chk05.livenessNone")}</dd>
          </dl>
        </section>
      </div>
      <section className="card" aria-labelledby="wr-what-head">
        <h2 id="wr-what-head">{t("chk05.what")}</h2>
        <dl className="kv">
          <dt>{t("chk05.exact")}</dt>
          <dd>{t("chk05.exactValue")}</dd>
          <dt>{t("chk05.commit")}</dt>
          <dd>{t("chk05.commitValue")}</dd>
          <dt>{t("chk05.liveness")}</dt>
          <dd>{t("chk05.livenessValue")}</dd>
          <dt>{t("chk05.uses")}</dt>
          <dd>{t("chk05.usesValue")}</dd>
          <dt>{t("chk05.req")}</dt>
          <dd>{t("chk05.reqValue")}</dd>
        </dl>
        <p className="muted small">{t("chk05.never")}</p>
      </section>
    </section>
  );
}
