// What the main shell's views keep while another view is shown.
//
// Only the shown view is mounted: a view that is left is taken out of the
// document with all its controls and rows, and built again when it is shown.
// What a person expects to find as they left it (a selected tab, a filter, a
// search text, edited fields not yet saved, an open detail sheet) and the
// replies a view asked for once lives here instead, in one store per main
// shell, keyed by name. A reply that arrives after its view was left is
// stored all the same, so the view shows it when it comes back. The store
// ends with the shell (after an unlink the next shell starts empty).
//
// A component rendered outside a shell (a unit test of one view) gets a
// store of its own that lives as long as it does.
import { createContext, useCallback, useContext, useEffect, useRef, useSyncExternalStore } from "react";

export class ViewMemory {
  private readonly values = new Map<string, unknown>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly started = new Set<string>();

  has(key: string): boolean {
    return this.values.has(key);
  }

  get<T>(key: string): T {
    return this.values.get(key) as T;
  }

  /** Stores the value and tells the components showing the key; the same value again tells nobody. */
  set<T>(key: string, value: T): void {
    if (this.values.has(key) && Object.is(this.values.get(key), value)) return;
    this.values.set(key, value);
    for (const listener of this.listeners.get(key) ?? []) listener();
  }

  /** The value held under the key, first storing the initial one (telling nobody) when there is none. */
  seed<T>(key: string, initial: T | (() => T)): T {
    if (!this.values.has(key)) this.values.set(key, typeof initial === "function" ? (initial as () => T)() : initial);
    return this.values.get(key) as T;
  }

  subscribe(key: string, listener: () => void): () => void {
    let set = this.listeners.get(key);
    if (!set) this.listeners.set(key, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  /** Runs the work the first time the key is named in this store's life; later calls do nothing. */
  once(key: string, work: () => void): void {
    if (this.started.has(key)) return;
    this.started.add(key);
    work();
  }
}

export const ViewMemoryContext = createContext<ViewMemory | null>(null);

/** The shell's store, or one of the component's own outside a shell. */
export function useViewMemory(): ViewMemory {
  const shell = useContext(ViewMemoryContext);
  const own = useRef<ViewMemory | null>(null);
  if (shell) return shell;
  own.current ??= new ViewMemory();
  return own.current;
}

export type Setter<T> = (next: T | ((held: T) => T)) => void;

/**
 * Like useState, but the value lives in the shell's store under the key: it
 * survives the view being left, and the setter may be called after that.
 */
export function useKept<T>(key: string, initial: T | (() => T)): [T, Setter<T>] {
  return useKeptIn(useViewMemory(), key, initial);
}

/** As useKept, in the given store (for a component that also works with the store itself). */
export function useKeptIn<T>(memory: ViewMemory, key: string, initial: T | (() => T)): [T, Setter<T>] {
  memory.seed(key, initial);
  const subscribe = useCallback((listener: () => void) => memory.subscribe(key, listener), [memory, key]);
  const value = useSyncExternalStore(subscribe, () => memory.get<T>(key));
  const set = useCallback<Setter<T>>(
    (next) => memory.set(key, typeof next === "function" ? (next as (held: T) => T)(memory.get<T>(key)) : next),
    [memory, key],
  );
  return [value, set];
}

/** Runs the work when the component first mounts in this store's life: start-up reads done once per shell. */
export function useOnce(key: string, work: (memory: ViewMemory) => void): void {
  const memory = useViewMemory();
  const latest = useRef(work);
  latest.current = work;
  useEffect(() => memory.once(key, () => latest.current(memory)), [memory, key]);
}
