import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Menu } from "./Menu";

afterEach(cleanup);

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button title="More" onClick={() => setOpen(true)}>…</button>
      {open && <Menu x={0} y={0} label="Actions" onClose={() => setOpen(false)} entries={[{ label: "New note", run: () => {} }]} />}
    </>
  );
}

describe("a menu", () => {
  it("rests the tooltip of what opened it while it is open, and gives it back", () => {
    render(<Opener />);
    const button = screen.getByRole("button", { name: "…" });
    button.focus();
    fireEvent.click(button);
    expect(screen.getByRole("menu", { name: "Actions" })).toBeTruthy();
    expect(button.getAttribute("title")).toBeNull();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(button.getAttribute("title")).toBe("More");
  });
});
