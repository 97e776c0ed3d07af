import type { CreateLinkRequest, Link, Tracking, UpdateLinkRequest } from "../api/types";
import { fromLocalInput, toLocalInput } from "../lib/format";

export type FormMode = "create" | "edit";

export interface LinkFormValues {
  targetURL: string;
  code: string;
  title: string;
  // A local date-time field's value, minute precision.
  expiresAt: string;
  clearExpiry: boolean;
  fallbackURL: string;
  tracking: Tracking;
  ref: string;
  source: string;
}

export interface LinkFormErrors {
  targetURL?: "links.targetInvalid";
  fallbackURL?: "links.targetInvalid";
  code?: "links.customCodeInvalid";
}

export { REF_MAX, SOURCE_MAX } from "../api/types";

const URL_RE = /^https?:\/\/\S+$/i;
const CODE_RE = /^[0-9A-Za-z_-]{1,64}$/;

export function initialValues(link?: Link): LinkFormValues {
  return {
    targetURL: link?.targetURL ?? "",
    code: "",
    title: link?.title ?? "",
    expiresAt: toLocalInput(link?.expiresAt),
    clearExpiry: false,
    fallbackURL: link?.fallbackURL ?? "",
    tracking: link?.tracking ?? "full",
    ref: "",
    source: "",
  };
}

// The client checks; an empty result lets the form submit. The manager checks again.
export function checkLink(v: LinkFormValues, mode: FormMode): LinkFormErrors {
  const e: LinkFormErrors = {};
  if (!URL_RE.test(v.targetURL.trim())) e.targetURL = "links.targetInvalid";
  const fb = v.fallbackURL.trim();
  if (fb !== "" && !URL_RE.test(fb)) e.fallbackURL = "links.targetInvalid";
  if (mode === "create" && v.code !== "" && !CODE_RE.test(v.code)) e.code = "links.customCodeInvalid";
  return e;
}

// The body of a creation.
export function createBody(v: LinkFormValues): CreateLinkRequest {
  const b: CreateLinkRequest = { targetURL: v.targetURL.trim(), tracking: v.tracking };
  if (v.code !== "") b.code = v.code;
  const title = v.title.trim();
  if (title !== "") b.title = title;
  const expiresAt = v.expiresAt !== "" ? fromLocalInput(v.expiresAt) : undefined;
  if (expiresAt) b.expiresAt = expiresAt;
  const fallback = v.fallbackURL.trim();
  if (fallback !== "") b.fallbackURL = fallback;
  const ref = v.ref.trim();
  if (ref !== "") b.ref = ref;
  const source = v.source.trim();
  if (source !== "") b.source = source;
  return b;
}

// The body of an edit of `link`. An emptied title or fallback is sent as an empty text (which
// clears it) only when the link had one. The expiry is sent only when the user changed the
// field: the field holds minutes, so re-sending it would move an expiry that had seconds.
export function updateBody(v: LinkFormValues, link: Link): UpdateLinkRequest {
  const b: UpdateLinkRequest = { targetURL: v.targetURL.trim(), tracking: v.tracking };
  const title = v.title.trim();
  if (title !== "") b.title = title;
  else if (link.title) b.title = "";
  if (v.clearExpiry) {
    b.clearExpiresAt = true;
  } else if (v.expiresAt !== "" && v.expiresAt !== toLocalInput(link.expiresAt)) {
    const expiresAt = fromLocalInput(v.expiresAt);
    if (expiresAt) b.expiresAt = expiresAt;
  }
  const fallback = v.fallbackURL.trim();
  if (fallback !== "") b.fallbackURL = fallback;
  else if (link.fallbackURL) b.fallbackURL = "";
  return b;
}
