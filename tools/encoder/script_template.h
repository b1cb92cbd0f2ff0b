// A small text template for the page script: the text is kept as written,
// except for placeholders of the form {{.Name}}, which rendering replaces by
// the field's value as plain text, without escaping. Parsing checks the
// placeholders once, so a broken template stops the program at start rather
// than at the first frame.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace encoder {

class ScriptTemplate {
 public:
  // Parses `text`. Errors read "template: NAME:LINE: what went wrong".
  static core::Result<ScriptTemplate> Parse(std::string name, std::string_view text);

  // Renders with `fields`; a placeholder naming no field fails.
  core::Result<std::string> render(const std::map<std::string, std::string>& fields) const;

  // The placeholder names in order of occurrence.
  std::vector<std::string> placeholders() const;
  const std::string& name() const { return name_; }

 private:
  struct Piece {
    bool placeholder;
    std::string text;  // literal text, or the field name
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace encoder
