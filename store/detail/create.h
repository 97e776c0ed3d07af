#pragma once

// The insert builders: one row, and several rows in one statement.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/values.h"
#include "store/detail/info.h"
#include "store/detail/mutation.h"
#include "store/graph.h"
#include "store/sql.h"

namespace zv::store {

namespace detail {

// Refuses a bulk whose conflict clause updates (DO UPDATE on target columns) and in which
// two rows carry the same values in all target columns: the database would refuse the
// whole statement ("ON CONFLICT DO UPDATE command cannot affect row a second time").
// Rows with a NULL in the target never conflict.
Result<void> CheckConflictKeys(const schema::Entity& decl,
                               const std::vector<graph::CreateSpec>& specs,
                               const std::vector<sql::ConflictOption>& conflict);

// The insert of one row on the entity's runtime description: fills the create defaults,
// checks every column in schema order, runs the insert through the hooks and gives back the
// record built from the values it wrote, with the id from the database.
class CreateCore {
 public:
  CreateCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
             std::vector<Hook> hooks);

  // The record, in a std::any.
  Result<std::any> SaveAny(const Context& ctx);
  Result<void> Exec(const Context& ctx);
  // As Exec, refused without conflict options (the upsert of one row).
  Result<void> ExecUpsert(const Context& ctx);

  // The create defaults of the columns left unset, in column order.
  void Defaults();
  // Required columns must be set; set columns must pass their validators.
  Result<void> Check() const;
  // The create description; `rec`, when not null, gets the same values.
  graph::CreateSpec Spec(void* rec) const;
  Result<std::any> SqlSave(const Context& ctx);
  // The insert as Save sends it, for a caller that sends it itself (in a pg::Trailer): the
  // defaults filled and the columns checked as Save does. Refused when hooks are registered,
  // as they may change or stop the insert.
  Result<sql::Statement> Statement();
  // The record that Save gives for the database's answer to Statement().
  Result<std::any> SavedAny(const Result<pg::Rows>& answer);

  MutationCore& mutation() const { return *mutation_; }
  const Config& config() const { return config_; }
  const std::vector<Hook>& hooks() const { return hooks_; }
  std::vector<sql::ConflictOption>& conflict() { return conflict_; }
  const std::vector<sql::ConflictOption>& conflict() const { return conflict_; }

 private:
  // The record `rec`, made with `spec`, completed from the database's answer to its insert.
  Result<std::any> Finish(std::any rec, graph::CreateSpec& spec, const Result<pg::Rows>& answer);

  const EntityInfo* info_;
  Config config_;
  MutationBox mutation_;
  std::vector<Hook> hooks_;
  std::vector<sql::ConflictOption> conflict_;
};

// The insert of several rows in one statement; the checks of all rows run first, in row
// order, and the first refusal ends the bulk with nothing inserted.
class CreateBulkCore {
 public:
  CreateBulkCore(const EntityInfo& info, Config config, std::vector<CreateCore> builders,
                 std::optional<Error> err);

  // The records, a std::vector of the entity's record in a std::any.
  Result<std::any> SaveAny(const Context& ctx);
  Result<void> Exec(const Context& ctx);
  // As Exec, refused without conflict options or with options on one of the rows.
  Result<void> ExecUpsert(const Context& ctx);
  // The one statement of the bulk. A DO UPDATE may change a row only once per statement,
  // so rows that repeat a conflict key are refused before anything is sent.
  Result<void> Send(const Context& ctx, std::vector<graph::CreateSpec>& specs);

  std::vector<sql::ConflictOption>& conflict() { return conflict_; }

 private:
  const EntityInfo* info_;
  Config config_;
  std::vector<CreateCore> builders_;
  std::optional<Error> err_;
  std::vector<sql::ConflictOption> conflict_;
};

}  // namespace detail

// Inserts one row of entity E.
template <class E>
class CreateBuilder : public detail::CreateCore {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;
  using Self = typename E::Create;

  CreateBuilder(Config config, Mut m, std::vector<Hook> hooks)
      : CreateCore(detail::Info<E>(), std::move(config), std::make_unique<Mut>(std::move(m)),
                   std::move(hooks)) {}

  Mut& Mutation() { return static_cast<Mut&>(mutation()); }

  Result<Record> Save(const Context& ctx) { return detail::Take<Record>(SaveAny(ctx)); }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }
  Result<Record> Saved(const Result<pg::Rows>& answer) {
    return detail::Take<Record>(SavedAny(answer));
  }

  // Makes the insert an upsert: replaces the conflict options with `opts`.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved; templates mislead the check
  typename E::UpsertOne OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict() = std::move(opts);
    return typename E::UpsertOne(Me());
  }
  // Appends a conflict target of the given columns.
  typename E::UpsertOne OnConflictColumns(std::vector<std::string> columns) {
    conflict().push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertOne(Me());
  }

 protected:
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& Set(store::Field<P> f,
                                                       typename store::Field<P>::Type v) {
    Mutation().Set(f, std::move(v));
    return Me();
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& SetNillable(
      store::Field<P> f, const std::optional<typename store::Field<P>::Type>& v) {
    if (v) Mutation().Set(f, *v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// Inserts several rows of entity E in one statement.
template <class E>
class CreateBulkBuilder : public detail::CreateBulkCore {
 public:
  using Record = typename E::Record;
  using Self = typename E::CreateBulk;

  CreateBulkBuilder(Config config, std::vector<typename E::Create> builders,
                    std::optional<Error> err = std::nullopt)
      : CreateBulkCore(detail::Info<E>(), std::move(config), Cores(std::move(builders)),
                       std::move(err)) {}

  Result<std::vector<Record>> Save(const Context& ctx) {
    return detail::Take<std::vector<Record>>(SaveAny(ctx));
  }
  std::vector<Record> SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved; templates mislead the check
  typename E::UpsertBulk OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict() = std::move(opts);
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }
  typename E::UpsertBulk OnConflictColumns(std::vector<std::string> columns) {
    conflict().push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }

 private:
  // The façades of a create add no state to the core they derive from.
  static std::vector<detail::CreateCore> Cores(std::vector<typename E::Create> builders) {
    static_assert(sizeof(typename E::Create) == sizeof(detail::CreateCore));
    std::vector<detail::CreateCore> out;
    out.reserve(builders.size());
    for (auto& b : builders) out.push_back(std::move(b));
    return out;
  }
};

}  // namespace zv::store
