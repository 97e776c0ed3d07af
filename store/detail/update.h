#pragma once

// The update builders: every row that matches, and the one row of an id.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/quote.h"
#include "internal/base/result.h"
#include "store/detail/mutation.h"
#include "store/detail/runners.h"
#include "store/detail/scan.h"
#include "store/detail/write_errors.h"
#include "store/graph.h"
#include "store/sql.h"

namespace zv::store {

// What the update builders share: setters, predicates, defaults and checks.
template <class E, class Self>
class UpdateCommon {
 public:
  using Mut = typename E::Mutation;
  using Predicate = typename E::Predicate;

  UpdateCommon(Config config, Mut m, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    mutation_.Where(std::forward<P>(ps)...);
    return Me();
  }
  Mut& Mutation() { return mutation_; }

  // The update defaults (update_time) of the columns left unset.
  void Defaults() {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      if (!mutation_.values_[i] && cols[i].default_update) {
        mutation_.values_[i] = cols[i].default_update();
      }
    }
  }
  // The validators of the columns with a pending value.
  Result<void> Check() const {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (v && cols[i].validator) {
        auto r = cols[i].validator(*v);
        if (!r.ok()) return detail::ValidatorFailed<E>(cols[i], r.error());
      }
    }
    return Ok();
  }
  graph::UpdateSpec Spec() const {
    graph::UpdateSpec spec{.table = std::string(E::Decl().table)};
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      // An immutable column is never written by an update, even when a hook or the
      // generic SetField put a value into the change set.
      if (cols[i].Has(schema::kImmutable)) continue;
      std::string c(cols[i].column);
      const auto& appended = mutation_.appended_[i];
      const auto* list = mutation_.values_[i]
                             ? std::get_if<std::vector<std::string>>(&*mutation_.values_[i])
                             : nullptr;
      if (list != nullptr && appended && !appended->empty()) {
        // A whole new list with an append after it: the append goes at the list's end.
        std::vector<std::string> joined = *list;
        joined.insert(joined.end(), appended->begin(), appended->end());
        spec.set.push_back({c, cols[i].kind, std::move(joined)});
        continue;
      }
      if (mutation_.values_[i]) spec.set.push_back({c, cols[i].kind, *mutation_.values_[i]});
      if (mutation_.added_[i]) spec.add.push_back({c, cols[i].kind, *mutation_.added_[i]});
      if (appended && !appended->empty()) spec.append.push_back({c, cols[i].kind, *appended});
    }
    for (size_t i = 1; i < cols.size(); ++i) {
      if (mutation_.cleared_[i]) spec.clear.emplace_back(cols[i].column);
    }
    if (!mutation_.predicates_.empty()) {
      spec.predicate = [ps = mutation_.predicates_](sql::Selector& s) {
        for (const auto& p : ps) p(s);
      };
    }
    spec.kind_of = detail::KindOf<E>();
    return spec;
  }

 protected:
  Config config_;
  Mut mutation_;
  std::vector<Hook> hooks_;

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
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& Clear(store::Field<P> f) {
    mutation_.Clear(f);
    return Me();
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > Self& Add(store::Field<P> f, int64_t v) {
    mutation_.Add(f, v);
    return Me();
  }
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > Self& Append(store::Field<P> f, const std::vector<std::string>& v) {
    mutation_.Append(f, v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// Updates every row that matches the predicates; gives the number of rows changed.
template <class E>
class UpdateBuilder : public UpdateCommon<E, typename E::Update> {
 public:
  using UpdateCommon<E, typename E::Update>::UpdateCommon;

  Result<int64_t> Save(const Context& ctx) {
    this->Defaults();
    return detail::WithHooks<E, int64_t>(
        ctx, [this](const Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }
  int64_t SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  Result<int64_t> SqlSave(const Context& ctx) {
    ZV_TRY(this->Check());
    auto n = graph::UpdateRows(ctx, *this->config_.driver, this->Spec());
    if (!n.ok()) return detail::MapWriteError<E>(n.error());
    this->mutation_.done_ = true;
    return *n;
  }
};

// Updates the one row of the change set's id and gives it back as stored afterwards.
template <class E>
class UpdateOneBuilder : public UpdateCommon<E, typename E::UpdateOne> {
 public:
  using Record = typename E::Record;
  using UpdateCommon<E, typename E::UpdateOne>::UpdateCommon;

  // The columns to read back (all when none is chosen).
  template <class... S>
  typename E::UpdateOne& Select(std::string field, S&&... more) {
    fields_ = {std::move(field), std::string(std::forward<S>(more))...};
    return this->Me();
  }
  Result<Record> Save(const Context& ctx) {
    this->Defaults();
    return detail::WithHooks<E, Record>(
        ctx, [this](const Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  Result<Record> SqlSave(const Context& ctx) {
    ZV_TRY(this->Check());
    const auto& decl = E::Decl();
    if (!this->mutation_.id_) {
      return ValidationError::Make(
          "id", Prefixed(fmt::format("missing \"{}.id\" for update", decl.name)));
    }
    graph::UpdateSpec spec = this->Spec();
    spec.id = this->mutation_.id_;
    // An entity whose columns are all immutable (audit events) has nothing to write: its
    // row is read back by its id alone, whatever the conditions.
    const auto& all = decl.columns;
    if (std::all_of(all.begin() + 1, all.end(),
                    [](const schema::Field& c) { return c.Has(schema::kImmutable); })) {
      spec.predicate = nullptr;
    }
    if (fields_.empty()) {
      for (const auto& c : decl.columns) spec.columns.emplace_back(c.column);
    } else {
      spec.columns.emplace_back("id");
      for (const std::string& f : fields_) {
        if (decl.Column(f) == nullptr) {
          return ValidationError::Make(
              f, Prefixed(fmt::format("invalid field {} for query", Quote(f))));
        }
        if (f != "id") spec.columns.push_back(f);
      }
    }
    Record rec{};
    rec.config = this->config_;
    spec.assign = [&rec](const std::vector<std::string>& cols, std::vector<Value>& vals) {
      return detail::AssignValues<E>(rec, cols, vals);
    };
    auto r = graph::UpdateRow(ctx, *this->config_.driver, spec);
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    this->mutation_.done_ = true;
    return rec;
  }

 private:
  std::vector<std::string> fields_;
};

}  // namespace zv::store
