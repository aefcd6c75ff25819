import type { Invoke } from "../bridge";

export function SetupWizard(_props: { invoke: Invoke; onDone: () => void }) {
  return <main id="setup" />;
}
