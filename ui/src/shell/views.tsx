import type { ReactNode } from "react";
import type { CommandBridge } from "../bridge";
import { t } from "../copy";
import type { AgentStatus, BenchStatus, EventLine, MachineReply, TaskRow } from "../types";
import { DashboardView } from "../screens/Dashboard";
import { CheckerStatusView, TaskLogView, VerificationLogView } from "../screens/Logs";
import type { ViewId } from "./MainShell";

/** What the main shell hands its views. */
export interface ShellData {
  bridge: CommandBridge;
  machine: MachineReply;
  status: AgentStatus | null;
  events: readonly EventLine[];
  tasks: readonly TaskRow[];
  bench: BenchStatus | null;
  view: ViewId;
  errorCode: string;
  problemsAsked: number;
  go: (view: string) => void;
  onCode: (code: string) => void;
  onProblems: () => void;
  openApp: () => void;
  onUnlinked: () => void;
}

/** A view whose screen is not part of this build yet: its heading, so focus and navigation work. */
function ViewHeading({ id, label }: { id: ViewId; label: string }) {
  return (
    <section className="view-body" id={id}>
      <h1 id={`h-${id}`} tabIndex={-1}>
        {label}
      </h1>
    </section>
  );
}

export function buildViews(d: ShellData): Record<ViewId, ReactNode> {
  return {
    dashboard: (
      <DashboardView
        status={d.status}
        machine={d.machine}
        events={d.events}
        tasks={d.tasks}
        bench={d.bench}
        bridge={d.bridge}
        openApp={d.openApp}
        onProblems={d.onProblems}
        go={d.go}
      />
    ),
    tasks: <ViewHeading id="tasks" label={t("nav.tasksModels")} />,
    tasklog: <TaskLogView tasks={d.tasks} onCode={d.onCode} />,
    gpu: <ViewHeading id="gpu" label={t("nav.gpuMonitor")} />,
    checker: <CheckerStatusView status={d.status} onWhatRuns={() => d.go("whatruns")} />,
    verifications: <VerificationLogView tasks={d.tasks} onCode={d.onCode} bridge={d.bridge} />,
    epoch: <ViewHeading id="epoch" label={t("nav.epochReport")} />,
    diagnostics: <ViewHeading id="diagnostics" label={t("nav.diagnostics")} />,
    settings: <ViewHeading id="settings" label={t("nav.settings")} />,
    errors: <ViewHeading id="errors" label={t("nav.diagnostics")} />,
    schedule: <ViewHeading id="schedule" label={t("nav.dashboard")} />,
    whatruns: <ViewHeading id="whatruns" label={t("nav.checker")} />,
  };
}
