/*
 * Supplies one shared table of broken YAML inputs, each paired with a short name and the error
 * text expected for it. A test loops over the table, feeds each text to its reader and compares
 * what comes back. The cases run from small slips in quoting and indentation to inputs built at
 * run time to exceed the nesting limit.
 */
#pragma once

// YAML texts that a strict reader refuses, most of which yaml-cpp 0.7 takes without a word,
// with the error that CheckYAML gives. Shared by the tests of every configuration reader.

#include <string>
#include <vector>

namespace zv::testutil {

struct MalformedYAML {
  std::string name, text, error;
};

// The table is built on the first call and lives until the program exits, so callers may keep the
// reference. Being inline, the function shares one table among all the sources that include it.
inline const std::vector<MalformedYAML>& MalformedYAMLCases() {
  static const std::vector<MalformedYAML> cases = {
      {"unterminated double quote", "token: \"no end\n",
       "line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"unterminated single quote", "url: 'no end\n",
       "line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"escaped closing single quote", "token: 'x''\n",
       "line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"escaped closing double quote", "token: \"x\\\"\n",
       "line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"tab as indentation", "token: x\n\turl: y\n",
       "line 2: found a tab character that violates indentation while scanning a plain scalar"},
      {"tab before a key", "url:\n\tx: 1\n",
       "line 2: found character that cannot start any token while scanning for the next token"},
      {"duplicate key", "token: a\nurl: u\ntoken: b\n",
       "line 3: mapping key \"token\" already defined at line 1"},
      {"duplicate key in a flow mapping", "url: {a: 1, a: 2}\n",
       "line 1: mapping key \"a\" already defined at line 1"},
      {"duplicate key in an unknown key's value", "other:\n  - {k: 1}\n  - k: 1\n    k: 2\n",
       "line 4: mapping key \"k\" already defined at line 3"},
      {"mapping key after a sequence", "- a\n- b\ntoken: d\n",
       "line 3: did not find expected '-' indicator while parsing a block collection"},
      {"text after the document end", "token: x\n...\nurl: y\n",
       "line 3: did not find expected <document start>"},
      {"second document", "token: x\n---\nurl: y\n", "line 2: more than one document"},
      {"control character", "token: \"a\x01z\"\n", "line 1: control characters are not allowed"},
      {"invalid UTF-8", "token: \xff\n", "line 1: invalid leading UTF-8 octet"},
      {"unclosed flow sequence", "url: [a, b\n",
       "line 2: did not find expected ',' or ']' while parsing a flow sequence"},
      // Refused at the 65th level, however deep the file goes on.
      {"deeply nested flow sequences",
       "url: " + std::string(100000, '[') + std::string(100000, ']'), "line 1: nested too deeply"},
      {"deeply nested mappings",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s + std::string(3000, ' ') + "v\n";
       }(),
       "line 65: nested too deeply"},
  };
  return cases;
}

}  // namespace zv::testutil
