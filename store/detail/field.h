#pragma once

// Column handles and the accessors that read and write one member of a record.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/time.h"
#include "store/schema/schema.h"
#include "store/value.h"

namespace zv::store {

// Reads and writes one member of a record through a Value.
template <class Rec>
struct FieldAccess {
  bool (*assign)(Rec&, const Value&);  // false when the Value has another type
  Value (*get)(const Rec&);
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool AssignMember(M& m, const Value& v) {
  if constexpr (IsStringEnum<M>::value) {
    if (const auto* s = std::get_if<std::string>(&v)) return m = M(*s), true;
    return ValueTraits<M>::From(v, &m);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (!AssignMember(inner, v)) return false;
    m = std::move(inner);
    return true;
  } else {
    return ValueTraits<M>::From(v, &m);
  }
}

// AssignMember from a Value that is not read again: on success what owns memory is moved
// out of `v` into the member; on false, `v` is as it was.
template <class M>
bool TakeMember(M& m, Value& v) {
  if constexpr (IsStringEnum<M>::value) {
    if (auto* s = std::get_if<std::string>(&v)) return m = M(std::move(*s)), true;
    return ValueTraits<M>::Take(std::move(v), &m);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (!TakeMember(inner, v)) return false;
    m = std::move(inner);
    return true;
  } else if constexpr (requires(M * out) { ValueTraits<M>::Take(std::move(v), out); }) {
    return ValueTraits<M>::Take(std::move(v), &m);
  } else {
    return ValueTraits<M>::From(v, &m);
  }
}

template <class M>
struct Unwrapped {
  using type = M;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// The column kind a value type is stored as.
template <class T>
constexpr schema::Kind KindFor() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return schema::Kind::kInt64;
  } else if constexpr (std::is_same_v<T, Time>) {
    return schema::Kind::kTime;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return schema::Kind::kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    return schema::Kind::kBool;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return schema::Kind::kJSON;
  } else {
    static_assert(IsStringEnum<T>::value, "no column kind for this type");
    return schema::Kind::kEnum;
  }
}

template <auto P>
struct MemberPtr;
template <class C, class M, M C::*P>
struct MemberPtr<P> {
  using Record = C;
  using Type = M;
};

}  // namespace detail

// A typed handle of one column: the record member P it reads and writes, the column's
// position (id = 0) and its name. Its value type (Type) is the member's type without the
// std::optional of nillable columns. Each entity lists its handles once, in column order,
// as `kColumns`; the accessors and the column names derive from that list.
template <auto P>
struct Field {
  using Record = typename detail::MemberPtr<P>::Record;
  using Member = typename detail::MemberPtr<P>::Type;
  using Type = typename detail::Unwrapped<Member>::type;
  static constexpr auto kMember = P;
  static constexpr bool kNillable = detail::IsOptional<Member>::value;
  static constexpr schema::Kind kKind = detail::KindFor<Type>();

  int index;
  std::string_view column;
};

// A handle of a column of the record Rec.
template <class F, class Rec>
concept ColumnOf = std::same_as<typename F::Record, Rec>;
// Handles of integer columns (additions) and of JSON list columns (appends).
template <class F>
concept IntField = std::same_as<typename F::Type, int64_t>;
template <class F>
concept ListField = std::same_as<typename F::Type, std::vector<std::string>>;

// The accessor of the member `P` (`Member<&Link::code>()`).
template <auto P>
FieldAccess<typename detail::MemberPtr<P>::Record> Member() {
  using Rec = typename detail::MemberPtr<P>::Record;
  return FieldAccess<Rec>{
      [](Rec& r, const Value& v) { return detail::AssignMember(r.*P, v); },
      [](const Rec& r) { return ToValue(r.*P); },
  };
}

namespace detail {

// The accessors of entity E's columns, one per handle of E::kColumns.
template <class E>
const std::vector<FieldAccess<typename E::Record>>& Accessors() {
  static const auto access = std::apply(
      [](const auto&... f) {
        return std::vector<FieldAccess<typename E::Record>>{
            Member<std::decay_t<decltype(f)>::kMember>()...};
      },
      E::kColumns);
  return access;
}

// The names of entity E's columns, in column order.
template <class E>
const std::vector<std::string_view>& ColumnNames() {
  static const auto names = std::apply(
      [](const auto&... f) { return std::vector<std::string_view>{f.column...}; }, E::kColumns);
  return names;
}

// Whether every handle of E::kColumns carries its own position in the list.
template <class E>
constexpr bool HandlesInOrder() {
  return std::apply(
      [](const auto&... f) {
        int i = 0;
        return ((f.index == i++) && ...);
      },
      E::kColumns);
}

}  // namespace detail

}  // namespace zv::store
