import type { AgentStatus, LiveStatus, TaskRow } from "../src/types";

export function live(over: Partial<LiveStatus> = {}): LiveStatus {
  return {
    heartbeats: 0,
    leased: 0,
    submitted: 0,
    skipped: 0,
    released: 0,
    extended: 0,
    verified: 0,
    errors: 0,
    running: null,
    queued: 0,
    pending_results: 0,
    paused: false,
    heartbeat_ok: true,
    owner_paused: false,
    feature_locked: false,
    roles: null,
    ...over,
  };
}

export function status(phase: string, over: Partial<AgentStatus> = {}, liveOver: Partial<LiveStatus> = {}): AgentStatus {
  return { phase, pause_requested: false, live: live(liveOver), error: null, error_code: null, started_at_ms: 0, ...over };
}

export function row(seq: number, over: Partial<TaskRow> = {}): TaskRow {
  return {
    seq,
    at_ms: seq * 1000,
    role: "provider",
    outcome: "submitted",
    id: `t${seq}`,
    task: "T-CORE@1",
    package: "tcore@1.0.0",
    runtime_ms: 1500,
    check: null,
    code: null,
    reason: null,
    ...over,
  };
}
