import { render } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { AppRoutes } from "../AppRoutes";
import { useStartupEffects } from "../AppRoot";

function Root() {
  useStartupEffects();
  return <AppRoutes />;
}

/** Renders the whole route table at `path` inside a memory router. */
export function renderApp(path: string, { startup = false } = {}) {
  const router = createMemoryRouter([{ path: "*", element: startup ? <Root /> : <AppRoutes /> }], {
    initialEntries: [path],
  });
  const view = render(<RouterProvider router={router} />);
  return { router, ...view };
}
