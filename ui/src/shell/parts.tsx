import { useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../copy";
import { format_duration, short_machine_id } from "../format";
import { Drawer } from "../components/Drawer";
import { Icon } from "../components/Icon";
import { MenuButton } from "../components/MenuButton";
import { task_group_name } from "../taskGroups";
import type { AgentStatus } from "../types";
import { strip_menu_items, strip_model, type FirstRunHint, type NodeAction } from "./model";

export function StatusStrip({
  status,
  hero,
  onAction,
  onHalt,
}: {
  status: AgentStatus | null;
  hero: boolean;
  onAction: (action: NodeAction) => void;
  onHalt: () => void;
}) {
  const model = status ? strip_model(status) : null;
  const items = strip_menu_items(status).map((entry) => ({
    id: entry.id,
    label: t(entry.labelKey),
    danger: entry.danger,
    action: () => (entry.run === "halt" ? onHalt() : onAction(entry.run)),
  }));
  return (
    <section id="strip" aria-label={t("strip.label")} data-tone={model?.tone ?? "neutral"} data-size={hero ? "hero" : "compact"}>
      <div className="strip-live" aria-live="polite" aria-atomic="true">
        <span id="strip-state" className="tone" data-tone={model?.tone ?? "neutral"}>
          {model?.word ?? ""}
        </span>
        <p id="strip-text">{model?.sentence ?? ""}</p>
      </div>
      <div className="strip-side">
        {model && model.counts !== "" && (
          <span id="strip-counts" className="muted small" title={t("strip.countsHint")}>
            {model.counts}
          </span>
        )}
        <button
          type="button"
          id="strip-action"
          className={model?.primary ? "btn primary" : "btn secondary"}
          hidden={!model?.action}
          onClick={() => model?.action && onAction(model.action)}
        >
          {model?.action ? t(`strip.${model.action}`) : ""}
        </button>
        <MenuButton id="strip-more" label={t("strip.more")} items={items} />
      </div>
    </section>
  );
}

export function HaltSheet({ onClose, onConfirm }: { onClose: () => void; onConfirm: () => void }) {
  return (
    <Drawer id="halt-sheet" title={t("halt.title")} onClose={onClose}>
      <p>{t("halt.lead")}</p>
      <p className="muted small">{t("halt.hint")}</p>
      <div className="actions">
        <button type="button" className="btn secondary" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" id="confirm-halt" className="btn primary danger" onClick={onConfirm}>
          {t("halt.confirm")}
        </button>
      </div>
    </Drawer>
  );
}

export function StopSheet({ onClose, onConfirm }: { onClose: () => void; onConfirm: () => void }) {
  return (
    <Drawer id="stop-sheet" title={t("stop.title")} onClose={onClose}>
      <p>{t("stop.lead")}</p>
      <p className="muted small">{t("stop.hint")}</p>
      <div className="actions">
        <button type="button" className="btn secondary" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" id="confirm-stop" className="btn primary danger" onClick={onConfirm}>
          {t("stop.confirm")}
        </button>
      </div>
    </Drawer>
  );
}

export function NodeIdBlock({ nodeId }: { nodeId: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = () => {
    const clip = navigator.clipboard;
    if (!clip || typeof clip.writeText !== "function") return;
    clip.writeText(nodeId).then(
      () => {
        setCopied(true);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(false), 2000);
      },
      () => undefined,
    );
  };
  const name = copied ? t("nav.copied") : t("nav.copyId");
  return (
    <div className="node-id">
      <span className="node-id-head small muted">{t("nav.machineId")}</span>
      <div className="node-id-row">
        <span id="side-node" className="mono small" title={nodeId}>
          {short_machine_id(nodeId)}
        </span>
        <button type="button" id="copy-node-id" className="btn ghost icon-btn" aria-label={name} title={name} onClick={copy}>
          <Icon name={copied ? "tick" : "copy"} />
        </button>
        <span className="visually-hidden" aria-live="polite">
          {copied ? t("nav.copied") : ""}
        </span>
      </div>
    </div>
  );
}

export function FirstRunCard({ hint, go }: { hint: FirstRunHint; go: (view: string) => void }) {
  let heading = "";
  let lead = "";
  let extra: ReactNode = null;
  switch (hint.kind) {
    case "bench":
      heading = t("prv16.bench", { done: hint.done, total: hint.total });
      lead = t("prv16.benchLead");
      break;
    case "waiting":
      heading = t("prv16.waiting");
      lead = t("prv16.waitingLead");
      extra = (
        <div className="actions">
          <span className="muted">{t("prv16.online", { min: hint.minutes })}</span>
          <button type="button" className="btn secondary" onClick={() => go("diagnostics")}>
            {t("prv16.selfTest")}
          </button>
        </div>
      );
      break;
    case "firstDone":
      heading = t("prv16.firstDone");
      lead = t("prv16.firstDoneLead", { task: task_group_name(hint.task), time: format_duration(hint.runtime_ms) });
      extra = (
        <div className="actions">
          <button type="button" className="btn secondary" onClick={() => go("tasklog")}>
            {t("prv16.taskLog")}
          </button>
        </div>
      );
      break;
    case "lowDemand":
      heading = t("prv16.lowDemand");
      lead = t("prv16.lowDemandLead");
      break;
  }
  return (
    <article id="first-run" className="card first-run" data-kind={hint.kind} aria-live="polite">
      <h2>{heading}</h2>
      <p className="muted">{lead}</p>
      {extra}
    </article>
  );
}
