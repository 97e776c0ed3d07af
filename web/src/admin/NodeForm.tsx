import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import type { Node, RegisterNodeRequest, UpdateNodeRequest } from "../api/types";
import { Button, ErrorBanner, Input } from "../components";
import { errorText } from "../lib/errors";
import { editBody, registerBody, validNodeName, type NodeFormValues } from "./nodeBody";

type Props = { busy: boolean; onCancel: () => void } & (
  | { mode: "create"; node?: undefined; onSubmit: (b: RegisterNodeRequest) => Promise<unknown> }
  | { mode: "edit"; node: Node; onSubmit: (b: UpdateNodeRequest) => Promise<unknown> }
);

// A node's fields. The stored connection string is never shown: the manager never returns it.
export function NodeForm(props: Props) {
  const { t } = useTranslation();
  const creating = props.mode === "create";
  const [v, setV] = useState<NodeFormValues>(() => ({
    name: "",
    dsn: "",
    certCN: props.node?.certCN ?? "",
    enabled: props.node?.enabled ?? true,
  }));
  const [nameError, setNameError] = useState("");
  const [banner, setBanner] = useState("");
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const set = <K extends keyof NodeFormValues>(k: K, value: NodeFormValues[K]) =>
    setV((o) => ({ ...o, [k]: value }));

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBanner("");
    setNameError("");
    if (creating && !validNodeName(v.name)) {
      setNameError(t("nodes.nameHelp"));
      return;
    }
    try {
      if (props.mode === "create") await props.onSubmit(registerBody(v));
      else await props.onSubmit(editBody(v));
    } catch (err) {
      setBanner(errorText(t, err));
    }
  }

  const blocked = props.busy || (creating && (v.name === "" || v.dsn.trim() === ""));
  return (
    <form noValidate onSubmit={submit} className="flex flex-col gap-4">
      {creating && (
        <Input
          ref={first}
          label={t("nodes.name")}
          help={t("nodes.nameHelp")}
          error={nameError}
          required
          value={v.name}
          onChange={(e) => set("name", e.target.value.trim())}
        />
      )}
      <Input
        ref={creating ? undefined : first}
        label={t("nodes.dsn")}
        help={creating ? t("nodes.dsnHelp") : t("nodes.dsnKeep")}
        type="password"
        autoComplete="off"
        required={creating}
        value={v.dsn}
        onChange={(e) => set("dsn", e.target.value)}
      />
      <Input label={t("nodes.certCn")} value={v.certCN} onChange={(e) => set("certCN", e.target.value)} />
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={v.enabled} onChange={(e) => set("enabled", e.target.checked)} />
        {t("nodes.enabled")}
      </label>
      <ErrorBanner message={banner} />
      <div className="flex justify-end gap-2">
        <Button onClick={props.onCancel} disabled={props.busy}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" variant="primary" disabled={blocked}>
          {creating ? t("nodes.register") : t("common.save")}
        </Button>
      </div>
    </form>
  );
}
