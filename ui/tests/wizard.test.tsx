// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { LinkForm, type LinkResult } from "../src/root/LinkForm";
import { SetupWizard } from "../src/root/SetupWizard";
import type { Invoke } from "../src/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted bridge: replies by command (a function, a value, or a rejection), and the calls made. */
function scripted(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown>; at: number }[] = [];
  const invoke: Invoke = (command, args = {}) => {
    calls.push({ command, args, at: Date.now() });
    const h = handlers[command];
    if (!h) return Promise.reject(`no handler for ${command}`);
    try {
      return Promise.resolve(h(args));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  return { invoke, calls, count: (c: string) => calls.filter((x) => x.command === c).length };
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const link = (status: string, node_id: string | null = null, message = `status ${status}`): LinkResult => ({
  link_id: "lk-1",
  status,
  message,
  node_id,
});

function submitCode(code = "123456") {
  const input = document.getElementById("code") as HTMLInputElement;
  fireEvent.change(input, { target: { value: code } });
  fireEvent.submit(input.form!);
}

describe("LinkForm", () => {
  it.each([
    ["confirmed at once, with a node id", link("confirmed", "nd-1"), 1],
    ["refused", link("expired", null, "The code has expired"), 0],
  ])("a reply that is not pending sends no link_poll: %s", async (_n, reply, linked) => {
    const bridge = scripted({ node_identity: () => ({ key_fingerprint: "ab".repeat(32) }), link_with_code: () => reply });
    const onLinked = vi.fn();
    render(<LinkForm invoke={bridge.invoke} onLinked={onLinked} />);
    submitCode();
    await flush();
    await advance(60_000);
    expect(bridge.count("link_poll")).toBe(0);
    expect(onLinked).toHaveBeenCalledTimes(linked);
    expect(screen.getByRole("status").textContent).toBe(reply.message);
    expect(bridge.calls.find((c) => c.command === "link_with_code")!.args).toEqual({ code: "123456", provider: true, checker: true });
    expect((screen.getByRole("button", { name: "Link" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("polls every 3 s until confirmed, then calls onLinked once; a failed poll shows its text and goes on", async () => {
    let n = 0;
    const bridge = scripted({
      node_identity: () => ({ key_fingerprint: "ff" }),
      link_with_code: () => link("pending"),
      link_poll: () => {
        n += 1;
        if (n === 2) throw "gateway busy";
        return n < 4 ? link("awaiting_confirm") : link("confirmed", "nd-9", "Linked");
      },
    });
    const onLinked = vi.fn();
    render(<LinkForm invoke={bridge.invoke} onLinked={onLinked} roles={{ provider: false, checker: true }} />);
    await flush();
    expect(document.getElementById("identity")!.textContent).toBe("Node key fingerprint · ff");
    submitCode("654321");
    await flush();
    expect((screen.getByRole("button", { name: "Link" }) as HTMLButtonElement).disabled).toBe(true);
    await advance(3000);
    expect(bridge.count("link_poll")).toBe(1);
    await advance(3000);
    expect(screen.getByRole("status").textContent).toBe("gateway busy");
    await advance(6000);
    expect(bridge.count("link_poll")).toBe(4);
    expect(onLinked).toHaveBeenCalledTimes(1);
    expect(bridge.calls.filter((c) => c.command === "link_poll").every((c) => c.args.linkId === "lk-1")).toBe(true);
    expect(bridge.calls.find((c) => c.command === "link_with_code")!.args).toEqual({ code: "654321", provider: false, checker: true });
    await advance(30_000);
    expect(bridge.count("link_poll")).toBe(4);
  });

  it("stops polling after 10 minutes and keeps the last message", async () => {
    const bridge = scripted({
      node_identity: () => ({ key_fingerprint: "ff" }),
      link_with_code: () => link("pending"),
      link_poll: () => link("pending", null, "Waiting for you to confirm in Tolvek App"),
    });
    const onLinked = vi.fn();
    render(<LinkForm invoke={bridge.invoke} onLinked={onLinked} />);
    submitCode();
    await flush();
    await advance(600_000 + 3000);
    const polls = bridge.calls.filter((c) => c.command === "link_poll");
    expect(polls.length).toBe(200);
    expect(polls[polls.length - 1]!.at - bridge.calls.find((c) => c.command === "link_with_code")!.at).toBeLessThanOrEqual(603_000);
    await advance(60_000);
    expect(bridge.count("link_poll")).toBe(200);
    expect(onLinked).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("Waiting for you to confirm in Tolvek App");
    expect((screen.getByRole("button", { name: "Link" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("without a bridge only says to open the page inside the program", async () => {
    render(<LinkForm invoke={null} onLinked={() => undefined} />);
    submitCode();
    expect(screen.getByRole("status").textContent).toBe("Open this page inside Tolvek Node.");
  });

  it("shows a gateway message with line breaks and markup as text", async () => {
    const message = "Code accepted\n<b>confirm</b> in <a href='x'>Tolvek App</a>";
    const bridge = scripted({ node_identity: () => ({ key_fingerprint: "ff" }), link_with_code: () => link("refused", null, message) });
    render(<LinkForm invoke={bridge.invoke} onLinked={() => undefined} />);
    submitCode();
    await flush();
    const line = screen.getByRole("status");
    expect(line.textContent).toBe(message);
    expect(line.querySelector("b, a")).toBeNull();
  });
});

const preflightOk = {
  checks: [
    { name: "Gateway", status: "pass", detail: "gateway answered in 80 ms", fix: null, code: null },
    { name: "Clock", status: "pass", detail: "in sync", fix: null, code: null },
  ],
  hardware: { os: "Debian 12", cpu: "CPU", cores: 8, ram_bytes: 1, disk_free_bytes: 1, gpus: [] },
};

function wizardBridge(extra: Record<string, Handler> = {}) {
  return scripted({
    update_status: () => ({ current_version: "2.1.0", checked_at_ms: null, state: "idle" }),
    preflight_run: () => preflightOk,
    node_identity: () => ({ key_fingerprint: "ff" }),
    link_with_code: () => link("confirmed", "nd-1"),
    packages_list: () => [{ task: "T-CORE@1", package: null, simulated: false }],
    settings_get: () => ({ start_on_open: true, open_at_login: false }),
    agent_start: () => null,
    bench_start: () => ({ running: true, total: 3, ids: [], items: [], refused: null, saved: null }),
    bench_status: () => ({
      running: false,
      total: 3,
      ids: [],
      items: [],
      refused: null,
      saved: { report: { items: [] }, server: { state: "pending", reason: "stored" } },
    }),
    ...extra,
  });
}

async function toStep5(providerOff = false) {
  await flush();
  if (providerOff) fireEvent.click(document.getElementById("role-provider")!);
  fireEvent.click(document.getElementById("prv01-continue")!);
  await flush();
  expect(document.getElementById("setup-title")!.textContent).toBe("Set up Tolvek Node · step 3 of 5");
  submitCode();
  await flush();
  expect(document.getElementById("setup-title")!.textContent).toBe("Set up Tolvek Node · step 4 of 5");
  await advance(1500);
  expect(document.getElementById("setup-title")!.textContent).toBe("Set up Tolvek Node · step 5 of 5");
}

describe("SetupWizard", () => {
  it("checker-only: no bench_start, finishes after its 3-second countdown, once", async () => {
    const bridge = wizardBridge();
    const onDone = vi.fn();
    render(<SetupWizard invoke={bridge.invoke} onDone={onDone} />);
    await toStep5(true);
    expect(bridge.calls.find((c) => c.command === "link_with_code")!.args).toMatchObject({ provider: false, checker: true });
    expect(document.getElementById("prv01b-head")!.textContent).toBe("Benchmark ✓ Not needed · the Checker uses no GPU");
    expect(document.getElementById("bench-countdown")!.textContent).toBe("Opening the Dashboard in 3 s…");
    await advance(2999);
    expect(onDone).not.toHaveBeenCalled();
    await advance(1);
    await flush();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(bridge.count("bench_start")).toBe(0);
    expect(bridge.count("settings_get")).toBe(1);
    expect(bridge.count("agent_start")).toBe(1);
    await advance(10_000);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("Continue → Dashboard during the countdown finishes once; the countdown's end does nothing more", async () => {
    const bridge = wizardBridge({ settings_get: () => ({ start_on_open: false, open_at_login: false }) });
    const onDone = vi.fn();
    render(<SetupWizard invoke={bridge.invoke} onDone={onDone} />);
    await toStep5();
    expect(bridge.count("bench_start")).toBe(1);
    expect(document.getElementById("prv01b-head")!.textContent).toBe("Measuring this machine · Running · 0 of 3");
    await advance(500);
    expect(bridge.count("bench_status")).toBe(1);
    expect(document.getElementById("prv01b-head")!.textContent).toBe("Benchmark done · Tier · pending");
    expect(document.getElementById("bench-countdown")!.textContent).toBe("Opening the Dashboard in 3 s…");
    fireEvent.click(document.getElementById("bench-continue")!);
    fireEvent.click(document.getElementById("bench-continue")!);
    await flush();
    expect(onDone).toHaveBeenCalledTimes(1);
    await advance(5000);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(bridge.count("settings_get")).toBe(1);
    expect(bridge.count("agent_start")).toBe(0);
    expect(bridge.count("bench_status")).toBe(1);
  });

  it("a failing settings_get still finishes", async () => {
    const bridge = wizardBridge({
      settings_get: () => {
        throw "no config directory (HOME or APPDATA is not set)";
      },
    });
    const onDone = vi.fn();
    render(<SetupWizard invoke={bridge.invoke} onDone={onDone} />);
    await toStep5(true);
    await advance(3000);
    await flush();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(bridge.count("agent_start")).toBe(0);
  });

  it("step 2: Continue needs at least one role", async () => {
    const bridge = wizardBridge();
    render(<SetupWizard invoke={bridge.invoke} onDone={() => undefined} />);
    await flush();
    const cont = () => (document.getElementById("prv01-continue") as HTMLButtonElement).disabled;
    expect(cont()).toBe(false);
    fireEvent.click(document.getElementById("role-provider")!);
    fireEvent.click(document.getElementById("role-checker")!);
    expect(cont()).toBe(true);
    expect(document.getElementById("roles-note")!.textContent).toBe("Keep at least one role on.");
    fireEvent.click(document.getElementById("role-checker")!);
    expect(cont()).toBe(false);
    expect(document.getElementById("roles-note")!.textContent).toBe("A Checker never gets a task made by the same machine or Tolvek ID.");
  });

  it("step 2: a rejected preflight shows its text, keeps Continue disabled and offers Re-check", async () => {
    let fail = true;
    const bridge = wizardBridge({
      preflight_run: () => {
        if (fail) throw "self-tests could not run: no config directory";
        return preflightOk;
      },
    });
    render(<SetupWizard invoke={bridge.invoke} onDone={() => undefined} />);
    await flush();
    expect(document.getElementById("prv01-head")!.textContent).toBe("self-tests could not run: no config directory");
    expect((document.getElementById("prv01-continue") as HTMLButtonElement).disabled).toBe(true);
    fail = false;
    fireEvent.click(document.getElementById("prv01-recheck")!);
    await flush();
    expect(document.getElementById("prv01-head")!.textContent).toBe("This machine can run both roles");
    expect(document.getElementById("prv01-recheck")).toBeNull();
    expect(bridge.count("preflight_run")).toBe(2);
  });
});
