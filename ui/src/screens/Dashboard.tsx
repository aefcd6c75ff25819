import type { CommandBridge } from "../bridge";
import { t } from "../copy";
import { Card, EventList, Facts } from "../components/Card";
import { Icon } from "../components/Icon";
import { format_clock, format_duration } from "../format";
import { first_run_hint } from "../shell/model";
import { FirstRunCard } from "../shell/parts";
import { useKept, useOnce } from "../shell/viewMemory";
import { granted_roles, task_group_name } from "../taskGroups";
import type { AgentStatus, BenchStatus, EventLine, MachineReply, PackageEntry, TaskRow } from "../types";
import { cap_text, installed_task_types, last_submitted_row } from "./dashboardModel";

interface Caps {
  download_mbps?: number;
  upload_mbps?: number;
}

export function KpiTile({ id, value, label }: { id: string; value: number | null | undefined; label: string }) {
  return (
    <div className="tile">
      <span className="kpi" id={id}>
        {value ?? 0}
      </span>
      <span className="muted small tile-label">{label}</span>
    </div>
  );
}

function ProblemsTile({ value, onOpen }: { value: number; onOpen: () => void }) {
  if (value === 0) return <KpiTile id="t-errors" value={0} label={t("prv04.tileErrors")} />;
  return (
    <button type="button" className="tile tile-warn" id="t-errors-open" aria-label={t("prv04.tileProblemsOpen", { n: value })} onClick={onOpen}>
      <span className="kpi" id="t-errors">
        <Icon name="warning" />
        {value}
      </span>
      <span className="muted small tile-label">{t("prv04.tileErrorsOpen")}</span>
    </button>
  );
}

export function DashboardView({
  status,
  machine,
  events,
  tasks,
  bench,
  bridge,
  openApp,
  onProblems,
  go,
}: {
  status: AgentStatus | null;
  machine: MachineReply;
  events: readonly EventLine[];
  tasks: readonly TaskRow[];
  bench: BenchStatus | null;
  bridge: CommandBridge;
  openApp: () => void;
  onProblems: () => void;
  go: (view: string) => void;
}) {
  const [packages, setPackages] = useKept<PackageEntry[] | null>("dashboard.packages", null);
  const [caps, setCaps] = useKept<Caps | null>("dashboard.caps", null);

  // Read once per shell.
  useOnce("dashboard.start", () => {
    bridge.invoke("packages_list", {}).then(
      (r) => setPackages((r as PackageEntry[] | null) ?? []),
      () => setPackages([]),
    );
    bridge.invoke("bandwidth_get", {}).then(
      (r) => setCaps((r as Caps | null) ?? {}),
      () => undefined,
    );
  });

  const roles = granted_roles(machine, status);
  const hint = first_run_hint(status, tasks, bench, roles.provider, Date.now());
  const live = status?.live;
  const errors = live?.errors ?? 0;
  const running = live?.running ?? null;
  const last = last_submitted_row(tasks);
  const types = packages ? installed_task_types(packages) : null;
  const recent = events.slice(-5).reverse();
  const providerOff = status !== null && roles.provider !== true;

  return (
    <section className="view-body" id="dashboard">
      <h1 id="h-dashboard" className="visually-hidden" tabIndex={-1}>
        {t("prv04.title")}
      </h1>
      {hint && <FirstRunCard hint={hint} go={go} />}
      <Card
        headId="session-head"
        title={t("prv04.session")}
        action={
          <button type="button" id="btn-open-app" className="btn link" onClick={openApp}>
            {t("common.openApp")}
          </button>
        }
      >
        <div className="tiles">
          <KpiTile id="t-submitted" value={live?.submitted} label={t("prv04.tileSubmitted")} />
          <KpiTile id="t-released" value={live?.released} label={t("prv04.tileReturned")} />
          <KpiTile id="t-verified" value={live?.verified} label={t("prv04.tileVerified")} />
          <ProblemsTile value={errors} onOpen={onProblems} />
          <KpiTile id="t-heartbeats" value={live?.heartbeats} label={t("prv04.tileHeartbeats")} />
        </div>
        <p className="muted small" id="rewards-note">
          {t("prv04.rewardsNote")}
          {errors > 0 ? ` ${t("prv04.problemsNote")}` : ""}
        </p>
      </Card>
      <div className="role-cards">
        <Card
          id="prov-card"
          headId="prov-head"
          title={t("prv04.providerCard")}
          action={
            <button type="button" id="open-schedule" className="btn link" onClick={() => go("schedule")}>
              {t("prv04.openSchedule")}
            </button>
          }
        >
          {providerOff ? (
            <p>
              <span className="state" id="prov-state">
                {t("prv06.off")}
              </span>{" "}
              <span className="muted">{t("prv04.providerOff")}</span>
            </p>
          ) : (
            <Facts
              id="prov-facts"
              rows={[
                running !== null && { label: t("prv04.nowLabel"), value: task_group_name(running[1]), id: "prov-now" },
                {
                  label: t("prv04.providerTypes"),
                  value: types === null ? t("common.none") : types.length === 0 ? t("prv04.providerTypesNone") : types.join(", "),
                  id: "prov-types",
                },
                {
                  label: t("prv04.providerLast"),
                  value: last
                    ? t("prv04.providerLastValue", {
                        task: task_group_name(last.task),
                        time: format_duration(last.runtime_ms),
                        at: format_clock(last.at_ms),
                      })
                    : t("prv04.providerLastNone"),
                  id: "prov-last",
                },
                caps !== null && {
                  label: t("prv04.bandwidth"),
                  value: t("prv04.bandwidthValue", { down: cap_text(caps.download_mbps), up: cap_text(caps.upload_mbps) }),
                  id: "prov-bandwidth",
                },
              ]}
            />
          )}
        </Card>
        <Card id="chk-card" headId="chk-head" title={t("prv04.checkerCard")}>
          <p>
            {status !== null && roles.checker === false && (
              <>
                <span className="state" id="chk-state">
                  {t("prv06.off")}
                </span>{" "}
              </>
            )}
            <span className="muted">{t("prv04.checkerLead")}</span>
          </p>
        </Card>
      </div>
      <Card
        headId="recent-head"
        title={t("prv04.recent")}
        action={
          <button type="button" id="open-log" className="btn link" onClick={() => go("tasklog")}>
            {t("prv04.openLog")}
          </button>
        }
      >
        <EventList id="recent" lines={recent} empty={t("prv04.noEvents")} />
      </Card>
    </section>
  );
}
