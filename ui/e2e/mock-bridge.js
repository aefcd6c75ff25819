// Installed into the page before its scripts run. Stands in for the desktop
// shell's bridge: replies from a table set by the test, the event log and the
// task history served by sequence number, events emitted on demand, and a log
// of every call with its time.
(function () {
  const config = window.__MOCK_CONFIG__ || {};
  const mock = {
    calls: [],
    replies: Object.assign({}, config.replies || {}),
    events: (config.events || []).slice(),
    tasks: (config.tasks || []).slice(),
    listeners: {},
    csp: [],
    delay: config.delay || 0,
    delays: Object.assign({}, config.delays || {}),
    set(command, reply) {
      this.replies[command] = reply;
    },
    emit(name, payload) {
      for (const fn of this.listeners[name] || []) fn(payload);
    },
    pushEvents(lines) {
      this.events.push(...lines);
    },
    pushTasks(rows) {
      this.tasks.push(...rows);
    },
    callsOf(command) {
      return this.calls.filter((c) => c.command === command);
    },
  };
  // The shell's one-message poll, answered from the four commands' replies
  // (and update_status's when the poll asks for it); each of them is logged
  // as a call of its own (marked via "agent_poll").
  function poll(args) {
    const part = (command, partArgs) => {
      mock.calls.push({ command, args: partArgs, at: performance.now(), answered: true, via: "agent_poll" });
      return answer(command, partArgs);
    };
    const reply = {
      status: part("agent_status", {}),
      events: part("agent_events", { after: args.eventsAfter || 0 }),
    };
    try {
      reply.bench = part("bench_status", {});
    } catch (err) {
      reply.bench = null;
      reply.bench_error = String(err);
    }
    reply.tasks = part("agent_tasks", { after: args.tasksAfter || 0 });
    if (args.update === true) reply.update = part("update_status", {});
    return reply;
  }
  function answer(command, args) {
    if (command === "agent_poll") return poll(args);
    if (command === "agent_events") return mock.events.filter((e) => e.seq > (args.after || 0));
    if (command === "agent_tasks") return mock.tasks.filter((r) => r.seq > (args.after || 0));
    if (!(command in mock.replies)) throw `unknown command ${command}`;
    let reply = mock.replies[command];
    if (reply && typeof reply === "object" && Array.isArray(reply.__sequence)) {
      // Replies given one after another; the last one repeats.
      const seq = reply.__sequence;
      reply = seq.length > 1 ? seq.shift() : seq[0];
    }
    if (reply && typeof reply === "object" && "__reject" in reply) throw reply.__reject;
    // A finished link makes the machine linked, as the shell's profile does.
    if ((command === "link_with_code" || command === "link_poll") && reply && reply.node_id && config.linkedMachine) {
      mock.replies.machine = config.linkedMachine;
    }
    return JSON.parse(JSON.stringify(reply === undefined ? null : reply));
  }
  window.__mock = mock;
  document.addEventListener("securitypolicyviolation", (e) => {
    mock.csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (config.noBridge) return;
  window.__TOLVEK_BRIDGE__ = Object.freeze({
    invoke(command, args) {
      const call = { command, args: JSON.parse(JSON.stringify(args)), at: performance.now(), answered: false };
      mock.calls.push(call);
      return new Promise((resolve, reject) => {
        const run = () => {
          try {
            resolve(answer(command, args || {}));
          } catch (err) {
            reject(err);
          }
          call.answered = true;
        };
        const wait = mock.delays[command] ?? mock.delay;
        if (wait) setTimeout(run, wait);
        else queueMicrotask(run);
      });
    },
    listen(name, handler) {
      (mock.listeners[name] = mock.listeners[name] || []).push(handler);
      // As the shell's bridge: a promise of an asynchronous unsubscribe.
      return Promise.resolve(async () => {
        mock.listeners[name] = (mock.listeners[name] || []).filter((h) => h !== handler);
      });
    },
  });
})();
