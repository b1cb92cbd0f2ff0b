/*
 * Cuts template text into literal and placeholder pieces, and later joins them again with field
 * values put in. Parse checks the syntax, so a render can fail only when a field is missing from
 * the map. Values are appended as they are and not scanned again, so a value containing {{ is not
 * expanded.
 */
#include "tools/encoder/script_template.h"

#include <cctype>

#include "core/format/format.h"

namespace encoder {
namespace {

// A digit may not come first: A1 passes, 1a does not. The cast is needed because the cctype
// functions are undefined for negative char values.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<ScriptTemplate> ScriptTemplate::Parse(std::string name, std::string_view text) {
  ScriptTemplate t;
  t.name_ = std::move(name);
  std::size_t pos = 0;
  int line = 1;
  // Captures `line` by reference, so an error names the line reached when it is raised.
  auto fail = [&](std::string_view what) {
    return core::errorf("template: %s:%d: %s", t.name_, line, what);
  };
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!literal.empty()) t.pieces_.push_back({false, std::string(literal)});
    for (char c : literal) line += c == '\n';
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed action");
    std::string_view action = trim(text.substr(open + 2, close - open - 2));
    // The size check comes first, so front() is never called on the empty action of {{}}.
    if (action.size() < 2 || action.front() != '.' || !isIdentifier(action.substr(1))) {
      return fail(core::format("unsupported action %q", std::string(action)));
    }
    t.pieces_.push_back({true, std::string(action.substr(1))});
    for (char c : text.substr(open, close - open)) line += c == '\n';
    pos = close + 2;
  }
  return t;
}

core::Result<std::string> ScriptTemplate::render(const std::map<std::string, std::string>& fields) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.placeholder) {
      out += p.text;
      continue;
    }
    auto it = fields.find(p.text);
    // An error drops the partial output; an unused field in the map is not an error.
    if (it == fields.end()) {
      return core::errorf("template: %s: no field %q", name_, p.text);
    }
    out += it->second;
  }
  return out;
}

std::vector<std::string> ScriptTemplate::placeholders() const {
  std::vector<std::string> names;
  for (const Piece& p : pieces_) {
    if (p.placeholder) names.push_back(p.text);
  }
  return names;
}

}  // namespace encoder
