import { useEffect, useRef, useState, type KeyboardEvent } from "react";

export interface SelectOption {
  value: string;
  label: string;
}

/**
 * A single choice from a short list, drawn by the page: the button shows the
 * choice and opens the list below it. The web view's own dropdown list is a
 * desktop pop-up that follows the desktop's theme, not the page's; this one
 * is part of the page and follows its theme.
 *
 * Keys, as a select's: on the closed button Down, Up, Enter, Space and
 * Alt+Down open the list at the current choice, Home and End open it at the
 * first and last option, a letter picks the next option starting with it. In
 * the open list Down, Up, Home and End move, Enter, Space and Tab take the
 * option, Escape closes without a change. The focus stays on the button (the
 * option in hand is its active descendant); a click outside closes the list.
 * The button's `value` is the current choice, as a select's is. The label
 * comes first, named by `label`, and names both the button and the list.
 */
export function Select({
  id,
  label,
  value,
  options,
  onChange,
}: {
  id: string;
  label: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const chosen = Math.max(0, options.findIndex((o) => o.value === value));

  useEffect(() => {
    if (!open) return;
    // A list opened near the window's bottom edge is scrolled into view.
    list.current?.scrollIntoView?.({ block: "nearest" });
    const onDown = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node | null)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const show = (at: number) => {
    setActive(at);
    setOpen(true);
  };
  const take = (at: number) => {
    setOpen(false);
    const option = options[at];
    if (option && option.value !== value) onChange(option.value);
  };
  const last = options.length - 1;

  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) show(chosen);
      else if (e.key === "Home") show(0);
      else if (e.key === "End") show(last);
      else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
        const letter = e.key.toLowerCase();
        const next = options.findIndex((o, i) => i > chosen && o.label.toLowerCase().startsWith(letter));
        const first = options.findIndex((o) => o.label.toLowerCase().startsWith(letter));
        const at = next >= 0 ? next : first;
        if (at >= 0) take(at);
      } else return;
      e.preventDefault();
      return;
    }
    switch (e.key) {
      case "ArrowDown":
        if (e.altKey) take(active);
        else setActive((a) => Math.min(last, a + 1));
        break;
      case "ArrowUp":
        if (e.altKey) take(active);
        else setActive((a) => Math.max(0, a - 1));
        break;
      case "Home":
        setActive(0);
        break;
      case "End":
        setActive(last);
        break;
      case "Enter":
      case " ":
        take(active);
        break;
      case "Escape":
        setOpen(false);
        break;
      case "Tab":
        take(active);
        return; // the focus moves on as usual
      default:
        return;
    }
    e.preventDefault();
  };

  const optionId = (i: number) => `${id}-option-${i}`;
  return (
    <>
      <label
        htmlFor={id}
        onClick={(e) => {
          // As a select's label: it focuses the choice and does not open the list.
          e.preventDefault();
          button.current?.focus();
        }}
      >
        {label}
      </label>
      <div className="select" ref={wrap}>
        <button
          type="button"
          id={id}
          ref={button}
          className="input select-button"
          role="combobox"
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-controls={`${id}-list`}
          aria-activedescendant={open ? optionId(active) : undefined}
          value={options[chosen]?.value ?? value}
          onClick={() => (open ? setOpen(false) : show(chosen))}
          onKeyDown={onKeyDown}
          onBlur={() => setOpen(false)}
        >
          {options[chosen]?.label ?? ""}
        </button>
        {open && (
          <ul className="select-list" id={`${id}-list`} ref={list} role="listbox" aria-label={label}>
            {options.map((option, i) => (
              <li
                key={option.value}
                id={optionId(i)}
                role="option"
                data-value={option.value}
                aria-selected={i === chosen}
                data-active={i === active ? "" : undefined}
                // The focus stays on the button while the list is used by pointer.
                onMouseDown={(e) => e.preventDefault()}
                // Moved by the pointer only: a list scrolled under a still pointer keeps its place.
                onMouseMove={() => setActive(i)}
                onClick={() => {
                  take(i);
                  button.current?.focus();
                }}
              >
                {option.label}
              </li>
            ))}
          </ul>
        )}
      </div>
    </>
  );
}
