import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ErrorBanner, ScrollBox, Spinner } from "../components";
import { errorText } from "../lib/errors";

// A column head: its text, and classes for it (to hide a column on a phone, say).
export type Head = string | { label: string; className?: string };

// The body of a read list: a spinner while loading, the error, the empty note, or a table
// with the given column heads and rows.
export function ListBody<T>({
  read,
  empty,
  heads,
  row,
}: {
  read: { isPending: boolean; isError: boolean; error: unknown; data?: T[] };
  empty: string;
  heads: Head[];
  row: (item: T) => ReactNode;
}) {
  const { t } = useTranslation();
  if (read.isPending) return <Spinner />;
  if (read.isError) return <ErrorBanner message={errorText(t, read.error)} />;
  const items = read.data ?? [];
  if (items.length === 0) return <p className="text-sm text-slate-600">{empty}</p>;
  return (
    <ScrollBox>
      <table className="w-full text-sm">
        <thead className="border-b border-slate-200 bg-slate-50 text-left text-slate-600">
          <tr>
            {heads.map((h) => {
              const { label, className = "" } = typeof h === "string" ? { label: h } : h;
              return (
                <th key={label} className={`px-3 py-2 ${className}`}>
                  {label}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>{items.map(row)}</tbody>
      </table>
    </ScrollBox>
  );
}
