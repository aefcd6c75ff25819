// The settings view's rules: how a stored bandwidth cap maps onto the form's
// choice, what the form sends, and the texts of the update state.
import { t } from "../copy";
import type { UpdateStatus } from "../types";

export const SETTINGS_TABS = [
  { id: "general", disabled: true },
  { id: "roles", disabled: false },
  { id: "network", disabled: true },
  { id: "alerts", disabled: false },
  { id: "updates", disabled: false },
  { id: "account", disabled: false },
] as const;

export const DOWNLOAD_PRESET = 50;
export const UPLOAD_PRESET = 10;
export const CAP_MIN = 1;
export const CAP_MAX = 10000;

export type CapKind = "none" | "preset" | "custom";

export interface CapChoice {
  choice: CapKind;
  text: string;
}

export function cap_choice(stored: number | null | undefined, preset: number): CapChoice {
  if (stored === null || stored === undefined) return { choice: "none", text: "" };
  if (stored === preset) return { choice: "preset", text: "" };
  return { choice: "custom", text: String(stored) };
}

/** The cap to send: null for none, a whole number from 1 to 10000, or undefined when the custom text is not valid. */
export function cap_value(choice: CapChoice, preset: number): number | null | undefined {
  if (choice.choice === "none") return null;
  if (choice.choice === "preset") return preset;
  const text = choice.text.trim();
  if (!/^[0-9]+$/.test(text)) return undefined;
  const n = Number(text);
  return n >= CAP_MIN && n <= CAP_MAX ? n : undefined;
}

export function update_status_text(status: UpdateStatus | null | undefined): string {
  const version = status?.version ?? "";
  switch (status?.state) {
    case "checking":
      return t("prv12.checking");
    case "downloading":
      return t("prv12.downloading", { version });
    case "ready":
      return t("prv12.ready", { version });
    case "installing":
      return t("prv12.installing", { version });
    case "failed":
      return t("prv12.failed");
    default:
      return t("prv12.upToDate");
  }
}

export function on_off_text(value: unknown): string {
  return value === true ? t("prv06.on") : t("prv06.off");
}

export const ALERT_RULES = [
  { key: "offline", role: "both", code: "TN-2001" },
  { key: "update", role: "both", code: "TN-2005" },
  { key: "task", role: "provider", code: "TN-3002" },
  { key: "clock", role: "both", code: "TN-2007" },
  { key: "notOpen", role: "both", code: "E-FEATURE-LOCKED" },
] as const;

export const PRIVACY_ROWS = ["caps", "hb", "net", "results", "bench", "logs"] as const;

export const UPDATE_POLL_MS = 2000;
