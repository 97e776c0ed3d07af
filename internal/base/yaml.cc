#include "internal/base/yaml.h"

#include <yaml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/quote.h"

namespace zv {
namespace {

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

int Line(const yaml_mark_t& m) { return static_cast<int>(m.line) + 1; }

// One open mapping or sequence of the document.
struct Open {
  bool mapping = false;
  bool at_key = true;               // a mapping's next node is a key
  int skip = 0;                     // depth inside a key that is itself a collection
  std::map<std::string, int> keys;  // scalar key -> line of its first use
};

}  // namespace

Result<void> CheckYAML(std::string_view text) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
  if (yaml_parser_initialize(parser.get()) == 0) return Error("yaml: out of memory");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<Open> open;
  int documents = 0;
  int depth = 0;  // mappings and sequences open around the parser's position
  while (true) {
    Event ev;
    if (yaml_parser_parse(parser.get(), &ev.e) == 0) {
      const yaml_parser_t& p = *parser;
      std::string what = p.problem != nullptr ? p.problem : "malformed YAML";
      if (p.context != nullptr) what += std::string(" ") + p.context;
      return Errorf("line {}: {}", Line(p.problem_mark), what);
    }
    const yaml_event_t& e = ev.e;
    if (e.type == YAML_MAPPING_START_EVENT || e.type == YAML_SEQUENCE_START_EVENT) {
      // Refused as soon as it is seen: the decoders walk the nesting recursively, and a deep
      // one costs them time and memory out of all proportion to the file.
      if (++depth > kMaxYAMLDepth) return Errorf("line {}: nested too deeply", Line(e.start_mark));
    } else if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) {
      --depth;
    }
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return Ok();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return Errorf("line {}: more than one document", Line(e.start_mark));
        continue;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        if (!open.empty() && open.back().skip > 0) {
          --open.back().skip;
          if (open.back().skip == 0) open.back().at_key = false;  // the key ended
          continue;
        }
        open.pop_back();
        if (!open.empty() && open.back().mapping && open.back().skip == 0) {
          open.back().at_key = !open.back().at_key;
        }
        continue;
      default:
        continue;
    }
    // A node: a scalar, an alias or the start of a collection.
    const bool starts = e.type == YAML_MAPPING_START_EVENT || e.type == YAML_SEQUENCE_START_EVENT;
    if (!open.empty() && open.back().skip > 0) {
      if (starts) ++open.back().skip;
      continue;
    }
    if (!open.empty() && open.back().mapping && open.back().at_key) {
      Open& m = open.back();
      if (starts) {
        m.skip = 1;  // a collection as a key: the decoders refuse it
        continue;
      }
      if (e.type == YAML_SCALAR_EVENT) {
        std::string key(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        auto [pos, fresh] = m.keys.emplace(key, Line(e.start_mark));
        if (!fresh) {
          return Errorf("line {}: mapping key {} already defined at line {}", Line(e.start_mark),
                        Quote(key), pos->second);
        }
      }
      m.at_key = false;
      continue;
    }
    if (starts) {
      open.emplace_back().mapping = e.type == YAML_MAPPING_START_EVENT;
      continue;
    }
    if (!open.empty() && open.back().mapping) open.back().at_key = true;
  }
}

}  // namespace zv
