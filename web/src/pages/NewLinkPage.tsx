import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { api } from "../api/client";
import { linkChanged } from "../api/queries";
import type { CreateLinkRequest, Link } from "../api/types";
import { useToast } from "../components";
import { LinkForm } from "../links/LinkForm";
import { PageHeader } from "./PageHeader";

// The new-link page: a link form in create mode.
export default function NewLinkPage() {
  const { t } = useTranslation();
  const { toast } = useToast();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const create = useMutation({
    mutationFn: (body: CreateLinkRequest) => api.post<Link>("/links", { body }),
    onSuccess: (link) => {
      void linkChanged(qc, link.code);
      toast(t("links.createdToast", { shortUrl: link.shortURL }), "success");
      navigate(`/links/${encodeURIComponent(link.code)}`);
    },
  });
  return (
    <div>
      <PageHeader title={t("links.newTitle")} />
      <LinkForm mode="create" busy={create.isPending} onSubmit={(b) => create.mutateAsync(b)} />
    </div>
  );
}
