import { chooseBridge, errorText } from "../src/bridge";

function fakeWindow(props: Record<string, unknown>): Window {
  return props as unknown as Window;
}

describe("chooseBridge", () => {
  it("inside the shell: invoke sends an empty object for a command without arguments, and events are offered", async () => {
    const sent: unknown[] = [];
    const handlers: string[] = [];
    const bridge = chooseBridge(
      fakeWindow({
        __TOLVEK__: {
          invoke: (cmd: string, args: unknown) => (sent.push([cmd, args]), Promise.resolve({ ok: true })),
          listen: (event: string) => (handlers.push(event), () => undefined),
        },
        TOLVEK_DEMO: { invoke: () => Promise.resolve("demo") },
      }),
    )!;
    expect(await bridge.invoke("machine")).toEqual({ ok: true });
    await bridge.invoke("agent_events", { after: 7 });
    expect(sent).toEqual([
      ["machine", {}],
      ["agent_events", { after: 7 }],
    ]);
    expect(bridge.listen).not.toBeNull();
    const unlisten = await bridge.listen!("tolvek://navigate", () => undefined);
    expect(typeof unlisten).toBe("function");
    expect(handlers).toEqual(["tolvek://navigate"]);
  });

  it("the demo harness stands in without events", async () => {
    const bridge = chooseBridge(fakeWindow({ TOLVEK_DEMO: { invoke: (cmd: string, args: unknown) => Promise.resolve([cmd, args]) } }))!;
    expect(await bridge.invoke("machine")).toEqual(["machine", {}]);
    expect(bridge.listen).toBeNull();
  });

  it.each([
    ["nothing", {}],
    ["a bridge object without invoke", { __TOLVEK__: { listen: () => undefined } }],
    ["a demo object without invoke", { TOLVEK_DEMO: {} }],
  ])("no bridge with %s", (_n, props) => {
    expect(chooseBridge(fakeWindow(props))).toBeNull();
  });

  it("a rejection carries the shell's error text", async () => {
    const bridge = chooseBridge(fakeWindow({ __TOLVEK__: { invoke: () => Promise.reject("Command x not allowed by ACL") } }))!;
    await expect(bridge.invoke("x")).rejects.toBe("Command x not allowed by ACL");
  });
});

describe("errorText", () => {
  it.each([
    ["a text", "This machine is not linked yet", "This machine is not linked yet"],
    ["an Error", new Error("boom"), "boom"],
    ["an object with a message", { message: "the node is already running" }, "the node is already running"],
    ["another value", { code: 3 }, '{"code":3}'],
    ["undefined", undefined, "undefined"],
  ])("%s", (_n, err, want) => expect(errorText(err)).toBe(want));
});
