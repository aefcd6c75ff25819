import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText, type Invoke } from "../bridge";
import { t } from "../copy";
import { BrandMark } from "../components/basics";
import type { Roles } from "../types";

export interface LinkResult {
  link_id: string;
  status: string;
  message: string;
  node_id: string | null;
}

export const LINK_POLL_MS = 3000;
export const LINK_DEADLINE_MS = 600_000;

export const CODE_DIGITS = 6;

/** What the code field keeps of a typed or pasted text: its digits, at most six. */
export function code_digits(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, CODE_DIGITS);
}

const waiting = (status: string) => status === "pending" || status === "awaiting_confirm";

/** Links the machine with a 6-digit code: sends it, then follows the link until it is confirmed. */
export function LinkForm({
  invoke,
  onLinked,
  roles,
  embedded = false,
}: {
  invoke: Invoke | null;
  onLinked: () => void;
  roles?: Roles;
  embedded?: boolean;
}) {
  const [line, setLine] = useState("");
  const [code, setCode] = useState("");
  // The form's own message for a code of the wrong form, shown under the field.
  const [codeError, setCodeError] = useState("");
  const [busy, setBusy] = useState(false);
  // The key fingerprint, or the error text when none came.
  const [identity, setIdentity] = useState<{ fingerprint: string } | { error: string } | null>(null);
  const [provider, setProvider] = useState(true);
  const [checker, setChecker] = useState(true);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    if (invoke) {
      invoke("node_identity", {}).then(
        (reply) => {
          if (alive.current) setIdentity({ fingerprint: (reply as { key_fingerprint: string }).key_fingerprint });
        },
        (err) => {
          if (alive.current) setIdentity({ error: errorText(err) });
        },
      );
    }
    return () => {
      alive.current = false;
    };
  }, [invoke]);

  const say = (text: string) => {
    if (alive.current) setLine(text);
  };

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (!invoke) {
      setLine(t("linkStatus.openInApp"));
      return;
    }
    const wanted = roles ?? { provider, checker };
    setBusy(true);
    setLine(t("linkStatus.sending"));
    try {
      let held = (await invoke("link_with_code", { code, provider: wanted.provider, checker: wanted.checker })) as LinkResult;
      say(held.message);
      const deadline = Date.now() + LINK_DEADLINE_MS;
      while (waiting(held.status) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, LINK_POLL_MS));
        if (!alive.current) return;
        try {
          held = (await invoke("link_poll", { linkId: held.link_id })) as LinkResult;
          say(held.message);
        } catch (err) {
          say(errorText(err));
        }
      }
      if (held.node_id) onLinked();
    } catch (err) {
      say(errorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const card = (
    <section id="link" className="card">
      <h2>{t("prv02.title")}</h2>
      <p className="muted">{t("prv02.lead")}</p>
      <form onSubmit={(e) => void submit(e)}>
        <div className="field">
          <label htmlFor="code">{t("prv02.codeLabel")}</label>
          <input
            id="code"
            name="code"
            inputMode="numeric"
            pattern="[0-9]{6}"
            autoComplete="one-time-code"
            required
            value={code}
            aria-invalid={codeError ? true : undefined}
            aria-describedby={codeError ? "code-error" : undefined}
            onChange={(e) => {
              // Digits only; a pasted "123 456" or "123-456" keeps its six digits.
              setCode(code_digits(e.target.value));
              e.target.setCustomValidity("");
              setCodeError("");
            }}
            onInvalid={(e) => {
              // The page says it under the field instead of the web view's
              // bubble, which covers the label and follows the desktop's theme.
              e.preventDefault();
              e.currentTarget.setCustomValidity(t("tn.TN-1002.text"));
              setCodeError(t("tn.TN-1002.text"));
              e.currentTarget.focus();
            }}
          />
          {codeError && (
            <p id="code-error" className="field-error small" role="alert">
              {codeError}
            </p>
          )}
        </div>
        <fieldset className="roles" hidden={roles !== undefined}>
          <legend>{t("prv02.roles")}</legend>
          <label className="toggle">
            <input type="checkbox" name="provider" checked={provider} onChange={(e) => setProvider(e.target.checked)} />
            <span>{t("prv02.provider")}</span>
          </label>
          <label className="toggle">
            <input type="checkbox" name="checker" checked={checker} onChange={(e) => setChecker(e.target.checked)} />
            <span>{t("prv02.checker")}</span>
          </label>
        </fieldset>
        <div className="actions">
          <button type="submit" className="btn primary" disabled={busy}>
            {t("prv02.submit")}
          </button>
        </div>
      </form>
      <p id="status" role="status" className="muted pre-line">
        {line}
      </p>
    </section>
  );

  const footer = (
    <footer id="identity" className="muted small">
      {identity === null ? null : "error" in identity ? (
        identity.error
      ) : (
        <>
          {t("prv06.keyFingerprint")} · <span className="mono">{identity.fingerprint}</span>
        </>
      )}
    </footer>
  );

  if (embedded)
    return (
      <>
        {card}
        {footer}
      </>
    );
  return (
    <main id="view-link">
      <header className="brand-line">
        <BrandMark />
        <span className="brand-name">{t("app.name")}</span>
        <span className="tagline">{t("app.tagline")}</span>
      </header>
      {card}
      {footer}
    </main>
  );
}
