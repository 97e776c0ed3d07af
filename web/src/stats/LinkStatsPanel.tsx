import type { Tracking } from "../api/types";

// The statistics of one link on its detail page; loaded on first use, with the map.
export default function LinkStatsPanel({ code, tracking }: { code: string; tracking: Tracking }) {
  return <div data-code={code} data-tracking={tracking} />;
}
