import type { ReactNode } from "react";
import type { CommandBridge } from "../bridge";
import type { AgentStatus, BenchStatus, EventLine, MachineReply, TaskRow } from "../types";
import { DashboardView } from "../screens/Dashboard";
import { DiagnosticsView, ErrorCodesView } from "../screens/Diagnostics";
import { SettingsView } from "../screens/Settings";
import { EpochReportView, GpuMonitorView, ScheduleView, TasksModelsView, WhatRunsView } from "../screens/Machine";
import { CheckerStatusView, TaskLogView, VerificationLogView } from "../screens/Logs";

export type ViewId =
  | "dashboard"
  | "tasks"
  | "tasklog"
  | "gpu"
  | "checker"
  | "verifications"
  | "epoch"
  | "diagnostics"
  | "settings"
  | "errors"
  | "schedule"
  | "whatruns";

/** The navigation item a view without one of its own highlights. */
export const HIGHLIGHTS: Partial<Record<ViewId, ViewId>> = { errors: "diagnostics", schedule: "dashboard", whatruns: "checker" };

/** What the main shell hands its views. */
export interface ShellData {
  bridge: CommandBridge;
  machine: MachineReply;
  status: AgentStatus | null;
  events: readonly EventLine[];
  tasks: readonly TaskRow[];
  bench: BenchStatus | null;
  errorCode: string;
  problemsAsked: number;
  go: (view: string) => void;
  onCode: (code: string) => void;
  onProblems: () => void;
  openApp: () => void;
  onUnlinked: () => void;
}

/** The shown view; the others are not built at all (what they keep lives in the shell's view memory). */
export function renderView(view: ViewId, d: ShellData): ReactNode {
  switch (view) {
    case "dashboard":
      return (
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
      );
    case "tasks":
      return <TasksModelsView bridge={d.bridge} tasks={d.tasks} />;
    case "tasklog":
      return <TaskLogView tasks={d.tasks} onCode={d.onCode} />;
    case "gpu":
      return <GpuMonitorView bridge={d.bridge} />;
    case "checker":
      return <CheckerStatusView status={d.status} onWhatRuns={() => d.go("whatruns")} />;
    case "verifications":
      return <VerificationLogView tasks={d.tasks} onCode={d.onCode} bridge={d.bridge} />;
    case "epoch":
      return <EpochReportView bridge={d.bridge} />;
    case "diagnostics":
      return (
        <DiagnosticsView
          bridge={d.bridge}
          events={d.events}
          bench={d.bench}
          onCodes={() => d.onCode("")}
          problemsAsked={d.problemsAsked}
        />
      );
    case "settings":
      return (
        <SettingsView
          bridge={d.bridge}
          machine={d.machine}
          status={d.status}
          onCode={d.onCode}
          go={d.go}
          onUnlinked={d.onUnlinked}
        />
      );
    case "errors":
      return <ErrorCodesView initialCode={d.errorCode} onBack={() => d.go("diagnostics")} />;
    case "schedule":
      return <ScheduleView bridge={d.bridge} onBack={() => d.go("dashboard")} onEdit={() => d.go("settings")} />;
    case "whatruns":
      return <WhatRunsView bridge={d.bridge} onBack={() => d.go("checker")} tasks={d.tasks} />;
  }
}
