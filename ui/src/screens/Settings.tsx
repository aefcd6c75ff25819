import { useRef, type FormEvent } from "react";
import { errorText, type CommandBridge } from "../bridge";
import { t } from "../copy";
import { ScrollTable, UnavailableMark } from "../components/basics";
import { Card, Facts } from "../components/Card";
import { Select } from "../components/Select";
import { Tabs } from "../components/Tabs";
import { ThemePicker } from "../components/ThemePicker";
import { format_clock } from "../format";
import { granted_roles } from "../taskGroups";
import type { AgentStatus, MachineReply, UpdateStatus } from "../types";
import { sameOrNew, useVisiblePoll } from "../poll";
import { useKept, useOnce } from "../shell/viewMemory";
import { AccountPanel } from "./Account";
import {
  ALERT_RULES,
  cap_choice,
  cap_value,
  DOWNLOAD_PRESET,
  on_off_text,
  PRIVACY_ROWS,
  SETTINGS_TABS,
  UPDATE_POLL_MS,
  UPLOAD_PRESET,
  update_status_text,
  type CapChoice,
  type CapKind,
} from "./settingsModel";

export function SettingsView({
  bridge,
  machine,
  status,
  onCode,
  go,
  onUnlinked,
}: {
  bridge: CommandBridge;
  machine: MachineReply;
  status: AgentStatus | null;
  onCode?: (code: string) => void;
  go: (view: string) => void;
  onUnlinked: () => void;
}) {
  const [tab, setTab] = useKept("settings.tab", "roles");
  // Edited check boxes stay as edited, saved or not, while the shell lives.
  const [startOnOpen, setStartOnOpen] = useKept("settings.startOnOpen", false);
  const [openAtLogin, setOpenAtLogin] = useKept("settings.openAtLogin", false);
  const [statusText, setStatusText] = useKept("settings.status", "");
  const [fingerprint, setFingerprint] = useKept("settings.fingerprint", "");

  // Read once per shell.
  useOnce("settings.start", () => {
    bridge.invoke("settings_get", {}).then(
      (r) => {
        const reply = r as { start_on_open?: boolean; open_at_login?: boolean } | null;
        setStartOnOpen(reply?.start_on_open === true);
        setOpenAtLogin(reply?.open_at_login === true);
      },
      (err) => setStatusText(errorText(err)),
    );
    bridge.invoke("node_identity", {}).then(
      (r) => setFingerprint((r as { key_fingerprint: string }).key_fingerprint),
      (err) => setFingerprint(errorText(err)),
    );
  });

  const save = (e: FormEvent) => {
    e.preventDefault();
    bridge.invoke("settings_set", { startOnOpen, openAtLogin }).then(
      () => setStatusText(t("prv06.saved")),
      (err) => setStatusText(errorText(err)),
    );
  };

  const roles = granted_roles(machine, status);
  const tabs = SETTINGS_TABS.map((s) => ({ id: s.id, label: t(`settingsTabs.${s.id}`), disabled: s.disabled }));
  const panel = (id: string) => ({
    role: "tabpanel",
    id: `set-panel-${id}`,
    "aria-labelledby": `set-tab-${id}`,
    hidden: tab !== id,
  });
  return (
    <section className="view-body" id="settings">
      <div className="card-head">
        <h1 id="h-settings" tabIndex={-1}>
          {t("prv06.title")}
        </h1>
        <ThemePicker />
      </div>
      <div className="tab-row">
        <Tabs tabs={tabs} value={tab} onChange={setTab} label={t("settingsTabs.label")} idPrefix="set" />
      </div>
      <div {...panel("roles")}>
        <div className="stack">
          <Card headId="set-roles-head" title={t("prv06.roles")}>
            <Facts
              rows={[
                { label: t("prv06.provider"), value: on_off_text(roles.provider), id: "set-provider" },
                {
                  label: t("prv06.checker"),
                  value: roles.checker === null ? t("prv06.inApp") : on_off_text(roles.checker),
                  id: "set-checker",
                },
              ]}
            />
            <p className="muted small">{t("prv06.rolesNote")}</p>
          </Card>
          <form className="card" id="settings-form" onSubmit={save} aria-labelledby="set-tasks-head">
            <h2 id="set-tasks-head">{t("prv06.tasks")}</h2>
            <p className="muted small">{t("prv06.pauseNote")}</p>
            <label className="check-row">
              <input type="checkbox" id="set-start" checked={startOnOpen} onChange={(e) => setStartOnOpen(e.target.checked)} />
              {t("prv06.startOnOpen")}
            </label>
            <label className="check-row">
              <input type="checkbox" id="set-login" checked={openAtLogin} onChange={(e) => setOpenAtLogin(e.target.checked)} />
              {t("prv06.openAtLogin")}
            </label>
            <div className="actions">
              <button type="submit" className="btn secondary" id="set-save">
                {t("prv06.save")}
              </button>
              <span role="status" className="muted" id="set-status">
                {statusText}
              </span>
            </div>
          </form>
          <BandwidthForm bridge={bridge} />
        </div>
      </div>
      <div {...panel("alerts")}>
        <AlertRulesPanel onCode={onCode} />
      </div>
      <div {...panel("updates")}>
        <UpdatesPanel bridge={bridge} active={tab === "updates"} onPackages={() => go("tasks")} />
      </div>
      <div {...panel("account")}>
        <AccountPanel
          bridge={bridge}
          machine={machine}
          fingerprint={fingerprint}
          onDiagnostics={() => go("diagnostics")}
          onUnlinked={onUnlinked}
        />
      </div>
    </section>
  );
}

export function CapField({
  id,
  label,
  preset,
  choice,
  onChange,
}: {
  id: string;
  label: string;
  preset: number;
  choice: CapChoice;
  onChange: (next: CapChoice) => void;
}) {
  return (
    <div className="field">
      <Select
        id={id}
        label={label}
        value={choice.choice}
        options={[
          { value: "none", label: t("prv24.noCap") },
          { value: "preset", label: t("prv24.mbps", { n: preset }) },
          { value: "custom", label: t("prv24.custom") },
        ]}
        onChange={(next) => onChange({ choice: next as CapKind, text: choice.text })}
      />
      {choice.choice === "custom" && (
        <>
          <label htmlFor={`${id}-mbps`} className="unit-label small">
            {t("prv24.customLabel", { what: label })}
          </label>
          <input
            id={`${id}-mbps`}
            className="input"
            type="text"
            inputMode="numeric"
            value={choice.text}
            onChange={(e) => onChange({ choice: "custom", text: e.target.value })}
          />
        </>
      )}
    </div>
  );
}

const NO_CAP: CapChoice = { choice: "none", text: "" };

export function BandwidthForm({ bridge }: { bridge: CommandBridge }) {
  const [down, setDown] = useKept<CapChoice>("bandwidth.down", NO_CAP);
  const [up, setUp] = useKept<CapChoice>("bandwidth.up", NO_CAP);
  const [statusText, setStatusText] = useKept("bandwidth.status", "");

  // Read once per shell; edited fields stay as edited after that.
  useOnce("bandwidth.start", () => {
    bridge.invoke("bandwidth_get", {}).then(
      (r) => {
        const caps = (r ?? {}) as { download_mbps?: number; upload_mbps?: number };
        setDown(cap_choice(caps.download_mbps, DOWNLOAD_PRESET));
        setUp(cap_choice(caps.upload_mbps, UPLOAD_PRESET));
      },
      (err) => setStatusText(errorText(err)),
    );
  });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const downloadMbps = cap_value(down, DOWNLOAD_PRESET);
    const uploadMbps = cap_value(up, UPLOAD_PRESET);
    if (downloadMbps === undefined || uploadMbps === undefined) {
      setStatusText(t("prv24.invalid"));
      return;
    }
    bridge.invoke("bandwidth_set", { downloadMbps, uploadMbps }).then(
      () => setStatusText(t("prv06.saved")),
      (err) => setStatusText(errorText(err)),
    );
  };

  return (
    <form className="card" id="bandwidth-form" onSubmit={submit} aria-labelledby="bw-head">
      <h2 id="bw-head">{t("prv24.title")}</h2>
      <CapField id="bw-down" label={t("prv24.download")} preset={DOWNLOAD_PRESET} choice={down} onChange={setDown} />
      <CapField id="bw-up" label={t("prv24.upload")} preset={UPLOAD_PRESET} choice={up} onChange={setUp} />
      <p className="muted small">{t("prv24.note")}</p>
      <div className="actions">
        <button type="submit" className="btn secondary" id="bw-save">
          {t("prv06.save")}
        </button>
        <span role="status" className="muted" id="bw-status">
          {statusText}
        </span>
      </div>
    </form>
  );
}

export function AlertRulesPanel({ onCode }: { onCode?: (code: string) => void }) {
  return (
    <Card headId="alerts-head" title={t("prv17.title")}>
      <p className="muted">{t("prv17.lead")}</p>
      <ScrollTable labelledBy="alerts-head">
        <table className="log" id="alert-rules">
          <thead>
            <tr>
              <th scope="col">{t("prv17.rule")}</th>
              <th scope="col">{t("prv17.role")}</th>
              <th scope="col">{t("prv17.now")}</th>
              <th scope="col">{t("prv17.code")}</th>
            </tr>
          </thead>
          <tbody>
            {ALERT_RULES.map((rule) => (
              <tr key={rule.key}>
                <th scope="row">{t(`prv17.rules.${rule.key}`)}</th>
                <td>{rule.role === "both" ? t("prv17.roleBoth") : t("prv17.roleProvider")}</td>
                <td className="muted">{t("prv17.nowValue")}</td>
                <td className="code mono">
                  {onCode ? (
                    <button type="button" className="btn link mono" onClick={() => onCode(rule.code)}>
                      {rule.code}
                    </button>
                  ) : (
                    rule.code
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </ScrollTable>
    </Card>
  );
}

export function UpdatesPanel({
  bridge,
  active,
  onPackages,
}: {
  bridge: CommandBridge;
  active: boolean;
  onPackages: () => void;
}) {
  // undefined: nothing held yet; null: updates are off on this installation.
  const [held, setHeld] = useKept<UpdateStatus | null | undefined>("updates.status", undefined);

  const fetchStatus = () => {
    bridge.invoke("update_status", {}).then(
      (r) => setHeld((prev) => sameOrNew(prev, (r ?? null) as UpdateStatus | null)),
      () => undefined,
    );
  };
  const fetchRef = useRef(fetchStatus);
  fetchRef.current = fetchStatus;

  useVisiblePoll(() => fetchRef.current(), UPDATE_POLL_MS, active);

  const checkNow = () => {
    bridge.invoke("update_check_now", {}).then(
      () => fetchRef.current(),
      () => undefined,
    );
  };

  const checked = held?.checked_at_ms;
  return (
    <div className="stack">
      <Card headId="upd-head" title={t("prv12.app")}>
        <Facts
          rows={[
            { label: t("prv12.version"), value: held?.current_version ?? "—", id: "upd-version", className: "mono" },
            { label: t("prv12.status"), value: update_status_text(held), id: "upd-status" },
            { label: t("prv12.checked"), value: checked ? format_clock(checked) : t("prv12.never"), id: "upd-checked" },
            { label: t("prv12.channel"), value: t("prv12.channelValue") },
            { label: t("prv12.install"), value: t("prv12.installValue") },
            { label: t("prv12.signed"), value: t("prv12.signedValue") },
            {
              label: t("prv12.packages"),
              value: (
                <button type="button" className="btn link" id="upd-packages" onClick={onPackages}>
                  {t("prv12.packagesValue")}
                </button>
              ),
            },
          ]}
        />
        <div className="actions">
          <button type="button" className="btn secondary" id="upd-check" onClick={checkNow}>
            {t("prv12.check")}
          </button>
          <UnavailableMark kind="button" id="upd-rollback" label={t("prv12.rollback")} />
        </div>
      </Card>
      <Card headId="privacy-head" title={t("prv12.privacy")}>
        <ScrollTable labelledBy="privacy-head">
          <table className="log" id="privacy">
            <thead>
              <tr>
                <th scope="col">{t("prv12.what")}</th>
                <th scope="col">{t("prv12.why")}</th>
                <th scope="col">{t("prv12.when")}</th>
              </tr>
            </thead>
            <tbody>
              {PRIVACY_ROWS.map((key) => (
                <tr key={key}>
                  <th scope="row">{t(`prv12.rows.${key}.what`)}</th>
                  <td className="muted">{t(`prv12.rows.${key}.why`)}</td>
                  <td>{t(`prv12.rows.${key}.when`)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </ScrollTable>
      </Card>
    </div>
  );
}
