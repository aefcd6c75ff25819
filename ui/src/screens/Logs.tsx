import type { CommandBridge } from "../bridge";
import { t } from "../copy";
import { Drawer } from "../components/Drawer";
import { useKept } from "../shell/viewMemory";
import { LogTable } from "../components/LogTable";
import { format_clock, format_duration } from "../format";
import type { AgentStatus, TaskRow } from "../types";
import { KpiTile } from "./Dashboard";
import {
  checker_rows,
  liveness_line,
  phase_word,
  provider_rows,
  TASK_LOG_COLUMNS,
  TASK_LOG_FILTERS,
  VERIFICATION_COLUMNS,
  type TaskLogFilter,
} from "./logsModel";

export function TaskLogView({ tasks, onCode }: { tasks: readonly TaskRow[]; onCode: (code: string) => void }) {
  const [filter, setFilter] = useKept<TaskLogFilter>("tasklog.filter", "all");
  return (
    <section className="view-body" id="tasklog">
      <h1 id="h-tasklog" tabIndex={-1}>
        {t("prv05.title")}
      </h1>
      <div className="chips" role="group" aria-labelledby="h-tasklog">
        {TASK_LOG_FILTERS.map((f) => (
          <button
            key={f.id}
            type="button"
            className="chip"
            id={`filter-${f.id}`}
            aria-pressed={filter === f.id}
            onClick={() => setFilter(f.id)}
          >
            {t(f.label)}
          </button>
        ))}
      </div>
      <LogTable
        columns={TASK_LOG_COLUMNS}
        rows={provider_rows(tasks, filter)}
        empty={t("prv05.empty")}
        bodyId="log-body"
        labelledBy="h-tasklog"
        onCode={onCode}
      />
      <p className="muted small">{t("prv05.note")}</p>
    </section>
  );
}

export function CheckerStatusView({ status, onWhatRuns }: { status: AgentStatus | null; onWhatRuns?: () => void }) {
  return (
    <section className="view-body" id="checker">
      <div className="card-head">
        <h1 id="h-checker" tabIndex={-1}>
          {t("chk03.title")}
        </h1>
        {onWhatRuns && (
          <button type="button" id="open-what-runs" className="btn link" onClick={onWhatRuns}>
            {t("chk05.open")}
          </button>
        )}
      </div>
      <div className="card">
        <p className="state" id="chk-state-2">
          {phase_word(status)}
        </p>
        <p className="muted">{t("chk03.lead")}</p>
      </div>
      <div className="tile-row">
        <KpiTile id="t-verified-2" value={status?.live?.verified} label={t("chk03.verified")} />
      </div>
    </section>
  );
}

export function VerificationLogView({
  tasks,
  onCode,
  bridge,
}: {
  tasks: readonly TaskRow[];
  onCode: (code: string) => void;
  bridge?: CommandBridge;
}) {
  const [selected, setSelected] = useKept<TaskRow | null>("verifications.selected", null);
  const rows = checker_rows(tasks);
  return (
    <section className="view-body" id="verifications">
      <h1 id="h-verifications" tabIndex={-1}>
        {t("chk04.title")}
      </h1>
      <LogTable
        columns={VERIFICATION_COLUMNS}
        rows={rows}
        empty={t("chk04.empty")}
        bodyId="ver-body"
        labelledBy="h-verifications"
        onCode={onCode}
        onSelect={bridge ? setSelected : undefined}
      />
      {rows.length > 0 && <p className="muted small">{t("chk06.rowHint")}</p>}
      {selected && bridge && (
        <VerificationDetail row={selected} bridge={bridge} tasks={tasks} onClose={() => setSelected(null)} />
      )}
    </section>
  );
}

export function VerificationDetail({
  row,
  bridge,
  onClose,
  tasks,
}: {
  row: TaskRow;
  bridge: CommandBridge;
  onClose: () => void;
  tasks: readonly TaskRow[];
}) {
  return (
    <Drawer id="verification-detail" title={t("chk06.title")} onClose={onClose}>
      <dl className="kv">
        <dt>{t("chk06.id")}</dt>
        <dd className="mono small">{row.id}</dd>
        <dt>{t("chk06.task")}</dt>
        <dd>{row.task}</dd>
        <dt>{t("chk06.time")}</dt>
        <dd className="tabular">{format_clock(row.at_ms)}</dd>
        <dt>{t("chk06.decision")}</dt>
        <dd>{row.check ?? t(`outcome.${row.outcome}`)}</dd>
        <dt>{t("chk06.runtime")}</dt>
        <dd className="tabular">{format_duration(row.runtime_ms)}</dd>
        {row.code ? (
          <>
            <dt>{t("chk06.code")}</dt>
            <dd className="mono">{row.code}</dd>
          </>
        ) : null}
        {row.reason ? (
          <>
            <dt>{t("chk06.reason")}</dt>
            <dd className="pre-line">{row.reason}</dd>
          </>
        ) : null}
      </dl>
      <p className="muted small">{t("chk06.notShown")}</p>
      <div>
        <button
          type="button"
          id="chk06-evidence"
          className="btn link"
          onClick={() => bridge.invoke("open_app", { target: "machine" }).catch(() => undefined)}
        >
          {t("chk06.evidence")}
        </button>
      </div>
      <section className="card">
        <h3>{t("chk06.liveTitle")}</h3>
        <p className="muted" id="chk06-liveness">
          {liveness_line(tasks) ?? t("chk06.liveValue")}
        </p>
      </section>
    </Drawer>
  );
}
