import { useRef, useState, type KeyboardEvent } from "react";

export interface TabDef {
  id: string;
  label: string;
  disabled?: boolean;
}

/** A tab list; arrows, Home and End move among the enabled tabs and select them. */
export function Tabs({
  tabs,
  value,
  onChange,
  label,
  idPrefix,
}: {
  tabs: readonly TabDef[];
  value: string;
  onChange: (id: string) => void;
  label: string;
  idPrefix: string;
}) {
  const list = useRef<HTMLDivElement>(null);
  // Set while the keys move the focus, so the focused tab shows its ring;
  // a pointer press clears it.
  const [keys, setKeys] = useState(false);
  const enabled = tabs.filter((tab) => !tab.disabled);

  const move = (to: TabDef | undefined) => {
    if (!to) return;
    onChange(to.id);
    document.getElementById(`${idPrefix}-tab-${to.id}`)?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (enabled.length === 0) return;
    const at = enabled.findIndex((tab) => tab.id === value);
    const n = enabled.length;
    let next: TabDef | undefined;
    if (e.key === "ArrowRight") next = enabled[(at + 1) % n];
    else if (e.key === "ArrowLeft") next = enabled[(at - 1 + n) % n];
    else if (e.key === "Home") next = enabled[0];
    else if (e.key === "End") next = enabled[n - 1];
    else return;
    e.preventDefault();
    setKeys(true);
    move(next);
  };

  return (
    <div
      className="tabs"
      role="tablist"
      aria-label={label}
      ref={list}
      data-keys={keys ? "" : undefined}
      onKeyDown={onKeyDown}
      onPointerDown={() => setKeys(false)}
    >
      {tabs.map((tab) => {
        const selected = tab.id === value;
        return (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={`${idPrefix}-tab-${tab.id}`}
            aria-controls={tab.disabled ? undefined : `${idPrefix}-panel-${tab.id}`}
            aria-selected={selected}
            aria-disabled={tab.disabled ? true : undefined}
            disabled={tab.disabled}
            className={tab.disabled ? "tab unavailable" : "tab"}
            tabIndex={selected ? 0 : -1}
            onClick={() => !tab.disabled && onChange(tab.id)}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}
