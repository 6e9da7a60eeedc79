import { useCallback, useEffect, useRef, type RefObject } from "react";
import { resizeTerminal } from "../../lib/host";
import { FIT_DELAY_MS, type TerminalWidget } from "./useTerminalWidget";

const ignore = () => {};

/**
 * Fit-and-report: the active pane's widget is fitted to its container and the host terminal
 * gets the resulting columns and rows, 50 ms after the pane becomes active and after each
 * burst of size changes of the container (the window was resized, the page's layout moved).
 */
export function useTerminalFit(
  containerRef: RefObject<HTMLDivElement | null>,
  { termRef, fitRef }: TerminalWidget,
  terminalId: number | null,
  isActive: boolean,
) {
  const activeRef = useRef(isActive);
  useEffect(() => {
    activeRef.current = isActive;
  });

  const fitAndReport = useCallback(() => {
    const term = termRef.current;
    const fit = fitRef.current;
    if (!activeRef.current || !term || !fit || terminalId === null) return;
    try {
      fit.fit();
    } catch {
      // A container without a size cannot be fitted.
    }
    resizeTerminal(terminalId, term.cols, term.rows).catch(ignore);
  }, [termRef, fitRef, terminalId]);

  useEffect(() => {
    const container = containerRef.current;
    if (terminalId === null || !container || typeof ResizeObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const observer = new ResizeObserver(() => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fitAndReport();
      }, FIT_DELAY_MS);
    });
    observer.observe(container);
    return () => {
      if (timer) clearTimeout(timer);
      observer.disconnect();
    };
  }, [containerRef, terminalId, fitAndReport]);

  useEffect(() => {
    if (!isActive) return;
    const timer = setTimeout(fitAndReport, FIT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isActive, fitAndReport]);
}
