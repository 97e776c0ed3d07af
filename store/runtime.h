#pragma once

// The store configuration every client, builder, change set and record carries, and the
// extension points: hooks wrap every write of an entity, interceptors every read. The
// registries are shared by every configuration copied from one NewClient.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/driver.h"
#include "store/value.h"

namespace zv::store {

// The kind of a change set's operation.
enum class Op { kCreate, kUpdate, kUpdateOne, kDelete, kDeleteOne };
// "OpCreate", "OpUpdate", "OpUpdateOne", "OpDelete", "OpDeleteOne".
std::string_view OpName(Op op);

// The change set of one write, reached by column name. Every entity's change set
// (LinkMutation, NodeMutation, ...) is one.
class Mutation {
 public:
  virtual ~Mutation() = default;
  virtual Op op() const = 0;
  virtual std::string Type() const = 0;
  // Columns with a pending value, in column order.
  virtual std::vector<std::string> Fields() const = 0;
  virtual std::optional<Value> Field(std::string_view name) const = 0;
  virtual Result<Value> OldField(const Context& ctx, std::string_view name) const = 0;
  virtual Result<void> SetField(std::string_view name, const Value& v) = 0;
  virtual std::vector<std::string> AddedFields() const = 0;
  virtual std::optional<Value> AddedField(std::string_view name) const = 0;
  virtual Result<void> AddField(std::string_view name, const Value& v) = 0;
  virtual std::vector<std::string> ClearedFields() const = 0;
  virtual bool FieldCleared(std::string_view name) const = 0;
  virtual Result<void> ClearField(std::string_view name) = 0;
  virtual Result<void> ResetField(std::string_view name) = 0;
  // The entities have no relations: the edge operations give nothing and refuse names.
  virtual std::vector<std::string> AddedEdges() const { return {}; }
  virtual std::vector<int64_t> AddedIDs(std::string_view) const { return {}; }
  virtual std::vector<std::string> RemovedEdges() const { return {}; }
  virtual std::vector<int64_t> RemovedIDs(std::string_view) const { return {}; }
  virtual std::vector<std::string> ClearedEdges() const { return {}; }
  virtual bool EdgeCleared(std::string_view) const { return false; }
  virtual Result<void> ClearEdge(std::string_view name) = 0;
  virtual Result<void> ResetEdge(std::string_view name) = 0;
};

// One step of a write: the builder's own statement, or a hook wrapped around it. The value
// is a record of the entity or a count of rows (int64_t).
class Mutator {
 public:
  virtual ~Mutator() = default;
  virtual Result<std::any> Mutate(const Context& ctx, Mutation& m) const = 0;
};
using MutatorPtr = std::shared_ptr<const Mutator>;

// A function serving as a Mutator.
class MutateFunc final : public Mutator {
 public:
  using Fn = std::function<Result<std::any>(const Context&, Mutation&)>;
  explicit MutateFunc(Fn f) : f_(std::move(f)) {}
  Result<std::any> Mutate(const Context& ctx, Mutation& m) const override { return f_(ctx, m); }

 private:
  Fn f_;
};

// Takes the next Mutator and returns one that wraps it. An empty function is an absent
// hook, which fails the write.
using Hook = std::function<MutatorPtr(MutatorPtr)>;

// Any query builder of the store.
class Query {
 public:
  virtual ~Query() = default;
};

// One step of a read: the query's own read, or an interceptor wrapped around it. The value
// is a list of records, a count, or a scanned list.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<std::any> Query(const Context& ctx, store::Query& q) const = 0;
};
using QuerierPtr = std::shared_ptr<const Querier>;

class QuerierFunc final : public Querier {
 public:
  using Fn = std::function<Result<std::any>(const Context&, store::Query&)>;
  explicit QuerierFunc(Fn f) : f_(std::move(f)) {}
  Result<std::any> Query(const Context& ctx, store::Query& q) const override { return f_(ctx, q); }

 private:
  Fn f_;
};

// Wraps every read of an entity.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual QuerierPtr Intercept(QuerierPtr next) const = 0;
};
// An interceptor that also wants to see a query before it is built.
class Traverser {
 public:
  virtual ~Traverser() = default;
  virtual Result<void> Traverse(const Context& ctx, store::Query& q) const = 0;
};
using InterceptorPtr = std::shared_ptr<const Interceptor>;

class InterceptFunc final : public Interceptor {
 public:
  using Fn = std::function<QuerierPtr(QuerierPtr)>;
  explicit InterceptFunc(Fn f) : f_(std::move(f)) {}
  QuerierPtr Intercept(QuerierPtr next) const override { return f_(std::move(next)); }

 private:
  Fn f_;
};

class TraverseFunc final : public Interceptor, public Traverser {
 public:
  using Fn = std::function<Result<void>(const Context&, store::Query&)>;
  explicit TraverseFunc(Fn f) : f_(std::move(f)) {}
  QuerierPtr Intercept(QuerierPtr next) const override { return next; }
  Result<void> Traverse(const Context& ctx, store::Query& q) const override { return f_(ctx, q); }

 private:
  Fn f_;
};

// The hook registry: one list per entity.
struct Hooks {
  std::vector<Hook> ApiToken, AuditEvent, ClickAgg, Link, Node;
};
// The interceptor registry: one list per entity.
struct Inters {
  std::vector<InterceptorPtr> ApiToken, AuditEvent, ClickAgg, Link, Node;
};

// The store configuration. Copies share the driver and the two registries.
struct Config {
  std::shared_ptr<dialect::Driver> driver;
  bool debug = false;
  LogFunc log;
  std::shared_ptr<Hooks> hooks;
  std::shared_ptr<Inters> inters;
};

// An option of NewClient.
using Option = std::function<void(Config&)>;
Option Driver(std::shared_ptr<dialect::Driver> drv);
Option Debug();
Option Log(LogFunc fn);

}  // namespace zv::store
