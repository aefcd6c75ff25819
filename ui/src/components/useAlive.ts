import { useEffect, useRef } from "react";

/** Whether the component is still mounted: replies that come later set nothing once it is gone. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
