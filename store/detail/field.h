#pragma once

// Column handles and the accessors that read and write one member of a record.

#include <optional>
#include <type_traits>

#include "store/value.h"

namespace zv::store {

// A typed handle of one column: its position (id = 0) and its value type T; M is the type
// the record keeps (std::optional<T> for nillable columns).
template <class T, class M = T>
struct Field {
  int index;
};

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

template <auto P>
struct MemberPtr;
template <class C, class M, M C::*P>
struct MemberPtr<P> {
  using Record = C;
  using Type = M;
};

}  // namespace detail

// The accessor of the member `P` (`Member<&Link::code>()`).
template <auto P>
FieldAccess<typename detail::MemberPtr<P>::Record> Member() {
  using Rec = typename detail::MemberPtr<P>::Record;
  return FieldAccess<Rec>{
      [](Rec& r, const Value& v) { return detail::AssignMember(r.*P, v); },
      [](const Rec& r) { return ToValue(r.*P); },
  };
}

}  // namespace zv::store
