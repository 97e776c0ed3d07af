#include "store/schema/schema.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace zv::store::schema {
namespace {

Value CurrentTime() { return zv::Now(); }

Field Id() { return Field{.column = "id", .name = "ID", .kind = Kind::kInt64, .flags = kIdentity}; }

// The two time fields that Link, Node and ApiToken share.
Field CreateTime() {
  return Field{.column = "create_time",
               .name = "CreateTime",
               .kind = Kind::kTime,
               .flags = kImmutable,
               .default_create = CurrentTime};
}
Field UpdateTime() {
  return Field{.column = "update_time",
               .name = "UpdateTime",
               .kind = Kind::kTime,
               .default_create = CurrentTime,
               .default_update = CurrentTime};
}

Field String(std::string_view column, std::string_view name, unsigned flags = 0,
             Validator v = nullptr, int size = 0) {
  return Field{.column = column,
               .name = name,
               .kind = Kind::kString,
               .flags = flags,
               .size = size,
               .validator = std::move(v)};
}
Field TimeField(std::string_view column, std::string_view name, unsigned flags = 0) {
  return Field{.column = column, .name = name, .kind = Kind::kTime, .flags = flags};
}

Entity MakeLink() {
  Entity e{.name = "Link", .label = "link", .table = "links", .pkg = "link"};
  e.columns = {
      Id(),
      CreateTime(),
      UpdateTime(),
      String("code", "Code", kUnique, MinLen(1)),
      String("target_url", "TargetURL", 0, MinLen(1)),
      String("title", "Title", kOptional),
      TimeField("expires_at", "ExpiresAt", kOptional | kNillable),
      String("fallback_url", "FallbackURL", kOptional),
      Field{.column = "tracking",
            .name = "Tracking",
            .kind = Kind::kEnum,
            .enum_values = {"none", "counter", "full"},
            .enum_type = "link.Tracking",
            .db_default = "'full'::character varying",
            .default_create =
                [] {
                  return Value(EnumValue{"link.Tracking", "full"});
                },
            .validator = EnumOf("link", "tracking", {"none", "counter", "full"})},
      Field{.column = "domain",
            .name = "Domain",
            .kind = Kind::kString,
            .db_default = fmt::format("'{}'::character varying", kDefaultLinkDomain),
            .default_create = [] { return Value(std::string(kDefaultLinkDomain)); }},
      String("owner_tenant", "OwnerTenant", kOptional | kNillable),
      String("created_by", "CreatedBy", kOptional),
      String("ref", "Ref", kOptional | kNillable, MaxLen(kMaxLinkRefBytes),
             static_cast<int>(kMaxLinkRefBytes)),
      String("source", "Source", kOptional, MaxLen(kMaxLinkSourceBytes),
             static_cast<int>(kMaxLinkSourceBytes)),
  };
  // The unique index of ref has a name of its own, so it is declared here and not by flag.
  e.indexes = {{"link_domain", {"domain"}, false}, {"link_ref", {"ref"}, true}};
  return e;
}

Entity MakeNode() {
  Entity e{.name = "Node", .label = "node", .table = "nodes", .pkg = "node"};
  e.columns = {
      Id(),
      CreateTime(),
      UpdateTime(),
      String("name", "Name", kUnique, MinLen(1)),
      String("dsn", "Dsn", kSensitive, MinLen(1)),
      String("cert_cn", "CertCn", kOptional),
      Field{.column = "enabled",
            .name = "Enabled",
            .kind = Kind::kBool,
            .db_default = "true",
            .default_create = [] { return Value(true); }},
      TimeField("last_seen", "LastSeen", kOptional | kNillable),
      String("health", "Health", kOptional),
  };
  return e;
}

Entity MakeClickAgg() {
  Entity e{.name = "ClickAgg", .label = "click_agg", .table = "click_aggs", .pkg = "clickagg"};
  e.columns = {
      Id(),
      String("code", "Code", 0, MinLen(1)),
      TimeField("day", "Day"),
      String("node", "Node", 0, MinLen(1)),
      Field{.column = "source",
            .name = "Source",
            .kind = Kind::kEnum,
            .enum_values = {"counter", "event"},
            .enum_type = "clickagg.Source",
            .validator = EnumOf("clickagg", "source", {"counter", "event"})},
      Field{.column = "country",
            .name = "Country",
            .kind = Kind::kString,
            .size = 2,
            .db_default = "''::character varying",
            .default_create = [] { return Value(std::string()); },
            .validator = MaxLen(2)},
      Field{.column = "referrer",
            .name = "Referrer",
            .kind = Kind::kString,
            .size = 512,
            .db_default = "''::character varying",
            .default_create = [] { return Value(std::string()); },
            .validator = MaxLen(512)},
      Field{.column = "count",
            .name = "Count",
            .kind = Kind::kInt64,
            .db_default = "0",
            .default_create = [] { return Value(int64_t{0}); }},
      Field{.column = "updated_at",
            .name = "UpdatedAt",
            .kind = Kind::kTime,
            .default_create = CurrentTime,
            .default_update = CurrentTime},
  };
  e.indexes = {
      {"clickagg_code_day_node_source_country_referrer",
       {"code", "day", "node", "source", "country", "referrer"},
       true},
      {"clickagg_day", {"day"}, false},
      {"clickagg_code_day", {"code", "day"}, false},
  };
  return e;
}

Entity MakeApiToken() {
  Entity e{.name = "ApiToken", .label = "api_token", .table = "api_tokens", .pkg = "apitoken"};
  e.columns = {
      Id(),
      CreateTime(),
      UpdateTime(),
      String("name", "Name", 0, MinLen(1)),
      String("hash", "Hash", kUnique | kSensitive, MinLen(1)),
      Field{.column = "scopes", .name = "Scopes", .kind = Kind::kJSON},
      TimeField("last_used", "LastUsed", kOptional | kNillable),
      TimeField("revoked_at", "RevokedAt", kOptional | kNillable),
  };
  return e;
}

Entity MakeAuditEvent() {
  Entity e{
      .name = "AuditEvent", .label = "audit_event", .table = "audit_events", .pkg = "auditevent"};
  e.columns = {
      Id(),
      String("actor", "Actor", kImmutable, MinLen(1)),
      String("action", "Action", kImmutable, MinLen(1)),
      String("target", "Target", kImmutable),
      Field{.column = "create_time",
            .name = "CreateTime",
            .kind = Kind::kTime,
            .flags = kImmutable,
            .default_create = CurrentTime},
  };
  e.indexes = {{"auditevent_create_time", {"create_time"}, false},
               {"auditevent_target", {"target"}, false}};
  return e;
}

}  // namespace

const Field* Entity::Column(std::string_view column) const {
  for (const Field& f : columns) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

std::vector<Index> Entity::AllIndexes() const {
  std::vector<Index> out;
  for (const Field& f : columns) {
    if (f.Has(kUnique))
      out.push_back({fmt::format("{}_{}_key", table, f.column), {f.column}, true});
  }
  out.insert(out.end(), indexes.begin(), indexes.end());
  return out;
}

const Entity& Link() {
  static const Entity e = MakeLink();
  return e;
}
const Entity& Node() {
  static const Entity e = MakeNode();
  return e;
}
const Entity& ClickAgg() {
  static const Entity e = MakeClickAgg();
  return e;
}
const Entity& ApiToken() {
  static const Entity e = MakeApiToken();
  return e;
}
const Entity& AuditEvent() {
  static const Entity e = MakeAuditEvent();
  return e;
}

std::span<const Entity* const> Entities() {
  static const Entity* const all[] = {&ApiToken(), &AuditEvent(), &ClickAgg(), &Link(), &Node()};
  return all;
}

Validator MinLen(size_t n) {
  return [n](const Value& v) -> Result<void> {
    const auto* s = std::get_if<std::string>(&v);
    if (s != nullptr && s->size() < n) return Error("value is less than the required length");
    return Ok();
  };
}

Validator MaxLen(size_t n) {
  return [n](const Value& v) -> Result<void> {
    const auto* s = std::get_if<std::string>(&v);
    if (s != nullptr && s->size() > n) return Error("value is greater than the required length");
    return Ok();
  };
}

Validator EnumOf(std::string_view pkg, std::string_view column,
                 std::vector<std::string_view> values) {
  return [pkg, column, values = std::move(values)](const Value& v) -> Result<void> {
    std::string text;
    if (const auto* e = std::get_if<EnumValue>(&v)) text = e->value;
    if (const auto* s = std::get_if<std::string>(&v)) text = *s;
    for (std::string_view ok : values) {
      if (text == ok) return Ok();
    }
    return Error(fmt::format("{}: invalid enum value for {} field: {}", pkg, column, Quote(text)));
  };
}

}  // namespace zv::store::schema
