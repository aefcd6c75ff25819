import { useEffect, useState } from "react";
import type { CommandBridge } from "../bridge";
import { t } from "../copy";
import { ScrollTable } from "../components/basics";
import { Card, Facts } from "../components/Card";
import { useAlive } from "../components/useAlive";
import { Drawer } from "../components/Drawer";
import { useKept, useOnce } from "../shell/viewMemory";
import { format_clock } from "../format";
import { group_name, group_what, package_for_task, task_group_state, TASK_GROUPS, type TaskGroup } from "../taskGroups";
import type { PackageEntry, TaskRow } from "../types";
import { liveness_line } from "./logsModel";
import { sameOrNew, useVisiblePoll } from "../poll";
import { GPU_POLL_MS, gpu_tier_text, mb_as_gb, served_count, temp_power_text, util_text, type GpuRow } from "./machineModel";

const STATE_TEXT = { installed: "prv03.installed", simulated: "prv03.simulated", notInstalled: "prv03.notInstalled" } as const;

export function TasksModelsView({ bridge, tasks }: { bridge: CommandBridge; tasks: readonly TaskRow[] }) {
  const [entries, setEntries] = useKept<PackageEntry[]>("tasks.packages", []);
  const [selected, setSelected] = useKept<TaskGroup | null>("tasks.selected", null);
  // Read once per shell, when the view is first shown.
  useOnce("tasks.packages", () => {
    bridge.invoke("packages_list", {}).then(
      (r) => setEntries((r as PackageEntry[] | null) ?? []),
      () => undefined,
    );
  });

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
                  <td className="mark">{closed ? "—" : t(STATE_TEXT[state])}</td>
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
        <Card headId="trust-head" title={t("prv03.trust")}>
          <p className="muted">{t("prv03.trustValue")}</p>
          <p className="muted small">{t("prv03.never")}</p>
        </Card>
        <Card headId="storage-head" title={t("prv03.storage")}>
          <p className="muted">{t("prv03.storageValue")}</p>
        </Card>
      </div>
      {selected && entry && (
        <Drawer id="package-detail" title={t("prv03.detailTitle", { name: group_name(selected) })} onClose={() => setSelected(null)}>
          <Facts
            rows={[
              { label: t("prv03.package"), value: entry.package?.name ?? entry.task, className: "mono" },
              { label: t("prv03.version"), value: entry.package?.version ?? "—", className: "mono" },
              { label: t("prv03.sha"), value: entry.package?.sha256 ?? "—", className: "mono small" },
              { label: t("prv03.runsWith"), value: t("prv03.runsWithValue") },
              { label: t("prv03.signed"), value: t("prv03.signedValue") },
              { label: t("prv03.served"), value: t("prv03.servedValue", { n: served_count(entry.task, tasks) }), id: "pkg-served" },
            ]}
          />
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

export function GpuMonitorView({ bridge, active = true }: { bridge: CommandBridge; active?: boolean }) {
  // null: no answer yet. The last list and time stay while the view is left.
  const [gpus, setGpus] = useKept<GpuRow[] | null>("gpu.list", null);
  const [refreshed, setRefreshed] = useKept<number | null>("gpu.refreshed", null);

  useVisiblePoll(
    () => {
      bridge.invoke("gpu_list", {}).then(
        (r) => {
          setGpus((held) => sameOrNew(held, (r as GpuRow[] | null) ?? []));
          setRefreshed(Date.now());
        },
        () => setGpus([]),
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
  active = true,
  onBack,
  onEdit,
}: {
  bridge: CommandBridge;
  active?: boolean;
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
        <Facts
          rows={[
            { label: t("prv14.schedule"), value: t("prv14.scheduleValue") },
            { label: t("prv14.pause"), value: t("prv14.pauseValue") },
            { label: t("prv14.start"), value: onOff(settings?.start_on_open), id: "sch-start" },
            { label: t("prv14.openLogin"), value: onOff(settings?.open_at_login), id: "sch-login" },
            { label: t("prv14.tasks"), value: t("prv14.tasksValue") },
            { label: t("prv14.groups"), value: "tcore.cpu", className: "mono" },
            { label: t("prv14.gpu"), value: t("prv14.gpuValue") },
          ]}
        />
        <p className="muted small">{t("prv14.note")}</p>
      </section>
    </section>
  );
}

export function WhatRunsView({
  bridge,
  active = true,
  onBack,
  tasks,
}: {
  bridge: CommandBridge;
  active?: boolean;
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
        <Card headId="wr-packages-head" title={t("chk05.downloads")}>
          <Facts
            id="wr-packages"
            rows={[
              { label: t("chk05.verifier"), value: t("chk05.verifierWhat"), labelClassName: "mono" },
              ...entries.map((e) => ({
                label: e.package ? `${e.package.name} ${e.package.version}` : e.task,
                value: e.simulated ? t("prv03.simulated") : t("prv03.installed"),
                labelClassName: "mono",
              })),
            ]}
          />
        </Card>
        <Card headId="wr-status-head" title={t("chk05.status")}>
          <Facts
            rows={[
              { label: t("chk05.packages"), value: t("chk05.packagesValue", { n: 1 + entries.length }), id: "chk05-packages" },
              { label: t("chk05.clock"), value: clock || "—", id: "chk05-clock" },
              { label: t("chk05.liveness"), value: liveness ?? t("chk05.livenessNone"), id: "chk05-liveness" },
            ]}
          />
        </Card>
      </div>
      <Card headId="wr-what-head" title={t("chk05.what")}>
        <Facts
          rows={[
            { label: t("chk05.exact"), value: t("chk05.exactValue") },
            { label: t("chk05.commit"), value: t("chk05.commitValue") },
            { label: t("chk05.liveness"), value: t("chk05.livenessValue") },
            { label: t("chk05.uses"), value: t("chk05.usesValue") },
            { label: t("chk05.req"), value: t("chk05.reqValue") },
          ]}
        />
        <p className="muted small">{t("chk05.never")}</p>
      </Card>
    </section>
  );
}
