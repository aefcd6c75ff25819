// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { Drawer } from "../src/components/Drawer";
import { MenuButton } from "../src/components/MenuButton";
import { Select } from "../src/components/Select";
import { Tabs } from "../src/components/Tabs";
import { ThemePicker } from "../src/components/ThemePicker";

afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute("data-theme");
  window.localStorage.clear();
});

const active = () => document.activeElement as HTMLElement | null;
const key = (el: Element, k: string, extra: Partial<KeyboardEventInit> = {}) => fireEvent.keyDown(el, { key: k, ...extra });

describe("Drawer", () => {
  function Host() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button id="opener" onClick={() => setOpen(true)}>
          open
        </button>
        {open && (
          <Drawer id="d" title="Detail" onClose={() => setOpen(false)}>
            <a href="#x" id="inner-link">
              link
            </a>
            <input id="inner-input" />
            <button id="last">last</button>
          </Drawer>
        )}
      </>
    );
  }

  it("takes focus, wraps Tab both ways, closes on Escape and gives focus back", () => {
    render(<Host />);
    const opener = document.getElementById("opener")!;
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-labelledby")).toBe("d-title");
    const close = screen.getByRole("button", { name: "Close details" });
    expect(close.textContent).toBe("Close");
    expect(active()).toBe(close);
    // Shift+Tab on the first wraps to the last.
    key(close, "Tab", { shiftKey: true });
    expect(active()?.id).toBe("last");
    // Tab on the last wraps to the first.
    key(active()!, "Tab");
    expect(active()).toBe(close);
    // Tab in the middle is left to the browser.
    document.getElementById("inner-link")!.focus();
    expect(key(active()!, "Tab")).toBe(true);
    key(active()!, "Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active()).toBe(opener);
  });

  it("does nothing on a click of the scrim", () => {
    render(<Host />);
    fireEvent.click(document.getElementById("opener")!);
    fireEvent.click(document.querySelector(".scrim")!);
    expect(screen.queryByRole("dialog")).not.toBeNull();
  });
});

describe("MenuButton", () => {
  it("renders nothing without items", () => {
    const { container } = render(<MenuButton id="m" label="More actions" items={[]} />);
    expect(container.innerHTML).toBe("");
  });

  function setup() {
    const ran: string[] = [];
    const items = ["a", "b", "c"].map((id) => ({ id, label: id.toUpperCase(), danger: id === "c", action: () => ran.push(id) }));
    render(
      <>
        <MenuButton id="m" label="More actions" items={items} />
        <button id="outside">outside</button>
      </>,
    );
    const button = screen.getByRole("button", { name: "More actions" });
    return { ran, button };
  }

  it("opens with Down, moves with wrap-around, Home and End, and closes with Escape back on the button", () => {
    const { button } = setup();
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(button.getAttribute("title")).toBe("More actions");
    button.focus();
    key(button, "ArrowDown");
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(active()?.id).toBe("a");
    key(active()!, "ArrowUp");
    expect(active()?.id).toBe("c");
    key(active()!, "ArrowDown");
    expect(active()?.id).toBe("a");
    key(active()!, "End");
    expect(active()?.id).toBe("c");
    key(active()!, "Home");
    expect(active()?.id).toBe("a");
    expect(document.getElementById("c")!.className).toBe("danger");
    key(active()!, "Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(active()).toBe(button);
  });

  it("runs a chosen item after closing and focusing the button; Tab closes without moving focus back", () => {
    const { ran, button } = setup();
    fireEvent.click(button);
    fireEvent.click(document.getElementById("b")!);
    expect(ran).toEqual(["b"]);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(active()).toBe(button);
    fireEvent.click(button);
    const first = document.getElementById("a")!;
    expect(active()).toBe(first);
    key(first, "Tab");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(ran).toEqual(["b"]);
  });

  it("closes on a mouse press outside, and a second click toggles it shut", () => {
    const { button } = setup();
    fireEvent.click(button);
    fireEvent.mouseDown(document.getElementById("outside")!);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(button);
    fireEvent.click(button);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("Tabs", () => {
  function Host({ start = "a" }: { start?: string }) {
    const [value, setValue] = useState(start);
    return (
      <Tabs
        label="Settings"
        idPrefix="s"
        value={value}
        onChange={setValue}
        tabs={[
          { id: "a", label: "A" },
          { id: "b", label: "B", disabled: true },
          { id: "c", label: "C" },
          { id: "d", label: "D" },
        ]}
      />
    );
  }
  const selected = () => screen.getAllByRole("tab").filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.id);

  it.each([
    ["ArrowRight skips the disabled tab", "a", "ArrowRight", "s-tab-c"],
    ["ArrowLeft wraps to the last", "a", "ArrowLeft", "s-tab-d"],
    ["ArrowRight wraps to the first", "d", "ArrowRight", "s-tab-a"],
    ["Home", "d", "Home", "s-tab-a"],
    ["End", "a", "End", "s-tab-d"],
  ])("%s", (_n, start, k, want) => {
    render(<Host start={start} />);
    const tab = document.getElementById(`s-tab-${start}`)!;
    tab.focus();
    key(tab, k);
    expect(selected()).toEqual([want]);
    expect(active()?.id).toBe(want);
  });

  it("keeps only the selected tab in the tab order and ties tabs to panels", () => {
    render(<Host />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.tabIndex)).toEqual([0, -1, -1, -1]);
    expect(tabs[2]!.getAttribute("aria-controls")).toBe("s-panel-c");
    expect(tabs[1]!.className).toContain("unavailable");
    fireEvent.click(tabs[1]!);
    expect(selected()).toEqual(["s-tab-a"]);
  });
});

describe("ThemePicker", () => {
  it.each([
    [null, "system"],
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["sepia", "system"],
  ])("stored %s shows %s", (stored, want) => {
    if (stored !== null) window.localStorage.setItem("tolvek-theme", stored);
    render(<ThemePicker />);
    expect(screen.getByRole("radio", { checked: true }).id).toBe(`theme-${want}`);
  });

  it("moves, chooses and applies with the arrow keys; system removes the key and the attribute", () => {
    render(<ThemePicker />);
    const system = document.getElementById("theme-system")!;
    system.focus();
    act(() => void key(system, "ArrowDown"));
    expect(active()?.id).toBe("theme-light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(window.localStorage.getItem("tolvek-theme")).toBe("light");
    act(() => void key(active()!, "End"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    act(() => void key(active()!, "ArrowRight"));
    expect(active()?.id).toBe("theme-system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(window.localStorage.getItem("tolvek-theme")).toBeNull();
  });

  it("still applies a choice when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("blocked");
    });
    render(<ThemePicker />);
    fireEvent.click(document.getElementById("theme-dark")!);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    spy.mockRestore();
  });
});

describe("Select", () => {
  const OPTIONS = [
    { value: "none", label: "No cap" },
    { value: "preset", label: "50 Mbps" },
    { value: "custom", label: "Custom" },
  ];
  function Host({ onPick }: { onPick: (value: string) => void }) {
    const [value, setValue] = useState("none");
    return (
      <>
        <Select
          id="s"
          label="Download cap"
          value={value}
          options={OPTIONS}
          onChange={(next) => {
            onPick(next);
            setValue(next);
          }}
        />
      </>
    );
  }
  const button = () => document.getElementById("s") as HTMLButtonElement;
  const list = () => document.getElementById("s-list");
  const activeOption = () => button().getAttribute("aria-activedescendant");

  it("opens at the choice, moves, takes with Enter, closes with Escape unchanged, and keeps the focus on the button", () => {
    const onPick = vi.fn();
    render(<Host onPick={onPick} />);
    expect(screen.getByRole("combobox", { name: "Download cap" })).toBe(button());
    button().focus();
    key(button(), "ArrowDown");
    expect(list()).not.toBeNull();
    expect(button().getAttribute("aria-expanded")).toBe("true");
    expect(activeOption()).toBe("s-option-0");
    key(button(), "ArrowDown");
    key(button(), "ArrowDown");
    key(button(), "ArrowDown");
    expect(activeOption()).toBe("s-option-2");
    key(button(), "Home");
    expect(activeOption()).toBe("s-option-0");
    key(button(), "End");
    key(button(), "ArrowUp");
    key(button(), "Enter");
    expect(onPick).toHaveBeenCalledWith("preset");
    expect(list()).toBeNull();
    expect(button().value).toBe("preset");
    expect(button().textContent).toBe("50 Mbps");
    key(button(), " ");
    key(button(), "ArrowDown");
    key(button(), "Escape");
    expect(list()).toBeNull();
    expect(onPick).toHaveBeenCalledTimes(1);
    expect(active()).toBe(button());
  });

  it("a letter picks the next option starting with it; a click on an option takes it; a click outside closes", () => {
    const onPick = vi.fn();
    render(<Host onPick={onPick} />);
    key(button(), "c");
    expect(button().value).toBe("custom");
    key(button(), "n");
    expect(button().value).toBe("none");
    fireEvent.click(button());
    fireEvent.click(document.querySelector('#s-list [data-value="preset"]')!);
    expect(button().value).toBe("preset");
    fireEvent.click(button());
    fireEvent.mouseDown(document.body);
    expect(list()).toBeNull();
    expect(onPick.mock.calls.map((c) => c[0])).toEqual(["custom", "none", "preset"]);
  });

  it("its label focuses it without opening the list", () => {
    render(<Host onPick={() => undefined} />);
    fireEvent.click(screen.getByText("Download cap"));
    expect(list()).toBeNull();
  });
});
