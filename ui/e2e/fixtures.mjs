// Fixture factories for the mock bridge: replies shaped as the shell sends them.

export function live(over = {}) {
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

export function status(phase = "running", over = {}, liveOver = {}) {
  return {
    phase,
    pause_requested: false,
    live: live(liveOver),
    error: null,
    error_code: null,
    started_at_ms: Date.now() - 4 * 60_000,
    ...over,
  };
}

export function machine(linked = true, over = {}) {
  return linked
    ? { linked: true, node_id: "nd-7f3a9c21e4b05d68a1f2c9e0", provider: true, checker: true, gateway: "https://gw.test", ...over }
    : { linked: false, node_id: null, provider: false, checker: null, gateway: "https://gw.test", ...over };
}

let eventAt = Date.UTC(2026, 11, 17, 9, 0, 0);
export function events(n, from = 1, text = (i) => `Heartbeat ok · ${i}`) {
  return Array.from({ length: n }, (_, k) => ({ seq: from + k, at_ms: eventAt + (from + k) * 7000, text: text(from + k) }));
}

export function taskRow(seq, over = {}) {
  return {
    seq,
    at_ms: eventAt + seq * 60_000,
    role: "provider",
    outcome: "submitted",
    id: `task-${String(seq).padStart(4, "0")}`,
    task: "T-CORE@1",
    package: "tcore@1.0.0",
    runtime_ms: 1200 + seq * 37,
    check: null,
    code: null,
    reason: null,
    ...over,
  };
}

export function bench(over = {}) {
  return {
    running: false,
    total: 3,
    ids: ["cpu.indicators", "cpu.signal_hash", "cpu.canonical_json"],
    items: [],
    refused: null,
    saved: null,
    ...over,
  };
}

export function updateStatus(state = "idle", over = {}) {
  return { current_version: "2.1.0", checked_at_ms: null, state, ...over };
}

/** The default set of replies for a linked, running machine. */
export function linkedReplies(over = {}) {
  return {
    machine: machine(true),
    agent_status: status("running"),
    bench_status: bench(),
    update_status: updateStatus("idle"),
    packages_list: [{ task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false }],
    bandwidth_get: {},
    agent_pause: null,
    agent_pause_for: null,
    agent_start: null,
    agent_stop: true,
    app_quit: null,
    open_app: null,
    ...over,
  };
}
