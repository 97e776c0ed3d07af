#pragma once

// The insert builders: one row, and several rows in one statement.

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/mutation.h"
#include "store/detail/runners.h"
#include "store/detail/write_errors.h"
#include "store/graph.h"
#include "store/sql.h"

namespace zv::store {

namespace detail {

// Whether entity E sends its bulk inserts as one array per column (E::kBulkAsArrays).
template <class E>
constexpr bool BulkAsArrays() {
  if constexpr (requires { E::kBulkAsArrays; }) {
    return E::kBulkAsArrays;
  } else {
    return false;
  }
}

// Refuses a bulk whose conflict clause updates (DO UPDATE on target columns) and in which
// two rows carry the same values in all target columns: the database would refuse the
// whole statement ("ON CONFLICT DO UPDATE command cannot affect row a second time").
// Rows with a NULL in the target never conflict.
template <class E>
Result<void> CheckConflictKeys(const std::vector<graph::CreateSpec>& specs,
                               const std::vector<sql::ConflictOption>& conflict) {
  if (conflict.empty() || specs.size() < 2) return Ok();
  sql::ConflictRecord rec;
  for (const auto& opt : conflict) {
    if (opt) opt(rec);
  }
  if (rec.do_nothing || rec.actions.empty() || rec.target_columns.empty()) return Ok();
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(specs.size());
  for (size_t r = 0; r < specs.size(); ++r) {
    std::string key;
    bool null = false;
    for (const std::string& col : rec.target_columns) {
      const Value* v = nullptr;
      for (const auto& f : specs[r].fields) {
        if (f.column == col) v = &f.value;
      }
      if (v == nullptr || IsNull(*v)) {
        null = true;
        break;
      }
      std::string text = sql::WireText(*v);
      key += std::to_string(text.size());
      key += ':';
      key += text;
    }
    if (null) continue;
    auto [it, fresh] = seen.emplace(std::move(key), r);
    if (!fresh) {
      std::string cols = fmt::format("{}", fmt::join(rec.target_columns, ", "));
      return ValidationError::Make(
          fmt::format("{}", fmt::join(rec.target_columns, ",")),
          Prefixed(
              fmt::format("rows {} and {} of one {}CreateBulk have the same conflict key ({}); "
                          "a row can be written only once per statement",
                          it->second, r, E::Decl().name, cols)));
    }
  }
  return Ok();
}

}  // namespace detail

namespace detail {
template <class E, class Self>
class UpsertActions;
}  // namespace detail

template <class E>
class UpsertOneBuilder;
template <class E>
class UpsertBulkBuilder;

// Inserts one row of entity E: fills the create defaults, checks every column in schema
// order, runs the insert through the hooks and gives back the record built from the values
// it wrote, with the id from the database.
template <class E>
class CreateBuilder {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;
  using Self = typename E::Create;

  CreateBuilder(Config config, Mut m, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

  Mut& Mutation() { return mutation_; }

  Result<Record> Save(const Context& ctx) {
    Defaults();
    return detail::WithHooks<E, Record>(
        ctx, [this](const Context& c) { return SqlSave(c); }, mutation_, hooks_);
  }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  // Makes the insert an upsert: replaces the conflict options with `opts`.
  typename E::UpsertOne OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict_ = std::move(opts);
    return typename E::UpsertOne(Me());
  }
  // Appends a conflict target of the given columns.
  typename E::UpsertOne OnConflictColumns(std::vector<std::string> columns) {
    conflict_.push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertOne(Me());
  }

  // The create defaults of the columns left unset, in column order.
  void Defaults() {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      if (!mutation_.values_[i] && cols[i].default_create) {
        mutation_.values_[i] = cols[i].default_create();
      }
    }
  }
  // Required columns must be set; set columns must pass their validators.
  Result<void> Check() const {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (!v) {
        if (!cols[i].Has(schema::kOptional)) return detail::MissingRequired<E>(cols[i]);
        continue;
      }
      if (cols[i].validator) {
        auto r = cols[i].validator(*v);
        if (!r.ok()) return detail::ValidatorFailed<E>(cols[i], r.error());
      }
    }
    return Ok();
  }
  // The create description and the record built from the same values.
  std::pair<graph::CreateSpec, Record> Spec() const {
    graph::CreateSpec spec{.table = std::string(E::Decl().table), .conflict = conflict_};
    Record rec{};
    rec.config = config_;
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (!v) continue;
      spec.fields.push_back({std::string(cols[i].column), cols[i].kind, *v});
      detail::Accessors<E>()[i].assign(rec, *v);
    }
    return {std::move(spec), std::move(rec)};
  }
  Result<Record> SqlSave(const Context& ctx) {
    ZV_TRY(Check());
    auto [spec, rec] = Spec();
    auto r = graph::InsertRow(ctx, *config_.driver, spec);
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    detail::Accessors<E>()[0].assign(rec, Value(*spec.id));
    mutation_.id_ = *spec.id;
    mutation_.done_ = true;
    return rec;
  }

 protected:
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& Set(store::Field<P> f, typename store::Field<P>::Type v) {
    mutation_.Set(f, std::move(v));
    return Me();
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record >
      Self& SetNillable(store::Field<P> f, const std::optional<typename store::Field<P>::Type>& v) {
    if (v) mutation_.Set(f, *v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }

 private:
  template <class>
  friend class CreateBulkBuilder;
  template <class>
  friend class UpsertOneBuilder;
  template <class>
  friend class UpsertBulkBuilder;
  template <class, class>
  friend class detail::UpsertActions;

  Config config_;
  Mut mutation_;
  std::vector<Hook> hooks_;
  std::vector<sql::ConflictOption> conflict_;
};

// Inserts several rows of entity E in one statement; the checks of all rows run first,
// in row order, and the first refusal ends the bulk with nothing inserted.
template <class E>
class CreateBulkBuilder {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;
  using Self = typename E::CreateBulk;

  CreateBulkBuilder(Config config, std::vector<typename E::Create> builders,
                    std::optional<Error> err = std::nullopt)
      : config_(std::move(config)), builders_(std::move(builders)), err_(std::move(err)) {}

  Result<std::vector<Record>> Save(const Context& ctx) {
    if (err_) return *err_;
    const size_t n = builders_.size();
    if (n == 0) return std::vector<Record>{};
    std::vector<graph::CreateSpec> specs(n);
    std::vector<Record> records(n);
    bool hooked = false;
    for (const auto& b : builders_) hooked = hooked || !b.hooks_.empty();
    if (!hooked) {
      // Without hooks the nested row steps below come down to this loop; it also keeps
      // the stack flat for bulks of many thousand rows.
      for (auto& b : builders_) b.Defaults();
      for (size_t i = 0; i < n; ++i) {
        ZV_TRY(builders_[i].Check());
        std::tie(specs[i], records[i]) = builders_[i].Spec();
      }
      ZV_TRY(Send(ctx, specs));
      for (size_t i = n; i-- > 0;) {
        auto& m = builders_[i].mutation_;
        if (specs[i].id) {
          detail::Accessors<E>()[0].assign(records[i], Value(*specs[i].id));
          m.id_ = *specs[i].id;
        }
        m.done_ = true;
      }
      return records;
    }
    std::vector<MutatorPtr> mutators(n);
    for (size_t i = 0; i < n; ++i) {
      builders_[i].Defaults();
      MutatorPtr m =
          std::make_shared<MutateFunc>([this, i, n, &ctx, &specs, &records, &mutators](
                                           const Context&, Mutation& given) -> Result<std::any> {
            auto* typed = dynamic_cast<Mut*>(&given);
            if (typed == nullptr) {
              return Error(fmt::format("unexpected mutation type {}", TypeName(typeid(given))));
            }
            auto& b = builders_[i];
            ZV_TRY(b.Check());
            if (typed != &b.mutation_) b.mutation_ = *typed;
            std::tie(specs[i], records[i]) = b.Spec();
            if (i + 1 < n) {
              ZV_TRY(mutators[i + 1]->Mutate(ctx, builders_[i + 1].mutation_));
            } else {
              ZV_TRY(Send(ctx, specs));
            }
            if (specs[i].id) {
              detail::Accessors<E>()[0].assign(records[i], Value(*specs[i].id));
              b.mutation_.id_ = *specs[i].id;
            }
            b.mutation_.done_ = true;
            return std::any(records[i]);
          });
      const auto& hooks = builders_[i].hooks_;
      for (size_t h = hooks.size(); h-- > 0;) {
        if (!hooks[h]) return Prefixed(fmt::format("uninitialized hook {}", detail::kRuntimeHint));
        m = hooks[h](m);
      }
      mutators[i] = std::move(m);
    }
    ZV_TRY(mutators[0]->Mutate(ctx, builders_[0].mutation_));
    return records;
  }
  std::vector<Record> SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  typename E::UpsertBulk OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict_ = std::move(opts);
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }

  // The one statement of the bulk. A DO UPDATE may change a row only once per statement,
  // so rows that repeat a conflict key are refused before anything is sent.
  Result<void> Send(const Context& ctx, std::vector<graph::CreateSpec>& specs) {
    ZV_TRY(detail::CheckConflictKeys<E>(specs, conflict_));
    auto r = graph::InsertRows(ctx, *config_.driver, specs, conflict_, detail::BulkAsArrays<E>());
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    return Ok();
  }
  typename E::UpsertBulk OnConflictColumns(std::vector<std::string> columns) {
    conflict_.push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }

 private:
  template <class>
  friend class UpsertOneBuilder;
  template <class>
  friend class UpsertBulkBuilder;
  template <class, class>
  friend class detail::UpsertActions;

  Config config_;
  std::vector<typename E::Create> builders_;
  std::optional<Error> err_;
  std::vector<sql::ConflictOption> conflict_;
};

}  // namespace zv::store
