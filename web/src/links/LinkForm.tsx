import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { ApiError } from "../api/client";
import type { CreateLinkRequest, Link, Tracking, UpdateLinkRequest } from "../api/types";
import { Button, ErrorBanner, Input, SelectField } from "../components";
import { errorText } from "../lib/errors";
import { textFields, type Place } from "./fields";
import {
  checkLink,
  createBody,
  initialValues,
  updateBody,
  type FormMode,
  type LinkFormErrors,
  type LinkFormValues,
} from "./linkBody";

type Props =
  | { mode: "create"; link?: undefined; busy: boolean; onSubmit: (b: CreateLinkRequest) => Promise<unknown> }
  | { mode: "edit"; link: Link; busy: boolean; onSubmit: (b: UpdateLinkRequest) => Promise<unknown> };

// A link's fields with their client checks; creation and edit differ in the fields shown and
// in the body built (see linkBody.ts). The plain texts are those of fields.ts.
export function LinkForm(props: Props) {
  const { t } = useTranslation();
  const mode: FormMode = props.mode;
  const [v, setV] = useState<LinkFormValues>(() => initialValues(props.link));
  const [errors, setErrors] = useState<LinkFormErrors>({});
  const [banner, setBanner] = useState("");
  const targetRef = useRef<HTMLInputElement>(null);
  // A new link starts at its target; an edit form is a section of a page that starts at its
  // own heading.
  useEffect(() => {
    if (mode === "create") targetRef.current?.focus();
  }, [mode]);

  const set = <K extends keyof LinkFormValues>(k: K, value: LinkFormValues[K]) =>
    setV((old) => ({ ...old, [k]: value }));

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBanner("");
    const errs = checkLink(v, mode);
    setErrors(errs);
    if (Object.keys(errs).length > 0) return;
    try {
      if (props.mode === "create") await props.onSubmit(createBody(v));
      else await props.onSubmit(updateBody(v, props.link));
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) setBanner(t("links.codeTaken"));
      else setBanner(errorText(t, err));
    }
  }

  const texts = (place: Place) =>
    textFields(place, mode === "edit").map((f) => (
      <Input
        key={f.key}
        label={t(f.label)}
        help={f.help && t(f.help)}
        maxLength={f.max}
        value={v[f.key]}
        onChange={(e) => set(f.key, e.target.value)}
      />
    ));
  const advanced = texts("advanced");

  const tracking: { value: Tracking; label: string }[] = [
    { value: "none", label: t("links.trackingNone") },
    { value: "counter", label: t("links.trackingCounter") },
    { value: "full", label: t("links.trackingFull") },
  ];

  return (
    <form noValidate onSubmit={submit} className="flex max-w-2xl flex-col gap-4">
      <Input
        ref={targetRef}
        label={t("links.targetUrl")}
        help={t("links.targetHelp")}
        error={errors.targetURL && t(errors.targetURL)}
        value={v.targetURL}
        onChange={(e) => set("targetURL", e.target.value)}
      />
      {mode === "create" && (
        <Input
          label={t("links.customCode")}
          help={t("links.customCodeHelp")}
          error={errors.code && t(errors.code)}
          value={v.code}
          onChange={(e) => set("code", e.target.value.trim())}
        />
      )}
      {texts("main")}
      <Input
        label={t("links.expiresAt")}
        type="datetime-local"
        value={v.expiresAt}
        disabled={v.clearExpiry}
        onChange={(e) => set("expiresAt", e.target.value)}
      />
      {mode === "edit" && props.link?.expiresAt && (
        <label className="flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            checked={v.clearExpiry}
            onChange={(e) => set("clearExpiry", e.target.checked)}
          />
          {t("links.clearExpiry")}
        </label>
      )}
      <Input
        label={t("links.fallbackUrl")}
        help={t("links.fallbackHelp")}
        error={errors.fallbackURL && t(errors.fallbackURL)}
        value={v.fallbackURL}
        onChange={(e) => set("fallbackURL", e.target.value)}
      />
      <SelectField
        label={t("links.tracking")}
        options={tracking}
        value={v.tracking}
        onChange={(e) => set("tracking", e.target.value as Tracking)}
      />
      {advanced.length > 0 && (
        <details className="rounded-md border border-slate-200 p-3">
          <summary className="cursor-pointer text-sm font-medium">{t("links.advanced")}</summary>
          <div className="mt-3 flex flex-col gap-4">{advanced}</div>
        </details>
      )}
      <ErrorBanner message={banner} />
      <div>
        <Button type="submit" variant="primary" disabled={props.busy}>
          {mode === "create" ? t("common.create") : t("common.save")}
        </Button>
      </div>
    </form>
  );
}
