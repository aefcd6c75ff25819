import { useRef, useState, type KeyboardEvent } from "react";
import { t } from "../copy";
import { apply_theme, read_theme, type ThemeChoice } from "../theme";

const OPTIONS: readonly ThemeChoice[] = ["system", "light", "dark"];

export function ThemePicker() {
  const [choice, setChoice] = useState<ThemeChoice>(() => read_theme());
  const group = useRef<HTMLDivElement>(null);

  const choose = (value: ThemeChoice, focus: boolean) => {
    setChoice(value);
    apply_theme(value);
    if (focus) group.current?.querySelector<HTMLButtonElement>(`#theme-${value}`)?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const at = OPTIONS.indexOf(choice);
    const n = OPTIONS.length;
    let next: ThemeChoice | undefined;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = OPTIONS[(at + 1) % n];
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = OPTIONS[(at - 1 + n) % n];
    else if (e.key === "Home") next = OPTIONS[0];
    else if (e.key === "End") next = OPTIONS[n - 1];
    if (!next) return;
    e.preventDefault();
    choose(next, true);
  };

  return (
    <div className="segmented" role="radiogroup" aria-labelledby="theme-label" ref={group} onKeyDown={onKeyDown}>
      <span id="theme-label" className="visually-hidden">
        {t("theme.label")}
      </span>
      {OPTIONS.map((value) => (
        <button
          key={value}
          type="button"
          role="radio"
          id={`theme-${value}`}
          aria-checked={choice === value}
          tabIndex={choice === value ? 0 : -1}
          onClick={() => choose(value, false)}
        >
          {t(`theme.${value}`)}
        </button>
      ))}
    </div>
  );
}
