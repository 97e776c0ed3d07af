import type { ReactNode } from "react";

// An alert box; nothing when there is no message.
export function ErrorBanner({ message }: { message?: ReactNode }) {
  if (!message) return null;
  return (
    <div role="alert" className="rounded-md border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-800">
      {message}
    </div>
  );
}
