import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StudioApp } from "../src/StudioApp";
import { DISCARD_UNSEALED } from "../src/state";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const unsealedMark = () => document.documentElement.getAttribute("data-unsealed-edits");
const leaveAsks = () => {
  const event = new Event("beforeunload", { cancelable: true });
  window.dispatchEvent(event);
  return event.defaultPrevented;
};

function typeName(value: string) {
  fireEvent.click(button(/^Map a new soul/));
  fireEvent.change(screen.getByLabelText("Name"), { target: { value } });
}

describe("typed work is not lost without asking", () => {
  it("marks unsealed edits for the window and asks before leaving, only while they exist", () => {
    render(<StudioApp />);
    expect(unsealedMark()).toBeNull();
    expect(leaveAsks()).toBe(false);
    // The sample is not typed work.
    fireEvent.click(button("Walk through with sample draft"));
    expect(unsealedMark()).toBeNull();
    expect(leaveAsks()).toBe(false);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Nova" } });
    expect(unsealedMark()).toBe("true");
    expect(leaveAsks()).toBe(true);
  });

  it("a new draft over unsealed edits asks; Cancel keeps them, Discard starts afresh", () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    render(<StudioApp />);
    typeName("Nova");
    fireEvent.click(button("Back"));
    for (const label of [/^Map a new soul/, "Walk through with sample draft"]) {
      fireEvent.click(button(label));
      expect(screen.getByRole("heading", { name: "Map who you are. Keep it on your device." })).toBeTruthy();
    }
    expect(confirm.mock.calls).toEqual([[DISCARD_UNSEALED], [DISCARD_UNSEALED]]);
    expect(unsealedMark()).toBe("true");
    confirm.mockReturnValue(true);
    fireEvent.click(button(/^Map a new soul/));
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("");
    expect(unsealedMark()).toBeNull();
  });

  it("starting over asks nothing when nothing is lost", () => {
    const confirm = vi.spyOn(window, "confirm");
    render(<StudioApp />);
    fireEvent.click(button(/^Map a new soul/));
    fireEvent.click(button("Back"));
    fireEvent.click(button("Walk through with sample draft"));
    expect(confirm).not.toHaveBeenCalled();
  });
});
