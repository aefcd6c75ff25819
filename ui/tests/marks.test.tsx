// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { keepMarks } from "../src/components/marks";
import { code_digits } from "../src/root/LinkForm";

afterEach(cleanup);

describe("keepMarks", () => {
  it.each([
    ["Verified ✓", ["Verified ✓"]],
    ["T-ECHO@1 · 0 ms · 02:54:02", ["T-ECHO@1 ·", "ms ·"]],
    ["Required · both roles", ["Required ·"]],
    ["Tolvek App › Fleet Desk › Add node", ["App ›", "Desk ›"]],
    ["no marks here", []],
    ["· a leading dot has no word before it", []],
  ])("%s: the text is unchanged, each mark joined to the word before it", (text, joined) => {
    const { container } = render(<p>{keepMarks(text)}</p>);
    expect(container.textContent).toBe(text);
    expect(Array.from(container.querySelectorAll(".keep-whole"), (el) => el.textContent)).toEqual(joined);
  });

  it("with paths, a long path or name may break after its slashes, colons and underscores", () => {
    const text = "Run with -v /etc/machine-id:/etc/machine-id:ro or TOLVEK_ENROLL_TOKEN · then retry";
    const { container } = render(<p>{keepMarks(text, { paths: true })}</p>);
    expect(container.textContent).toBe(text);
    expect(container.querySelectorAll("wbr")).toHaveLength(6);
    expect(container.querySelector(".keep-whole")?.textContent).toBe("TOLVEK_ENROLL_TOKEN ·");
  });
});

describe("code_digits", () => {
  it.each([
    ["123456", "123456"],
    ["123 456", "123456"],
    ["123-456", "123456"],
    ["12ab", "12"],
    ["1234567", "123456"],
    [" ", ""],
    ["١٢٣", ""],
  ])("%j keeps %j", (typed, kept) => {
    expect(code_digits(typed)).toBe(kept);
  });
});
