// The REST records that the console reads and sends. Times are RFC 3339 texts. The
// interfaces and the limits below follow the bodies' tables in
// internal/manager/api/rest/records.cc, key for key: rest_types_test fails when they differ
// (it prints what this file must hold).

export type Scope = "links:read" | "links:write" | "tokens:admin" | "nodes:admin";
export type Tracking = "none" | "counter" | "full";

export interface MeResponse {
  kind: "token" | "session";
  username: string;
  name?: string;
  email?: string;
  admin: boolean;
  scopes: string[];
  authMode: string;
}

export interface Link {
  code: string;
  shortURL: string;
  targetURL: string;
  title?: string;
  expiresAt?: string;
  expired: boolean;
  fallbackURL?: string;
  tracking: Tracking;
  domain: string;
  createdBy?: string;
  ref?: string;
  source?: string;
  createTime: string;
  updateTime: string;
}

export interface ListLinksResponse {
  links: Link[];
  total: number;
  limit: number;
  offset: number;
}

export interface CreateLinkRequest {
  targetURL?: string;
  code?: string;
  title?: string;
  fallbackURL?: string;
  tracking?: Tracking;
  domain?: string;
  source?: string;
  expiresAt?: string;
  ref?: string;
}

export interface UpdateLinkRequest {
  targetURL?: string;
  title?: string;
  expiresAt?: string;
  clearExpiresAt?: boolean;
  fallbackURL?: string;
  tracking?: Tracking;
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

export const SOURCE_MAX = 64;
export const REF_MAX = 200;
