import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useCreateToken } from "../api/tokens";
import type { Scope } from "../api/types";
import { Button, Dialog, ErrorBanner, Input } from "../components";
import { errorText } from "../lib/errors";

export const SCOPES: Scope[] = ["links:read", "links:write", "tokens:admin", "nodes:admin"];
const START: Scope[] = ["links:read"];

// Creates a token and shows its plain text once; closing the dialog forgets it. The dialog
// cannot be cancelled while the create runs; should the browser close it anyway, the answer
// that arrives afterwards is not shown (the new token appears in the list).
export function TokenDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [scopes, setScopes] = useState<Set<Scope>>(() => new Set(START));
  const [plain, setPlain] = useState("");
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  // Counts the closes: an answer to a create sent before the latest close is not shown.
  const closes = useRef(0);
  useEffect(() => {
    if (open) nameRef.current?.focus();
  }, [open]);

  const create = useCreateToken();
  const busy = create.isPending;

  function close() {
    closes.current++;
    setName("");
    setScopes(new Set(START));
    setPlain("");
    setError("");
    setCopied(false);
    create.reset();
    onClose();
  }

  function submit() {
    setError("");
    if (scopes.size === 0) {
      setError(t("tokens.scopeRequired"));
      return;
    }
    const sentBefore = closes.current;
    create.mutate(
      { name: name.trim(), scopes: SCOPES.filter((s) => scopes.has(s)) },
      {
        onSuccess: (tok) => sentBefore === closes.current && setPlain(tok.token ?? ""),
        onError: (e) => sentBefore === closes.current && setError(errorText(t, e)),
      },
    );
  }

  async function copy() {
    try {
      await navigator.clipboard.writeText(plain);
      setCopied(true);
    } catch {
      // A refused clipboard changes nothing.
    }
  }

  if (plain) {
    return (
      <Dialog
        open={open}
        title={t("tokens.plaintextTitle")}
        onClose={close}
        footer={
          <Button variant="primary" onClick={close}>
            {t("tokens.saved")}
          </Button>
        }
      >
        <div className="flex flex-col gap-3">
          <p className="rounded-md bg-amber-50 px-3 py-2 text-amber-900">{t("tokens.plaintextOnce")}</p>
          <code
            data-testid="token-plaintext"
            className="break-all rounded bg-slate-100 p-2 font-mono text-xs"
          >
            {plain}
          </code>
          <div>
            <Button size="sm" onClick={() => void copy()}>
              {copied ? t("common.copied") : t("common.copy")}
            </Button>
          </div>
        </div>
      </Dialog>
    );
  }

  return (
    <Dialog
      open={open}
      title={t("tokens.new")}
      onClose={close}
      busy={busy}
      footer={
        <>
          <Button onClick={close} disabled={busy}>
            {t("common.cancel")}
          </Button>
          <Button variant="primary" disabled={busy || name.trim() === ""} onClick={submit}>
            {t("common.create")}
          </Button>
        </>
      }
    >
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && name.trim() !== "") submit();
        }}
      >
        <Input
          ref={nameRef}
          label={t("tokens.name")}
          maxLength={128}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <fieldset className="flex flex-col gap-1">
          <legend className="mb-1 text-sm font-medium text-slate-700">{t("tokens.scopes")}</legend>
          {SCOPES.map((s) => (
            <label key={s} className="flex items-center gap-2 font-mono text-sm">
              <input
                type="checkbox"
                checked={scopes.has(s)}
                onChange={(e) =>
                  setScopes((old) => {
                    const n = new Set(old);
                    if (e.target.checked) n.add(s);
                    else n.delete(s);
                    return n;
                  })
                }
              />
              {s}
            </label>
          ))}
        </fieldset>
        <ErrorBanner message={error} />
      </form>
    </Dialog>
  );
}
