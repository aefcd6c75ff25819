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

export const VIEW_IDS: readonly ViewId[] = [
  "dashboard",
  "tasks",
  "tasklog",
  "gpu",
  "checker",
  "verifications",
  "epoch",
  "diagnostics",
  "settings",
  "errors",
  "schedule",
  "whatruns",
];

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
  view: ViewId;
  errorCode: string;
  problemsAsked: number;
  go: (view: string) => void;
  onCode: (code: string) => void;
  onProblems: () => void;
  openApp: () => void;
  onUnlinked: () => void;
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
    tasks: <TasksModelsView bridge={d.bridge} tasks={d.tasks} />,
    tasklog: <TaskLogView tasks={d.tasks} onCode={d.onCode} />,
    gpu: <GpuMonitorView bridge={d.bridge} active={d.view === "gpu"} />,
    checker: <CheckerStatusView status={d.status} onWhatRuns={() => d.go("whatruns")} />,
    verifications: <VerificationLogView tasks={d.tasks} onCode={d.onCode} bridge={d.bridge} />,
    epoch: <EpochReportView bridge={d.bridge} />,
    diagnostics: (
      <DiagnosticsView
        bridge={d.bridge}
        events={d.events}
        bench={d.bench}
        onCodes={() => d.onCode("")}
        problemsAsked={d.problemsAsked}
      />
    ),
    settings: (
      <SettingsView
        bridge={d.bridge}
        machine={d.machine}
        status={d.status}
        onCode={d.onCode}
        go={d.go}
        onUnlinked={d.onUnlinked}
      />
    ),
    errors: <ErrorCodesView initialCode={d.errorCode} onBack={() => d.go("diagnostics")} />,
    schedule: (
      <ScheduleView bridge={d.bridge} active={d.view === "schedule"} onBack={() => d.go("dashboard")} onEdit={() => d.go("settings")} />
    ),
    whatruns: (
      <WhatRunsView bridge={d.bridge} active={d.view === "whatruns"} onBack={() => d.go("checker")} tasks={d.tasks} />
    ),
  };
}
