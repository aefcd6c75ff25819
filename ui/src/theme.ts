import { THEME_ATTRIBUTE, THEME_STORAGE_KEY } from "@tolvek/tokens";

export type ThemeChoice = "light" | "dark" | "system";

/** The stored choice; anything but "light" or "dark" (or blocked storage) is "system". */
export function read_theme(storage: () => Storage = () => window.localStorage): ThemeChoice {
  try {
    const v = storage().getItem(THEME_STORAGE_KEY);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

/** Applies the choice to the page, then stores it; storage errors are ignored. */
export function apply_theme(
  choice: ThemeChoice,
  root: HTMLElement = document.documentElement,
  storage: () => Storage = () => window.localStorage,
): void {
  if (choice === "system") root.removeAttribute(THEME_ATTRIBUTE);
  else root.setAttribute(THEME_ATTRIBUTE, choice);
  try {
    if (choice === "system") storage().removeItem(THEME_STORAGE_KEY);
    else storage().setItem(THEME_STORAGE_KEY, choice);
  } catch {
    /* storage blocked: the page keeps the choice until it is loaded again */
  }
}
