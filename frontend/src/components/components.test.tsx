import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useCopied } from "../hooks/useCopied";
import { STATUS_CLEAR_MS, useStatusLine } from "../hooks/useStatusLine";
import { installFakeBridge } from "../test/fakeBridge";
import { FolderPicker } from "./FolderPicker";

afterEach(() => vi.useRealTimers());

function Picker({ initial = "/start", disabled = false }) {
  const [value, setValue] = useState(initial);
  return (
    <FolderPicker value={value} onChange={setValue} placeholder="项目目录" disabled={disabled} />
  );
}

describe("FolderPicker", () => {
  it.each([
    ["a chosen folder replaces the text", () => "/home/ann/project", "/home/ann/project"],
    ["a cancelled dialog changes nothing", () => null, "/start"],
    [
      "a failed dialog changes nothing",
      () => {
        throw new Error("dialog failed");
      },
      "/start",
    ],
  ])("%s", async (_name, reply, expected) => {
    const bridge = installFakeBridge(reply);
    render(<Picker />);
    fireEvent.click(screen.getByRole("button", { name: "浏览" }));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(1));
    await act(async () => {});
    expect((screen.getByPlaceholderText("项目目录") as HTMLInputElement).value).toBe(expected);
    expect(bridge.calls[0]?.payload).toEqual({ options: { directory: true, multiple: false } });
  });

  it("disables both controls and carries the hover text", () => {
    render(<Picker disabled />);
    const button = screen.getByRole("button", { name: "浏览" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("选择目录");
    expect((screen.getByPlaceholderText("项目目录") as HTMLInputElement).disabled).toBe(true);
  });
});

describe("status line and copy feedback", () => {
  it("a timed status line clears 4000 ms after the latest message", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useStatusLine(STATUS_CLEAR_MS));
    act(() => result.current[1]({ ok: true, text: "one" }));
    act(() => vi.advanceTimersByTime(3000));
    act(() => result.current[1]({ ok: false, text: "two" }));
    act(() => vi.advanceTimersByTime(3000));
    expect(result.current[0]).toEqual({ ok: false, text: "two" });
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current[0]).toBeNull();
  });

  it("an untimed status line stays", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useStatusLine());
    act(() => result.current[1]({ ok: true, text: "kept" }));
    act(() => vi.advanceTimersByTime(60_000));
    expect(result.current[0]).toEqual({ ok: true, text: "kept" });
  });

  it("copy marks the button for 2000 ms after writing the clipboard", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { result } = renderHook(() => useCopied<number>());
    await act(() => result.current[1](7, "sk-secret"));
    expect(writeText).toHaveBeenCalledWith("sk-secret");
    expect(result.current[0]).toBe(7);
    act(() => vi.advanceTimersByTime(1999));
    expect(result.current[0]).toBe(7);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current[0]).toBeNull();
  });
});
