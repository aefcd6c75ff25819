import type { ReactNode } from "react";
import { t } from "../copy";

export function BrandMark() {
  return <img className="mark" src="./brand/tolvek-mark.svg" width={24} height={24} alt="" aria-hidden="true" />;
}

export type CheckStatus = "pass" | "info" | "warn" | "fail";

export function CheckMark({ status }: { status: string }) {
  const text = status === "fail" ? t("common.fail") : status === "warn" ? t("common.warn") : t("common.ok");
  return (
    <span className="check" data-status={status}>
      {text}
    </span>
  );
}

export function ScrollTable({ labelledBy, children }: { labelledBy?: string; children: ReactNode }) {
  return (
    <div className="scroll-table" role="group" tabIndex={0} aria-labelledby={labelledBy}>
      {children}
    </div>
  );
}

export function UnavailableMark({ label, kind, id }: { label: string; kind: "button" | "text"; id?: string }) {
  if (kind === "button")
    return (
      <button type="button" id={id} className="btn secondary unavailable" disabled aria-disabled="true">
        {label}
      </button>
    );
  return (
    <span id={id} className="unavailable" aria-disabled="true">
      {label}
    </span>
  );
}

/** A tone dot and its text, for status elements. */
export function Tone({ tone, id, children }: { tone: string; id?: string; children: ReactNode }) {
  return (
    <span className="tone" data-tone={tone} id={id}>
      {children}
    </span>
  );
}
