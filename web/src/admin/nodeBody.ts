import type { RegisterNodeRequest, UpdateNodeRequest } from "../api/types";

export interface NodeFormValues {
  name: string;
  dsn: string;
  certCN: string;
  enabled: boolean;
}

const NAME_RE = /^[a-z0-9][a-z0-9.-]{0,62}$/;

export const validNodeName = (name: string) => NAME_RE.test(name);

// A new node's body; the certificate CN is left out when empty.
export function registerBody(v: NodeFormValues): RegisterNodeRequest {
  const b: RegisterNodeRequest = { name: v.name, dsn: v.dsn.trim(), enabled: v.enabled };
  const cn = v.certCN.trim();
  if (cn !== "") b.certCN = cn;
  return b;
}

// An edit's body: a blank DSN keeps the stored one; the CN is always sent (empty clears it).
export function editBody(v: NodeFormValues): UpdateNodeRequest {
  const b: UpdateNodeRequest = { certCN: v.certCN.trim(), enabled: v.enabled };
  const dsn = v.dsn.trim();
  if (dsn !== "") b.dsn = dsn;
  return b;
}

// A health text for the table: at most 60 characters, then "…".
export function shortHealth(text: string): string {
  return text.length > 60 ? text.slice(0, 60) + "…" : text;
}
