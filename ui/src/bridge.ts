// The page's single way to reach the desktop shell: a command name and an
// argument object in, a promise of the JSON reply out. Chosen once, when the
// application root is created.
//
// Inside the desktop shell the shell places a frozen object on the window,
// `window.__TOLVEK_BRIDGE__`, with
//   invoke(command: string, args: object): Promise<unknown>
//     resolves with the command's JSON reply, rejects with the shell's error text;
//   listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>
//     subscribes to a shell event; the promise gives the (asynchronous)
//     function that unsubscribes.
// Outside the shell a demo harness may stand in: `window.TOLVEK_DEMO.invoke`
// with the same form as invoke above (it has no events).

import { track } from "./firstFrame";

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void | Promise<void>;
export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;

export interface CommandBridge {
  invoke: Invoke;
  /** Present only inside the desktop shell. */
  listen: Listen | null;
}

interface ShellBridgeObject {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (payload: unknown) => void) => Promise<Unlisten> | Unlisten;
}

declare global {
  interface Window {
    __TOLVEK_BRIDGE__?: ShellBridgeObject;
    TOLVEK_DEMO?: { invoke?: (command: string, args: Record<string, unknown>) => Promise<unknown> };
  }
}

/** The shell's error text of a rejected command, whatever form the rejection took. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err && typeof (err as { message: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

export function chooseBridge(win: Window = window): CommandBridge | null {
  const shell = win.__TOLVEK_BRIDGE__;
  if (shell && typeof shell.invoke === "function") {
    const invoke: Invoke = (command, args) => track(command, shell.invoke(command, args ?? {}));
    const shellListen = shell.listen;
    const listen: Listen | null =
      typeof shellListen === "function"
        ? (event, handler) => Promise.resolve(shellListen.call(shell, event, handler))
        : null;
    return { invoke, listen };
  }
  const demo = win.TOLVEK_DEMO;
  if (demo && typeof demo.invoke === "function") {
    const demoInvoke = demo.invoke;
    return { invoke: (command, args) => track(command, Promise.resolve(demoInvoke.call(demo, command, args ?? {}))), listen: null };
  }
  return null;
}
