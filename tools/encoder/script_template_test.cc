/*
 * Checks template parsing and rendering on small made-up templates, then applies the same parser
 * to the shipped page script and compares its rendering with text built independently of the
 * template class.
 */
#include "tools/encoder/script_template.h"

#include <gtest/gtest.h>

#include "tools/encoder/recorder_script.h"

namespace encoder {
namespace {

TEST(ScriptTemplateTest, RendersPlaceholdersAsPlainText) {
  // Spaces inside the braces are accepted, a repeated name is listed again at each occurrence, and
  // single braces such as {x: 1} stay literal.
  auto t = ScriptTemplate::Parse("t", "a={{.A}}; b={{ .B }}; s='{{.A}}' {x: 1}");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->placeholders(), (std::vector<std::string>{"A", "B", "A"}));
  auto out = t->render({{"A", "<\"&'>"}, {"B", "2"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "a=<\"&'>; b=2; s='<\"&'>' {x: 1}") << "no escaping of any kind";
}

TEST(ScriptTemplateTest, BrokenTemplatesFailToParseWithTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {
           // The reported line is where the action stands: one newline precedes it here, giving 2,
           // and two precede the empty action below, giving 3.
           Case{"one\ntwo {{.A", "template: t:2: unclosed action"},
           Case{"{{if .A}}", "template: t:1: unsupported action \"if .A\""},
           Case{"x\n\n{{}}", "template: t:3: unsupported action \"\""},
           Case{"{{.1a}}", "template: t:1: unsupported action \".1a\""},
       }) {
    auto t = ScriptTemplate::Parse("t", c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(ScriptTemplateTest, MissingFieldFailsTheRender) {
  auto t = ScriptTemplate::Parse("t", "{{.Missing}}");
  ASSERT_TRUE(t.ok());
  // Parsing knows no field names, so an unknown one surfaces only here.
  EXPECT_EQ(t->render({}).error().message(), "template: t: no field \"Missing\"");
}

TEST(RecorderScriptTest, TheShippedTemplatePutsEachFieldInItsOwnPlace) {
  // The program does this step in startUp, which this test does not run.
  ASSERT_TRUE(initRecorderScriptTemplate().ok());
  auto parsed = ScriptTemplate::Parse("recorderScript", kRecorderScriptTemplate);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // ChunkInterval stands twice in the script, hence the repeat; adding, removing or reordering
  // placeholders there means changing this list.
  EXPECT_EQ(parsed->placeholders(), (std::vector<std::string>{"Width", "Height", "Alpha", "BindingName", "ChunkInterval", "ChunkInterval"}));
  // Every placeholder replaced by its own field's value, worked out here by
  // plain text replacement: a width and height swapped, or a field rendered
  // into another's place, gives another text.
  std::string want(kRecorderScriptTemplate);
  for (const auto& [placeholder, value] : std::vector<std::pair<std::string, std::string>>{
           {"{{.Width}}", "640"}, {"{{.Height}}", "480"}, {"{{.BindingName}}", "sendWebMChunk"},
           {"{{.ChunkInterval}}", "1000"}, {"{{.Alpha}}", "false"}}) {
    // The search resumes at the inserted value, which ends only because no value contains its own
    // placeholder; looping replaces both ChunkInterval occurrences.
    for (auto at = want.find(placeholder); at != std::string::npos; at = want.find(placeholder, at)) {
      want.replace(at, placeholder.size(), value);
    }
  }
  auto script = renderRecorderScript({"sendWebMChunk", 1000, 640, 480, false});
  ASSERT_TRUE(script.ok()) << script.error().message();
  EXPECT_EQ(*script, want);
}

}  // namespace
}  // namespace encoder
