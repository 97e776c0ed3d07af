import { REF_MAX, SOURCE_MAX, type CreateLinkRequest, type Link, type UpdateLinkRequest } from "../api/types";
import type { TextTable } from "../i18n/en";

// The optional texts of a link that the console handles alike: a trimmed text field of the
// form, a member of the bodies it sends, and a line of the link's page. Their form values,
// bodies and page (linkBody.ts, LinkForm.tsx, LinkHead.tsx) follow this table; the fields
// with rules of their own (target, code, expiry, fallback, tracking) keep their own code.

// The members of T whose value is a plain text.
type TextMembers<T> = {
  [K in keyof T]-?: [NonNullable<T[K]>] extends [string]
    ? string extends NonNullable<T[K]>
      ? K
      : never
    : never;
}[keyof T];
// A text that a creation sends and a link carries; an editable one is in an edit's body too.
type CreateText = TextMembers<CreateLinkRequest> & TextMembers<Link>;
type EditText = CreateText & TextMembers<UpdateLinkRequest>;

export type LinkTextKey = `links.${keyof TextTable["links"]}`;

export interface TextField<K extends CreateText = CreateText> {
  key: K;
  label: LinkTextKey;
  help?: LinkTextKey;
  // The most characters the field takes.
  max?: number;
  // In the form's main fields (after the code) or in its advanced ones (after the fallback);
  // a body holds its texts in the same order.
  place: "main" | "advanced";
  // On the link's page: a line of its own under the heading, a labelled part of the line of
  // who made it when, or a tag that names it in its tooltip.
  show: "line" | "meta" | "tag";
  // Whether the edit form shows it and an edit sends it: an emptied text then clears the
  // stored one. Only a member of an edit's body can be edited.
  edit: K extends EditText ? boolean : false;
}

const field = <K extends CreateText>(f: TextField<K>) => f;

export const TEXT_FIELDS = [
  field({ key: "title", label: "links.titleField", place: "main", show: "line", edit: true }),
  field({
    key: "ref",
    label: "links.ref",
    help: "links.refHelp",
    max: REF_MAX,
    place: "advanced",
    show: "tag",
    edit: false,
  }),
  field({
    key: "source",
    label: "links.source",
    help: "links.sourceHelp",
    max: SOURCE_MAX,
    place: "advanced",
    show: "meta",
    edit: false,
  }),
] as const;

export type TextKey = (typeof TEXT_FIELDS)[number]["key"];
export type Texts = Record<TextKey, string>;
export type Place = TextField["place"];

export const textFields = (place: Place, editing: boolean) =>
  TEXT_FIELDS.filter((f) => f.place === place && (!editing || f.edit));

// An edit's body may only hold a text that the table marks editable, which only the members
// of UpdateLinkRequest can be.
export const editKey = (f: (typeof TEXT_FIELDS)[number]) => f.key as TextKey & EditText;
