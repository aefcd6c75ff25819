import type { Invoke } from "../bridge";
import type { Roles } from "../types";

export function LinkForm(_props: { invoke: Invoke | null; onLinked: () => void; roles?: Roles; embedded?: boolean }) {
  return <main id="view-link" />;
}
