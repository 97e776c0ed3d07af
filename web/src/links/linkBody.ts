import type { CreateLinkRequest, Link, Tracking, UpdateLinkRequest } from "../api/types";
import { fromLocalInput, toLocalInput } from "../lib/format";
import { editKey, TEXT_FIELDS, textFields, type Place, type Texts } from "./fields";

export type FormMode = "create" | "edit";

// The texts of fields.ts, each by its key, beside the fields with rules of their own.
export interface LinkFormValues extends Texts {
  targetURL: string;
  code: string;
  // A local date-time field's value, minute precision.
  expiresAt: string;
  clearExpiry: boolean;
  fallbackURL: string;
  tracking: Tracking;
}

export interface LinkFormErrors {
  targetURL?: "links.targetInvalid";
  fallbackURL?: "links.targetInvalid";
  code?: "links.customCodeInvalid";
}

export { REF_MAX, SOURCE_MAX } from "../api/types";

const URL_RE = /^https?:\/\/\S+$/i;
const CODE_RE = /^[0-9A-Za-z_-]{1,64}$/;

// An edit form starts from the link's texts that it can change; the others start empty.
export function initialValues(link?: Link): LinkFormValues {
  const texts = Object.fromEntries(TEXT_FIELDS.map((f) => [f.key, (f.edit && link?.[f.key]) || ""])) as Texts;
  return {
    ...texts,
    targetURL: link?.targetURL ?? "",
    code: "",
    expiresAt: toLocalInput(link?.expiresAt),
    clearExpiry: false,
    fallbackURL: link?.fallbackURL ?? "",
    tracking: link?.tracking ?? "full",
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

// A text of a creation: trimmed, and left out when that leaves it empty.
function created(value: string): string | undefined {
  const text = value.trim();
  return text !== "" ? text : undefined;
}

// A text of an edit: trimmed; an emptied text is sent as an empty text (which clears it) only
// when the link had one.
function edited(value: string, had: string | undefined): string | undefined {
  const text = value.trim();
  return text !== "" || had ? text : undefined;
}

function createTexts(b: CreateLinkRequest, v: LinkFormValues, place: Place) {
  for (const f of textFields(place, false)) {
    const text = created(v[f.key]);
    if (text !== undefined) b[f.key] = text;
  }
}

function editTexts(b: UpdateLinkRequest, v: LinkFormValues, link: Link, place: Place) {
  for (const f of textFields(place, true)) {
    const key = editKey(f);
    const text = edited(v[key], link[key]);
    if (text !== undefined) b[key] = text;
  }
}

// The body of a creation.
export function createBody(v: LinkFormValues): CreateLinkRequest {
  const b: CreateLinkRequest = { targetURL: v.targetURL.trim(), tracking: v.tracking };
  if (v.code !== "") b.code = v.code;
  createTexts(b, v, "main");
  const expiresAt = v.expiresAt !== "" ? fromLocalInput(v.expiresAt) : undefined;
  if (expiresAt) b.expiresAt = expiresAt;
  const fallback = created(v.fallbackURL);
  if (fallback !== undefined) b.fallbackURL = fallback;
  createTexts(b, v, "advanced");
  return b;
}

// The body of an edit of `link`: the texts and the fallback as edited() says. The expiry is
// sent only when the user changed the field: the field holds minutes, so re-sending it would
// move an expiry that had seconds.
export function updateBody(v: LinkFormValues, link: Link): UpdateLinkRequest {
  const b: UpdateLinkRequest = { targetURL: v.targetURL.trim(), tracking: v.tracking };
  editTexts(b, v, link, "main");
  if (v.clearExpiry) {
    b.clearExpiresAt = true;
  } else if (v.expiresAt !== "" && v.expiresAt !== toLocalInput(link.expiresAt)) {
    const expiresAt = fromLocalInput(v.expiresAt);
    if (expiresAt) b.expiresAt = expiresAt;
  }
  const fallback = edited(v.fallbackURL, link.fallbackURL);
  if (fallback !== undefined) b.fallbackURL = fallback;
  editTexts(b, v, link, "advanced");
  return b;
}
