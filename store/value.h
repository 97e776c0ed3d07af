#pragma once

// Values that flow through the entity store: a change set's pending values, the values a
// record's fields hold, the arguments the statement builder binds, and the values scanned
// from a row. One variant covers the kinds of column the schema knows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::store {

// The value of a string enumeration (a tracking level, a source): its type's name and text.
// Kept apart from plain strings so that a change set can refuse a string for an enum field.
struct EnumValue {
  std::string_view type;  // "link.Tracking"
  std::string value;
  bool operator==(const EnumValue&) const = default;
};

// NULL, a flag, an integer, a float, a text, an instant, a list of texts (a JSON list
// column), or an enumeration value.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Time,
                           std::vector<std::string>, EnumValue>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// The name of the type a Value holds, as error texts print it ("string", "int64").
std::string ValueTypeName(const Value& v);
// The demangled name of a C++ type ("zv::store::LinkMutation"), for the %T of error texts.
std::string TypeName(const std::type_info& t);
template <class T>
std::string TypeName() {
  return TypeName(typeid(T));
}

// A Value in its default text form (%v): texts as they are, instants in asctime form.
std::string FormatValue(const Value& v);
// An instant in the C library's asctime form without its newline: "Tue Dec 15 20:06:17 2026".
std::string FormatAsctime(Time t);

// A list of texts as a JSON array, and back. Parsing refuses anything but an array of strings.
std::string EncodeJSONStrings(const std::vector<std::string>& v);
// A JSON object of the given members in order: instants as RFC 3339 text with the fraction
// of a second when there is one, enumerations as their text, NULL as null.
std::string EncodeJSONObject(const std::vector<std::pair<std::string_view, Value>>& members);
Result<std::vector<std::string>> DecodeJSONStrings(std::string_view text);

// A string enumeration type: a text with a type name. Derived types give kTypeName.
template <class D>
class StringEnum {
 public:
  StringEnum() = default;
  explicit StringEnum(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  bool operator==(const StringEnum&) const = default;

 private:
  std::string v_;
};

template <class T>
struct IsStringEnum : std::is_base_of<StringEnum<T>, T> {};

// Conversions between the C++ type of a field and Value. Types that own memory also have
// Take, which moves the value out of a Value that holds its type (and leaves any other
// Value alone), for scanned rows that are not read again.
template <class T, class = void>
struct ValueTraits;

template <>
struct ValueTraits<std::string> {
  static Value To(const std::string& v) { return v; }
  static bool From(const Value& v, std::string* out) {
    if (auto* s = std::get_if<std::string>(&v)) return *out = *s, true;
    return false;
  }
  static bool Take(Value&& v, std::string* out) {
    if (auto* s = std::get_if<std::string>(&v)) return *out = std::move(*s), true;
    return false;
  }
};
template <>
struct ValueTraits<int64_t> {
  static Value To(int64_t v) { return v; }
  static bool From(const Value& v, int64_t* out) {
    if (auto* s = std::get_if<int64_t>(&v)) return *out = *s, true;
    return false;
  }
};
template <>
struct ValueTraits<bool> {
  static Value To(bool v) { return v; }
  static bool From(const Value& v, bool* out) {
    if (auto* s = std::get_if<bool>(&v)) return *out = *s, true;
    return false;
  }
};
template <>
struct ValueTraits<double> {
  static Value To(double v) { return v; }
  static bool From(const Value& v, double* out) {
    if (auto* s = std::get_if<double>(&v)) return *out = *s, true;
    return false;
  }
};
template <>
struct ValueTraits<Time> {
  static Value To(Time v) { return v; }
  static bool From(const Value& v, Time* out) {
    if (auto* s = std::get_if<Time>(&v)) return *out = *s, true;
    return false;
  }
};
template <>
struct ValueTraits<std::vector<std::string>> {
  static Value To(const std::vector<std::string>& v) { return v; }
  static bool From(const Value& v, std::vector<std::string>* out) {
    if (auto* s = std::get_if<std::vector<std::string>>(&v)) return *out = *s, true;
    return false;
  }
  static bool Take(Value&& v, std::vector<std::string>* out) {
    if (auto* s = std::get_if<std::vector<std::string>>(&v)) return *out = std::move(*s), true;
    return false;
  }
};
template <class T>
struct ValueTraits<T, std::enable_if_t<IsStringEnum<T>::value>> {
  static Value To(const T& v) { return EnumValue{T::kTypeName, v.String()}; }
  static bool From(const Value& v, T* out) {
    if (auto* e = std::get_if<EnumValue>(&v); e != nullptr && e->type == T::kTypeName) {
      *out = T(e->value);
      return true;
    }
    return false;
  }
  static bool Take(Value&& v, T* out) {
    if (auto* e = std::get_if<EnumValue>(&v); e != nullptr && e->type == T::kTypeName) {
      *out = T(std::move(e->value));
      return true;
    }
    return false;
  }
};
// An optional member holds NULL as an absent value.
template <class T>
struct ValueTraits<std::optional<T>> {
  static Value To(const std::optional<T>& v) { return v ? ValueTraits<T>::To(*v) : Value(); }
  static bool From(const Value& v, std::optional<T>* out) {
    if (IsNull(v)) return out->reset(), true;
    T t{};
    if (!ValueTraits<T>::From(v, &t)) return false;
    *out = std::move(t);
    return true;
  }
};

template <class T>
Value ToValue(const T& v) {
  return ValueTraits<T>::To(v);
}

// Values that a read selected under names that are no field of the record.
using SelectValues = std::map<std::string, Value, std::less<>>;

}  // namespace zv::store
