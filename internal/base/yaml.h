#pragma once

// The strict syntax check of the YAML files that the manager and zv read.
//
// yaml-cpp 0.7, which decodes them, lets malformed text through: a quoted scalar left open
// at the end of the file, a sequence followed by a mapping key at the same level, text
// after a document end marker, control characters, and of two equal keys it keeps the
// first. No option of it changes that, so every file is first read by libyaml, the YAML
// 1.1 reference parser in C, which refuses all of them.

#include <string_view>

#include "internal/base/result.h"

namespace zv {

// The deepest nesting of mappings and sequences that CheckYAML lets through.
inline constexpr int kMaxYAMLDepth = 64;

// Refuses `text` unless it is at most one well-formed YAML document in which no mapping
// holds the same scalar key twice and mappings and sequences nest at most kMaxYAMLDepth
// deep. Errors name the line: "line 2: found unexpected end of stream while scanning a
// quoted scalar", "line 3: more than one document", "line 4: mapping key \"url\" already
// defined at line 1", "line 1: nested too deeply".
Result<void> CheckYAML(std::string_view text);

}  // namespace zv
