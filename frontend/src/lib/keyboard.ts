/**
 * Where a key moves the focus among `count` entries of a tab strip (horizontal) or a menu
 * (vertical) from entry `index`: the arrows step and wrap around, Home and End go to the ends.
 * Null for any other key.
 */
export function movedIndex(
  key: string,
  index: number,
  count: number,
  orientation: "horizontal" | "vertical",
): number | null {
  if (count === 0) return null;
  const [back, forward] =
    orientation === "horizontal" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  switch (key) {
    case forward:
      return (index + 1) % count;
    case back:
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
