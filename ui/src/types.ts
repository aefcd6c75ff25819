// The JSON replies of the shell's commands as the page reads them.

export type AgentPhase =
  | "stopped"
  | "starting"
  | "running"
  | "pausing"
  | "paused"
  | "paused_by_owner"
  | "not_open"
  | "stopping"
  | "failed";

export interface Roles {
  provider: boolean;
  checker: boolean;
}

export interface LiveStatus {
  heartbeats: number;
  leased: number;
  submitted: number;
  skipped: number;
  released: number;
  extended: number;
  verified: number;
  errors: number;
  running: [string, string] | null;
  queued: number;
  pending_results: number;
  paused: boolean;
  heartbeat_ok: boolean;
  owner_paused: boolean;
  feature_locked: boolean;
  roles: Roles | null;
}

export interface AgentStatus {
  /** An AgentPhase; any other text is shown like "stopped". */
  phase: string;
  pause_requested: boolean;
  live: LiveStatus;
  error?: string | null;
  error_code: string | null;
  started_at_ms: number | null;
}

/** The reply of `agent_poll`: the shell's once-a-second data in one message. */
export interface PollReply {
  status: AgentStatus;
  events: EventLine[] | null;
  /** Null with `bench_error` when the benchmark could not answer. */
  bench: BenchStatus | null;
  bench_error?: string;
  tasks: TaskRow[] | null;
  /** Only when the poll asked for it: what update_status answers. */
  update?: UpdateStatus | null;
}

export interface EventLine {
  seq: number;
  at_ms: number;
  text: string;
}

export interface TaskRow {
  seq: number;
  at_ms: number;
  role: string;
  outcome: string;
  id: string;
  task: string;
  package: string | null;
  runtime_ms: number | null;
  check: string | null;
  code: string | null;
  reason: string | null;
}

export interface MachineReply {
  linked: boolean;
  node_id: string | null;
  provider: boolean;
  checker: boolean | null;
  gateway?: string;
}

export interface BenchItem {
  id: string;
  measured_ms: number;
  output_hash?: string;
}

export interface BenchServer {
  state: string;
  reason?: string | null;
  tier?: string | null;
}

export interface BenchStatus {
  running: boolean;
  total: number;
  ids: string[];
  items: BenchItem[];
  refused: string | null;
  saved: { report: { at_ms?: number; items: BenchItem[] }; server: BenchServer | null } | null;
}

export interface PackageEntry {
  task: string;
  package: { name: string; version: string; sha256: string } | null;
  simulated: boolean;
}

export interface UpdateStatus {
  current_version?: string;
  checked_at_ms?: number | null;
  state: string;
  version?: string;
  done?: number;
  total?: number | null;
  required?: boolean;
  notes?: string | null;
  manual_hint?: string | null;
  asks_password?: boolean;
  can_install?: boolean;
  message?: string;
  code?: string;
}
