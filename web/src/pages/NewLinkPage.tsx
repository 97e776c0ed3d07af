import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { useCreateLink } from "../api/links";
import { useToast } from "../components";
import { LinkForm } from "../links/LinkForm";
import { PageHeader } from "./PageHeader";

// The new-link page: a link form in create mode.
export default function NewLinkPage() {
  const { t } = useTranslation();
  const { toast } = useToast();
  const navigate = useNavigate();
  const create = useCreateLink({
    onSuccess: (link) => {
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
