/*
 * Checks and normalises node input, then changes the node table and the audit log in one
 * transaction per call. Register and Update refuse bad text before a transaction opens, and their
 * lambdas hand the saved row out through an optional that is read only after the transaction has
 * succeeded. Get and List read through the client directly. Store errors for a missing row or a
 * taken name become the service's own sentinels; other errors pass through unchanged.
 */
#include "internal/manager/service/nodes.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/strings.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/text.h"
#include "internal/pg/conninfo.h"
#include "store/node/node.h"

namespace zv::service {
namespace {

// Only the text of the error message. ValidNodeName applies the rule by hand, so a change here
// needs the same change there and in the byte limit: one first character plus up to 62 more gives
// 63.
constexpr std::string_view kNamePattern = "^[a-z0-9][a-z0-9.-]{0,62}$";
constexpr size_t kMaxNodeNameBytes = 63;

Error NotFoundNode(std::string_view name) {
  return detail::WrapSentinel(ErrNotFound(), fmt::format("node {}", name));
}

// Takes the node client as a parameter so that the same lookup runs on the plain client for Get
// and inside the transaction for Update.
Result<store::Node> GetIn(const Context& ctx, const store::NodeClient& nodes,
                          std::string_view name) {
  auto n = nodes.Query().Where(store::node::Name(std::string(name))).Only(ctx);
  if (!n.ok() && store::IsNotFound(n.error())) return NotFoundNode(name);
  return n;
}

}  // namespace

namespace detail {

bool ValidNodeName(std::string_view name) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test must come first, as name[0] is read in the same condition.
  if (name.empty() || name.size() > kMaxNodeNameBytes || !lower_or_digit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

Result<std::string> CheckDSN(std::string_view dsn) {
  std::string trimmed(TrimASCIISpace(dsn));
  // Tested after trimming, so a DSN of blanks alone is reported as missing, not as malformed.
  if (trimmed.empty()) return ValidationError::Make("dsn", "required");
  if (!pg::ParseConnInfo(trimmed).ok()) {
    return ValidationError::Make("dsn", "not a valid postgres connection string");
  }
  return trimmed;
}

}  // namespace detail

Nodes NewNodes(store::Client client) { return Nodes(std::move(client)); }

Result<store::Node> Nodes::Register(const Context& ctx, std::string_view name, std::string_view dsn,
                                    std::string_view cert_cn, std::optional<bool> enabled) const {
  if (!detail::ValidNodeName(name)) {
    return ValidationError::Make("name", fmt::format("must match {}", kNamePattern));
  }
  ZV_ASSIGN_OR_RETURN(std::string trimmed, detail::CheckDSN(dsn));
  std::optional<store::Node> created;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    auto b = tx.Node.Create();
    b.SetName(std::string(name)).SetDsn(trimmed).SetEnabled(enabled.value_or(true));
    // Left unset, the column stays NULL instead of holding an empty text.
    if (!cert_cn.empty()) b.SetCertCn(std::string(cert_cn));
    ZV_ASSIGN_OR_RETURN(store::Node n, b.Save(ctx));
    // An audit failure is returned from the lambda, so the node is not registered without its
    // event.
    ZV_TRY(detail::RecordFinalAudit(ctx, tx, "node.register", name));
    created = std::move(n);
    return Ok();
  });
  if (!done.ok()) {
    // No lookup precedes the insert: the store's constraint decides, so of two simultaneous
    // registrations of one name the later gets ErrNodeExists.
    if (store::IsConstraintError(done.error())) {
      return detail::WrapSentinel(ErrNodeExists(), name);
    }
    return done.error();
  }
  return detail::Detached(std::move(*created), client_);
}

Result<store::Node> Nodes::Get(const Context& ctx, std::string_view name) const {
  return GetIn(ctx, client_.Node, name);
}

Result<std::vector<store::Node>> Nodes::List(const Context& ctx) const {
  return client_.Node.Query().Order(store::Asc(store::NodeEntity::kName)).All(ctx);
}

Result<store::Node> Nodes::Update(const Context& ctx, std::string_view name,
                                  std::optional<std::string> dsn,
                                  std::optional<std::string> cert_cn,
                                  std::optional<bool> enabled) const {
  std::optional<std::string> trimmed;
  // A DSN that is given but blank is an error; only an absent one means no change.
  if (dsn) {
    ZV_ASSIGN_OR_RETURN(trimmed, detail::CheckDSN(*dsn));
  }
  std::optional<store::Node> updated;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(store::Node cur, GetIn(ctx, tx.Node, name));
    auto u = tx.Node.UpdateOneID(cur.id);
    if (trimmed) u.SetDsn(*trimmed);
    if (cert_cn) {
      if (cert_cn->empty()) {
        u.ClearCertCn();
      } else {
        u.SetCertCn(*cert_cn);
      }
    }
    if (enabled) u.SetEnabled(*enabled);
    auto saved = u.Save(ctx);
    // A concurrent delete removed the row between the read and the write.
    if (!saved.ok()) return store::IsNotFound(saved.error()) ? NotFoundNode(name) : saved.error();
    store::Node n = std::move(saved).value();
    ZV_TRY(detail::RecordFinalAudit(ctx, tx, "node.update", cur.name));
    updated = std::move(n);
    return Ok();
  });
  if (!done.ok()) return done.error();
  return detail::Detached(std::move(*updated), client_);
}

Result<void> Nodes::Delete(const Context& ctx, std::string_view name) const {
  return detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(int64_t n,
                        tx.Node.Delete().Where(store::node::Name(std::string(name))).Exec(ctx));
    // Returning the error here skips the audit call, so deleting an unknown name records no event.
    if (n == 0) return NotFoundNode(name);
    return detail::RecordFinalAudit(ctx, tx, "node.delete", name);
  });
}

}  // namespace zv::service
