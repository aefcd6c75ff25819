import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, type CommandBridge, type Unlisten } from "../bridge";
import { t } from "../copy";
import { BrandMark } from "../components/basics";
import { useAlive } from "../components/useAlive";
import { Icon, type IconName } from "../components/Icon";
import { UpdateBar } from "../update/UpdateBar";
import { UpdateFeed } from "../update/feed";
import type { AgentStatus, BenchStatus, EventLine, MachineReply, PollReply, TaskRow } from "../types";
import { append_capped, merge_by_seq, NODE_ACTION_COMMANDS, type NodeAction } from "./model";
import { sameOrNew, useVisiblePoll } from "../poll";
import { HaltSheet, NodeIdBlock, StatusStrip, StopSheet } from "./parts";
import { HIGHLIGHTS, renderView, type ShellData, type ViewId } from "./views";
import { ViewMemory, ViewMemoryContext } from "./viewMemory";
import { startSelfTests } from "../screens/Diagnostics";

interface NavItem {
  view: ViewId;
  label: string;
  icon: IconName;
}

const TOP: NavItem[] = [{ view: "dashboard", label: "nav.dashboard", icon: "grid" }];
const GROUPS: { id: string; label: string; items: NavItem[] }[] = [
  {
    id: "provider",
    label: "nav.provider",
    items: [
      { view: "tasks", label: "nav.tasksModels", icon: "layers" },
      { view: "tasklog", label: "nav.taskLog", icon: "list" },
      { view: "gpu", label: "nav.gpuMonitor", icon: "chip" },
    ],
  },
  {
    id: "checker",
    label: "nav.checker",
    items: [
      { view: "checker", label: "nav.status", icon: "shield" },
      { view: "verifications", label: "nav.verificationLog", icon: "checklist" },
    ],
  },
  { id: "earnings", label: "nav.earnings", items: [{ view: "epoch", label: "nav.epochReport", icon: "calendar" }] },
];
const FOOT: NavItem[] = [
  { view: "diagnostics", label: "nav.diagnostics", icon: "pulse" },
  { view: "settings", label: "nav.settings", icon: "gear" },
];

export const POLL_MS = 1000;

export function MainShell({
  bridge,
  machine,
  onUnlinked,
}: {
  bridge: CommandBridge;
  machine: MachineReply;
  onUnlinked: () => void;
}) {
  const invoke = bridge.invoke;
  const [view, setView] = useState<ViewId>("dashboard");
  const [errorCode, setErrorCode] = useState("");
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [events, setEvents] = useState<readonly EventLine[]>([]);
  const [tasks, setTasks] = useState<readonly TaskRow[]>([]);
  const [bench, setBench] = useState<BenchStatus | null>(null);
  const [stopOpen, setStopOpen] = useState(false);
  const [haltOpen, setHaltOpen] = useState(false);
  const [problemsAsked, setProblemsAsked] = useState(0);
  const lastEventSeq = useRef(0);
  const lastTaskSeq = useRef(0);
  const alive = useAlive();
  const [memory] = useState(() => new ViewMemory());
  const [updates] = useState(() => new UpdateFeed());

  const poll = useCallback(async () => {
    // One message a second: the status, the new event lines, the benchmark's
    // state and the new task rows in one reply, and every third time the
    // update bar's status. Taken in that order; a benchmark that could not
    // answer ends the poll there, as a failed step does, and a failed poll
    // stores nothing. The next tick starts again.
    try {
      const args: Record<string, unknown> = { eventsAfter: lastEventSeq.current, tasksAfter: lastTaskSeq.current };
      if (updates.turn(Date.now(), POLL_MS)) args.update = true;
      const reply = (await invoke("agent_poll", args)) as PollReply;
      if (!alive.current) return;
      setStatus((held) => sameOrNew(held, reply.status));
      if (reply.update !== undefined) updates.publish(reply.update);
      const ev = reply.events ?? [];
      if (ev.length > 0) {
        lastEventSeq.current = Math.max(lastEventSeq.current, ev[ev.length - 1]!.seq);
        setEvents((held) => merge_by_seq(held, ev));
      }
      if (reply.bench_error !== undefined) return;
      setBench((held) => sameOrNew(held, reply.bench ?? null));
      const rows = reply.tasks ?? [];
      if (rows.length > 0) {
        lastTaskSeq.current = Math.max(lastTaskSeq.current, rows[rows.length - 1]!.seq);
        setTasks((held) => merge_by_seq(held, rows));
      }
    } catch {
      // The next tick starts again.
    }
  }, [invoke, updates]);

  useVisiblePoll(() => void poll(), POLL_MS);
  // The self-tests run once with the shell, whichever view is shown.
  useEffect(() => startSelfTests(bridge, memory), [bridge, memory]);

  // A new view starts at its top, status strip included; focus follows the
  // view: its heading takes the focus after every switch without scrolling.
  const firstView = useRef(true);
  const [switches, setSwitches] = useState(0);
  useEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    window.scrollTo(0, 0);
    // A view that comes back with its detail sheet open keeps the focus in the sheet.
    if (document.querySelector(`#view-${view} [aria-modal="true"]`)) return;
    document.getElementById(`h-${view}`)?.focus({ preventScroll: true });
  }, [view, switches]);

  const go = useCallback((next: string) => {
    setView(next as ViewId);
    setSwitches((n) => n + 1);
  }, []);

  // The shell's two events, only inside the desktop shell.
  useEffect(() => {
    const listen = bridge.listen;
    if (!listen) return;
    let gone = false;
    const drops: Unlisten[] = [];
    // Unsubscribing may itself be asynchronous and may fail; neither matters here.
    const drop = (unlisten: Unlisten) => void Promise.resolve().then(unlisten).catch(() => undefined);
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (unlisten) => {
          if (gone) drop(unlisten);
          else drops.push(unlisten);
        },
        () => undefined,
      );
    keep(
      listen("tolvek://navigate", (payload) => {
        if (payload === "diagnostics") go("diagnostics");
      }),
    );
    keep(listen("tolvek://confirm-stop", () => setStopOpen(true)));
    return () => {
      gone = true;
      for (const unlisten of drops) drop(unlisten);
    };
  }, [bridge, go]);

  const runAction = useCallback(
    async (action: NodeAction) => {
      const [command, args] = NODE_ACTION_COMMANDS[action];
      try {
        await invoke(command, args);
      } catch (err) {
        if (alive.current) setEvents((held) => append_capped(held, [{ seq: 0, at_ms: Date.now(), text: errorText(err) }]));
      }
      if (alive.current) void poll();
    },
    [invoke, poll],
  );

  const onCode = useCallback(
    (code: string) => {
      setErrorCode(code);
      go("errors");
    },
    [go],
  );
  const onProblems = useCallback(() => {
    setProblemsAsked((n) => n + 1);
    go("diagnostics");
  }, [go]);
  const openApp = useCallback(() => {
    invoke("open_app", { target: "machine" }).catch(() => undefined);
  }, [invoke]);

  const data: ShellData = {
    bridge,
    machine,
    status,
    events,
    tasks,
    bench,
    errorCode,
    problemsAsked,
    go,
    onCode,
    onProblems,
    openApp,
    onUnlinked,
  };
  const current = HIGHLIGHTS[view] ?? view;

  const navButton = (item: NavItem): ReactNode => (
    <li key={item.view}>
      <button
        type="button"
        className="nav-item"
        id={`nav-${item.view}`}
        title={t(item.label)}
        aria-current={current === item.view ? "page" : undefined}
        onClick={() => go(item.view)}
      >
        <Icon name={item.icon} />
        <span className="nav-label">{t(item.label)}</span>
      </button>
    </li>
  );

  return (
    <div className="shell">
      <nav className="side" aria-label={t("nav.label")}>
        <div className="brand">
          <BrandMark />
          <span className="brand-name">{t("app.name")}</span>
        </div>
        <ul className="nav-list">{TOP.map(navButton)}</ul>
        {GROUPS.map((group) => (
          <div className="nav-group" key={group.id} id={`nav-group-${group.id}`} role="group" aria-labelledby={`nav-group-${group.id}-label`}>
            <span className="nav-group-label" id={`nav-group-${group.id}-label`}>
              {t(group.label)}
            </span>
            <ul className="nav-list">{group.items.map(navButton)}</ul>
          </div>
        ))}
        <div className="side-foot">
          <ul className="nav-list">{FOOT.map(navButton)}</ul>
          {machine.node_id ? <NodeIdBlock nodeId={machine.node_id} /> : null}
        </div>
      </nav>
      <main className="main">
        <UpdateBar invoke={invoke} feed={updates} />
        <StatusStrip
          status={status}
          hero={view === "dashboard"}
          onAction={(a) => void runAction(a)}
          onHalt={() => setHaltOpen(true)}
        />
        <ViewMemoryContext.Provider value={memory}>
          <div key={view} className="view" id={`view-${view}`}>
            {renderView(view, data)}
          </div>
        </ViewMemoryContext.Provider>
      </main>
      {haltOpen && (
        <HaltSheet
          onClose={() => setHaltOpen(false)}
          onConfirm={() => {
            setHaltOpen(false);
            void runAction("stop");
          }}
        />
      )}
      {stopOpen && (
        <StopSheet
          onClose={() => setStopOpen(false)}
          onConfirm={() => {
            invoke("app_quit", {}).catch(() => undefined);
          }}
        />
      )}
    </div>
  );
}
