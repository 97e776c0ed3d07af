#pragma once

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv {

// The API's JSON text of a value: compact, "<", ">" and "&" written as \u003c, \u003e and
// \u0026, followed by one newline.
std::string EncodeJSON(const boost::json::value& v);

// Writes the API's JSON text straight from values, byte for byte what EncodeJSON writes for
// the same value, for answers that are written often; the caller opens and closes objects and
// arrays in order. Text is escaped as EncodeJSON escapes it (quote, backslash and control
// bytes; "<", ">" and "&" as \u003c, \u003e, \u0026); other bytes stand as they are.
class JSONWriter {
 public:
  JSONWriter();

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The key of the next value of an object.
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  // An instant as TimeJSON gives it.
  void Instant(Time t);

  // The text, followed by one newline.
  std::string Finish() &&;

 private:
  void Separate();
  void Open(char c);
  void Close(char c);
  void Quoted(std::string_view s);

  std::string out_;
  bool comma_ = false;  // whether the next key or value follows another
};

// An instant as answers write it: RFC 3339 with the zone and no trailing fraction zeros.
boost::json::value TimeJSON(Time t);

// Fills a request record from a JSON object, strictly: a record names each of its keys with
// Field; keys match without regard to letter case, a key that no Field names is refused, a
// value of the wrong type is refused, and null leaves the field as it was (absent for the
// optional ones). The first fault is kept; Finish gives it, or the unknown-key fault.
// A reader made with `ignore_unknown` (clients reading answers) lets other keys pass.
// Records provide `void ReadFields(ObjectReader&, Record&)`, found by argument lookup.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& obj, bool ignore_unknown = false);

  void Field(std::string_view key, std::string* out);
  void Field(std::string_view key, bool* out);
  void Field(std::string_view key, int64_t* out);
  void Field(std::string_view key, std::vector<std::string>* out);
  void Field(std::string_view key, std::optional<std::string>* out);
  void Field(std::string_view key, std::optional<bool>* out);
  void Field(std::string_view key, std::optional<Time>* out);
  void Field(std::string_view key, Time* out);
  // A list of records, each object read strictly through its own ReadFields.
  template <typename T>
  void Field(std::string_view key, std::vector<T>* out);

  Result<void> Finish();

 private:
  // The value under `key` (the last of several spellings), or nullptr; null counts as absent.
  const boost::json::value* Find(std::string_view key);
  void Fail(std::string_view key, std::string_view want, const boost::json::value& got);
  // False, with the fault kept, when `text` holds a NUL.
  bool NoNUL(std::string_view key, std::string_view text);

  const boost::json::object& obj_;
  bool ignore_unknown_;
  std::vector<bool> claimed_;
  std::optional<Error> err_;
};

template <typename T>
void ObjectReader::Field(std::string_view key, std::vector<T>* out) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(key, "array of objects", *v);
  std::vector<T> items;
  size_t i = 0;
  for (const boost::json::value& item : v->get_array()) {
    if (!item.is_object()) return Fail(key, "array of objects", item);
    T rec{};
    ObjectReader r(item.get_object(), ignore_unknown_);
    ReadFields(r, rec);
    if (Result<void> done = r.Finish(); !done.ok()) {
      if (!err_) err_ = Wrap(done.error(), fmt::format("item {} of {}", i, key));
      return;
    }
    items.push_back(std::move(rec));
    ++i;
  }
  *out = std::move(items);
}

// Reads one JSON object from `body` into a record through its ReadFields. Faults are the
// texts that follow "invalid JSON: " in the API's answers; a body that is only white space
// gives ErrEmptyBody(), data after the object ErrTrailingData(). The literal null leaves the
// record as it was.
const Error& ErrEmptyBody();     // "empty request body"
const Error& ErrTrailingData();  // "unexpected data after JSON object"
Result<void> ParseObject(std::string_view body,
                         const std::function<void(ObjectReader&)>& read_fields,
                         bool ignore_unknown = false);

template <typename T>
Result<void> DecodeRecord(std::string_view body, T& target) {
  return ParseObject(body, [&target](ObjectReader& r) { ReadFields(r, target); });
}

// As DecodeRecord, for a client reading an answer: keys the record does not name are
// ignored, so a newer server's additions do not break older clients.
template <typename T>
Result<void> DecodeAnswer(std::string_view body, T& target) {
  return ParseObject(
      body, [&target](ObjectReader& r) { ReadFields(r, target); }, true);
}

}  // namespace zv
