// What the update bar shows for the updater's status.

import { translate } from "../copy";
import { format_mb } from "../format";
import type { Tone } from "../shell/model";
import type { UpdateStatus } from "../types";

export interface UpdateBarModel {
  shown: boolean;
  tone: Tone;
  head: string;
  detail: string;
  action: string | null;
}

const HIDDEN: UpdateBarModel = { shown: false, tone: "neutral", head: "", detail: "", action: null };

export function update_bar_model(status: UpdateStatus | null): UpdateBarModel {
  if (!status) return HIDDEN;
  const vars = { version: status.version ?? "" };
  const required = status.required === true;
  const head = (key: string) => translate(`update.${key}`, vars);
  switch (status.state) {
    case "downloading": {
      const done = status.done ?? 0;
      const total = status.total ?? 0;
      const detail =
        total > 0
          ? `${Math.floor((done / total) * 100)}% · ${format_mb(done)} / ${format_mb(total)} MB`
          : `${format_mb(done)} MB`;
      return { shown: true, tone: required ? "warn" : "neutral", head: head("downloading"), detail, action: null };
    }
    case "ready": {
      const restart = translate("update.restart");
      // A hint with a plan that can install is a failed attempt's text: the
      // user may try again. Without one, the update is installed by hand.
      if (status.manual_hint && status.can_install === true)
        return {
          shown: true,
          tone: required ? "warn" : "neutral",
          head: head(required ? "readyRequired" : "ready"),
          detail: status.manual_hint,
          action: restart,
        };
      if (status.manual_hint)
        return { shown: true, tone: "neutral", head: head("readyManual"), detail: status.manual_hint, action: null };
      if (status.asks_password)
        return {
          shown: true,
          tone: required ? "warn" : "neutral",
          head: head(required ? "readyRequired" : "ready"),
          detail: translate("update.passwordSub"),
          action: restart,
        };
      if (required)
        return { shown: true, tone: "warn", head: head("readyRequired"), detail: translate("update.requiredSub"), action: restart };
      return {
        shown: true,
        tone: "neutral",
        head: head("ready"),
        detail: status.notes ? status.notes : translate("update.readySub"),
        action: restart,
      };
    }
    case "installing":
      return { shown: true, tone: "neutral", head: head("installing"), detail: "", action: null };
    case "failed":
      if (!required) return HIDDEN;
      return { shown: true, tone: "down", head: head("failed"), detail: status.message ?? "", action: null };
    default:
      return HIDDEN;
  }
}
