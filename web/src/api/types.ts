// The REST records that the console reads and sends. Times are RFC 3339 texts. The
// interfaces below follow the bodies' tables in internal/manager/api/rest/records.cc, key for
// key: rest_types_test fails when they differ (it prints what this file must hold). The link
// bodies (Link, CreateLinkRequest, UpdateLinkRequest, Tracking and the limits) are written
// from store/schema/columns.txt into ./link.gen.ts by `npm run gen`, which build, typecheck,
// lint and test run first.

import type { CreateLinkRequest, Link } from "./link.gen";

export * from "./link.gen";

export type Scope = "links:read" | "links:write" | "tokens:admin" | "nodes:admin";

export interface MeResponse {
  kind: "token" | "session";
  username: string;
  name?: string;
  email?: string;
  admin: boolean;
  scopes: string[];
  authMode: string;
}

export interface ListLinksResponse {
  links: Link[];
  total: number;
  limit: number;
  offset: number;
}

export interface BulkRequest {
  create?: CreateLinkRequest[];
  expire?: string[];
  delete?: string[];
}

export interface BulkItemResult {
  code?: string;
  targetURL?: string;
  ok: boolean;
  error?: string;
  errorCode?: string;
}

export interface BulkResponse {
  created: BulkItemResult[];
  expired: BulkItemResult[];
  deleted: BulkItemResult[];
  ok: number;
  failed: number;
}

export interface DayCount {
  day: string;
  count: number;
}

export interface KeyCount {
  key: string;
  count: number;
}

export interface LinkStatsResponse {
  code: string;
  clicks: number;
  days: number;
  byDay: DayCount[];
  byCountry: KeyCount[];
  byReferrer: KeyCount[];
  updatedAt?: string;
}

export interface StatsResponse {
  links: number;
  clicks: number;
  days: number;
  byDay: DayCount[];
  topLinks: KeyCount[];
}

export interface Token {
  id: number;
  name: string;
  scopes: string[];
  lastUsed?: string;
  revokedAt?: string;
  createTime: string;
  // Only in the answer to a creation, once.
  token?: string;
}

export interface ListTokensResponse {
  tokens: Token[];
}

export interface RegisterNodeRequest {
  name: string;
  dsn: string;
  certCN?: string;
  enabled?: boolean;
}

export interface UpdateNodeRequest {
  dsn?: string;
  certCN?: string;
  enabled?: boolean;
}

export interface Node {
  name: string;
  certCN?: string;
  enabled: boolean;
  lastSeen?: string;
  health?: string;
  createTime: string;
  updateTime: string;
}

export interface ListNodesResponse {
  nodes: Node[];
}

export interface SyncResponse {
  reconciled: boolean;
  pulledNodes: number;
  pullFailed: number;
  pulledRows: number;
}

export interface LoginRequest {
  username: string;
  password: string;
}

export interface CreateTokenRequest {
  name: string;
  scopes: string[];
}
