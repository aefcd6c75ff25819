import { useEffect } from "react";
import { errorText, type CommandBridge } from "../bridge";
import { t } from "../copy";
import { Drawer } from "../components/Drawer";
import { useKept } from "../shell/viewMemory";
import type { MachineReply } from "../types";

export interface UnlinkReply {
  already: boolean;
  warnings: string[];
}

export function AccountPanel({
  bridge,
  machine,
  fingerprint,
  onDiagnostics,
  onUnlinked,
}: {
  bridge: CommandBridge;
  machine: MachineReply;
  fingerprint: string;
  onDiagnostics: () => void;
  onUnlinked: () => void;
}) {
  const [open, setOpen] = useKept("account.unlinkOpen", false);
  const openApp = (target: string) => {
    bridge.invoke("open_app", { target }).catch(() => undefined);
  };
  return (
    <div className="stack">
      <section className="card" aria-label={t("prv06.account")}>
        <dl className="kv">
          <dt>{t("prv13.tolvekId")}</dt>
          <dd>
            <button type="button" className="btn link" id="open-fleet-desk" onClick={() => openApp("fleet_desk")}>
              {t("common.seeInApp")}
            </button>
          </dd>
          <dt>{t("prv13.machine")}</dt>
          <dd>
            <span className="mono" id="set-node">
              {machine.node_id ?? ""}
            </span>
            {" · "}
            <button type="button" className="btn link" id="rename-in-app" onClick={() => openApp("machine_rename")}>
              {t("prv13.renameInApp")}
            </button>
            <div className="small">{t("prv13.renameHint")}</div>
          </dd>
          <dt>{t("prv13.key")}</dt>
          <dd className="small mono" id="set-key">
            {fingerprint}
          </dd>
          <dt>{t("prv06.gateway")}</dt>
          <dd className="small" id="set-gw">
            {machine.gateway ?? ""}
          </dd>
          <dt>{t("prv13.support")}</dt>
          <dd>
            <button type="button" className="btn link" id="open-support" onClick={onDiagnostics}>
              {t("prv13.supportValue")}
            </button>
          </dd>
        </dl>
      </section>
      <section className="card" aria-labelledby="legacy-head">
        <h2 id="legacy-head">{t("prv22.rowTitle")}</h2>
        <p className="muted">{t("prv22.rowLead")}</p>
        <div className="actions">
          <button type="button" className="btn link" id="open-link-legacy" onClick={() => openApp("link_legacy")}>
            {t("prv22.open")}
          </button>
        </div>
      </section>
      <section className="card" aria-labelledby="remove-head">
        <h2 id="remove-head">{t("prv13.removeTitle")}</h2>
        <p className="muted">{t("prv13.removeLead")}</p>
        <div className="actions">
          <button type="button" className="btn secondary" id="open-unlink" onClick={() => setOpen(true)}>
            {t("prv13.open")}
          </button>
        </div>
      </section>
      {open && <UnlinkSheet bridge={bridge} onClosed={() => setOpen(false)} onUnlinked={onUnlinked} />}
    </div>
  );
}

/** The two-step sheet: unlink at the gateway, then how to uninstall. It cannot close while the unlink runs. */
export function UnlinkSheet({
  bridge,
  onClosed,
  onUnlinked,
}: {
  bridge: CommandBridge;
  onClosed: () => void;
  onUnlinked: () => void;
}) {
  // Kept with the shell: an unlink that ends while another view is shown
  // still shows its second step, and closing it still reloads the root.
  const [unlinking, setUnlinking] = useKept("account.unlinking", false);
  const [error, setError] = useKept("account.unlinkError", "");
  const [result, setResult] = useKept<UnlinkReply | null>("account.unlinkResult", null);

  // The buttons are disabled while the request runs and step 2 replaces them:
  // keep the focus inside the sheet so Escape and Tab still reach it.
  useEffect(() => {
    if (result) document.getElementById("keep-installed")?.focus();
    else if (unlinking) document.getElementById("unlink-status")?.focus();
  }, [unlinking, result]);

  const close = () => {
    if (unlinking) return;
    setError("");
    setResult(null);
    onClosed();
    if (result) onUnlinked();
  };

  const unlink = async () => {
    setUnlinking(true);
    setError("");
    try {
      const reply = (await bridge.invoke("unlink_machine", {})) as UnlinkReply | null;
      setResult({ already: reply?.already === true, warnings: Array.isArray(reply?.warnings) ? reply.warnings : [] });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setUnlinking(false);
    }
  };

  if (result) {
    return (
      <Drawer id="unlink-sheet" title={t("prv13.step2")} onClose={close}>
        <p role="status" id="unlink-done">
          {result.already ? t("prv13.already") : t("prv13.unlinked")}
        </p>
        {result.warnings.map((w, i) => (
          <p key={i} className="muted small unlink-warning">
            {w}
          </p>
        ))}
        <h3>{t("prv13.howTitle")}</h3>
        <ul className="plain-list" id="uninstall-how">
          <li>{t("prv13.how.windows")}</li>
          <li>{t("prv13.how.mac")}</li>
          <li>{t("prv13.how.linux")}</li>
        </ul>
        <p className="muted small">{t("prv13.keepLead")}</p>
        <div className="actions">
          <button type="button" className="btn primary" id="keep-installed" onClick={close}>
            {t("prv13.keep")}
          </button>
        </div>
      </Drawer>
    );
  }
  return (
    <Drawer id="unlink-sheet" title={t("prv13.step1")} onClose={close}>
      <dl className="kv">
        <dt>{t("prv13.earning")}</dt>
        <dd>{t("prv13.earningValue")}</dd>
        <dt>{t("prv13.rewards")}</dt>
        <dd>{t("prv13.rewardsValue")}</dd>
        <dt>{t("prv13.key2")}</dt>
        <dd>{t("prv13.key2Value")}</dd>
      </dl>
      <p className="muted small">{t("prv13.same")}</p>
      <p role="status" className="small" id="unlink-status" tabIndex={-1}>
        {unlinking ? t("prv13.unlinking") : error}
      </p>
      <div className="actions">
        <button type="button" className="btn secondary" id="cancel-unlink" disabled={unlinking} onClick={close}>
          {t("common.cancel")}
        </button>
        <button type="button" className="btn primary danger" id="confirm-unlink" disabled={unlinking} onClick={() => void unlink()}>
          {t("prv13.unlink")}
        </button>
      </div>
    </Drawer>
  );
}
