/*
 * Writes and reads the JSON of the API. For output, EncodeJSON serializes a finished value and
 * then escapes three more characters, while JSONWriter appends the same form piece by piece to one
 * buffer. For input, ParseObject parses the body, hands an ObjectReader to the callback, whose
 * Field calls copy members out and claim their keys, and ends with Finish. The reader keeps the
 * first fault instead of stopping, so the outcome is known only from Finish.
 */
#include "internal/base/json.h"

#include <array>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <functional>
#include <utility>

#include "internal/base/quote.h"

namespace zv {
namespace json = boost::json;

namespace {

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeJSON(const json::value& v) {
  std::string raw = json::serialize(v);
  // These three bytes only ever occur inside strings, so escaping them everywhere is safe.
  // Most answers hold none, and then the text is kept as it is.
  size_t at = raw.find_first_of("<>&");
  if (at == std::string::npos) {
    raw += '\n';
    return raw;
  }
  std::string out;
  out.reserve(raw.size() + 16);
  size_t plain = 0;
  for (; at != std::string::npos; at = raw.find_first_of("<>&", at + 1)) {
    out.append(raw, plain, at - plain);
    out += raw[at] == '<' ? "\\u003c" : raw[at] == '>' ? "\\u003e" : "\\u0026";
    plain = at + 1;
  }
  out.append(raw, plain);
  out += '\n';
  return out;
}

JSONWriter::JSONWriter() {
  // Room for a typical answer (one link), so that it is built without growing.
  out_.reserve(512);
}

// Opening and Key clear comma_, a finished value or Close sets it. In {"a":1,"b":[]} the comma
// thus comes from the Key of b. No stack is needed, because whatever follows a Close in the same
// container follows another item.
void JSONWriter::Separate() {
  if (comma_) out_ += ',';
}

void JSONWriter::Open(char c) {
  Separate();
  out_ += c;
  comma_ = false;
}

void JSONWriter::Close(char c) {
  out_ += c;
  comma_ = true;
}

void JSONWriter::Key(std::string_view k) {
  Separate();
  Quoted(k);
  out_ += ':';
  comma_ = false;
}

void JSONWriter::String(std::string_view s) {
  Separate();
  Quoted(s);
  comma_ = true;
}

void JSONWriter::Int(int64_t v) {
  Separate();
  // The longest text, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, static_cast<size_t>(end - digits));
  comma_ = true;
}

void JSONWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  comma_ = true;
}

// The bytes that a JSON text of ours never holds as they are.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> e{};
  for (int c = 0; c < 0x20; ++c) e[c] = true;
  for (unsigned char c : std::string_view("\"\\<>&")) e[c] = true;
  return e;
}();

void JSONWriter::Instant(Time t) {
  Separate();
  // The text holds nothing to escape.
  out_ += '"';
  AppendRFC3339Micro(out_, t);
  out_ += '"';
  comma_ = true;
}

// Copies stretches without escapes in one piece. Bytes from 0x80 up are not marked in kEscaped, so
// UTF-8 passes through unchanged.
void JSONWriter::Quoted(std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out_ += '"';
  size_t plain = 0;  // bytes of `s` before `i` not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast a negative char would index outside the table.
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out_.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out_.append(esc, sizeof esc);
      }
    }
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_ += '"';
}

std::string JSONWriter::Finish() && {
  out_ += '\n';
  return std::move(out_);
}

json::value TimeJSON(Time t) { return json::value(FormatRFC3339Micro(t)); }

// Keeps a reference, so the object must outlive the reader. claimed_ has one mark per member, in
// the iteration order that Find and Finish both walk.
ObjectReader::ObjectReader(const json::object& obj, bool ignore_unknown)
    : obj_(obj), ignore_unknown_(ignore_unknown), claimed_(obj.size(), false) {}

// Walks the whole object so that each spelling is claimed and the last one wins:
// {"Name":"a","NAME":"b"} gives "b". If the last is null the field counts as absent, even when an
// earlier spelling held a value.
const json::value* ObjectReader::Find(std::string_view key) {
  const json::value* found = nullptr;
  size_t i = 0;
  for (const auto& kv : obj_) {
    if (EqualFold(kv.key(), key)) {
      claimed_[i] = true;
      found = &kv.value();
    }
    ++i;
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

bool ObjectReader::NoNUL(std::string_view key, std::string_view text) {
  // A NUL cannot be stored in a PostgreSQL text, and no field of the API has use for one.
  if (text.find('\0') == std::string_view::npos) return true;
  if (!err_) err_ = Errorf("field {}: text holds a NUL character", Quote(key));
  return false;
}

// Later faults are dropped, so the message follows the order of the Field calls, not that of the
// JSON text.
void ObjectReader::Fail(std::string_view key, std::string_view want, const json::value& got) {
  if (err_) return;
  err_ = Errorf("field {}: expected {}, got {}", Quote(key), want, KindName(got));
}

void ObjectReader::Field(std::string_view key, std::string* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(key, "string", *v);
  if (!NoNUL(key, v->get_string())) return;
  *out = std::string(v->get_string());
}

void ObjectReader::Field(std::string_view key, bool* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_bool()) return Fail(key, "boolean", *v);
  *out = v->get_bool();
}

// Boost.JSON holds an integer as int64 when it fits and as uint64 above that, so
// 9223372036854775808 is out of range, while 1.0 is a double and is refused as not an integer.
void ObjectReader::Field(std::string_view key, int64_t* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (v->is_int64()) {
    *out = v->get_int64();
  } else if (v->is_uint64()) {
    if (!err_) err_ = Errorf("field {}: number out of range", Quote(key));
  } else {
    Fail(key, "integer", *v);
  }
}

void ObjectReader::Field(std::string_view key, std::vector<std::string>* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(key, "array of strings", *v);
  // Gathered apart, so a bad item leaves the target list untouched instead of half filled.
  std::vector<std::string> items;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return Fail(key, "array of strings", *v);
    if (!NoNUL(key, item.get_string())) return;
    items.emplace_back(item.get_string());
  }
  *out = std::move(items);
}

void ObjectReader::Field(std::string_view key, std::optional<std::string>* out) {
  std::string s;
  // Needed because the plain Field returns nothing that tells absent from present. A fault, from
  // this field or an earlier one, leaves the optional as it was.
  if (Find(key) == nullptr) return;
  Field(key, &s);
  if (!err_) *out = std::move(s);
}

void ObjectReader::Field(std::string_view key, std::optional<bool>* out) {
  bool b = false;
  if (Find(key) == nullptr) return;
  Field(key, &b);
  if (!err_) *out = b;
}

void ObjectReader::Field(std::string_view key, std::optional<Time>* out) {
  Time t{};
  if (Find(key) == nullptr) return;
  Field(key, &t);
  if (!err_) *out = t;
}

void ObjectReader::Field(std::string_view key, Time* out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(key, "RFC 3339 time string", *v);
  Result<Time> t = ParseRFC3339(std::string_view(v->get_string()));
  if (!t.ok()) {
    if (!err_) err_ = Errorf("field {}: {}", Quote(key), t.error().message());
    return;
  }
  *out = *t;
}

// Call it after the last Field, since a key not yet claimed counts as unknown. Plain fields are
// written even when another has failed, so after an error the record may be partly filled.
Result<void> ObjectReader::Finish() {
  if (err_) return *err_;
  if (ignore_unknown_) return Ok();
  size_t i = 0;
  for (const auto& kv : obj_) {
    if (!claimed_[i++]) return Errorf("unknown field {}", Quote(kv.key()));
  }
  return Ok();
}

const Error& ErrEmptyBody() {
  static const Error e("empty request body");
  return e;
}

const Error& ErrTrailingData() {
  static const Error e("unexpected data after JSON object");
  return e;
}

Result<void> ParseObject(std::string_view body,
                         const std::function<void(ObjectReader&)>& read_fields,
                         bool ignore_unknown) {
  size_t lead = 0;
  while (lead < body.size() && IsSpace(body[lead])) ++lead;
  // lead serves only this test; the parser gets the body from its start, so the offset in a syntax
  // error includes leading white space.
  if (lead == body.size()) return ErrEmptyBody();

  json::parser p;
  boost::system::error_code ec;
  // write_some stops after one complete value and returns the bytes used, which leaves the rest to
  // the loop below: "{} x" gives ErrTrailingData, "{} " passes.
  size_t used = p.write_some(body.data(), body.size(), ec);
  if (ec) {
    if (ec == json::error::incomplete) return Error("unexpected end of JSON input");
    return Errorf("{} at offset {}", ec.message(), used);
  }
  json::value v = p.release();
  for (size_t i = used; i < body.size(); ++i) {
    if (!IsSpace(body[i])) return ErrTrailingData();
  }
  // Returns before read_fields runs, which is what keeps the record unchanged. Other non-objects
  // are faults: "[1]" gives "expected object, got array".
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Errorf("expected object, got {}", KindName(v));
  ObjectReader r(v.get_object(), ignore_unknown);
  read_fields(r);
  return r.Finish();
}

}  // namespace zv
