/*
 * Checks two pure helpers of the encoder without a browser or server. One turns the browser's
 * WebSocket address into that of a tab; the other reads the JSON the page sends with each chunk.
 * Both tests run through a table of inputs and also cover input that must be refused.
 */
#include "tools/encoder/webm_encoder.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

// The target id is escaped as a path segment: "a?b#c" becomes "a%3Fb%23c", so it cannot start a
// query or fragment.
TEST(BrowserWSToPageWSTest, ReplacesTheWholePathAndKeepsTheRest) {
  struct Case {
    std::string browser, target, page;
  };
  for (const Case& c : {
           Case{"ws://127.0.0.1:9222/devtools/browser/abc", "T1", "ws://127.0.0.1:9222/devtools/page/T1"},
           Case{"ws://127.0.0.1:9222/devtools/browser/abc?token=x#frag", "T1",
                "ws://127.0.0.1:9222/devtools/page/T1?token=x#frag"},
           Case{"ws://user:pw@host:1/", "T", "ws://user:pw@host:1/devtools/page/T"},
           Case{"ws://host", "T", "ws://host/devtools/page/T"},
           Case{"ws://h:1/x", "a?b#c", "ws://h:1/devtools/page/a%3Fb%23c"},
       }) {
    auto page = BrowserWSToPageWS(c.browser, c.target);
    ASSERT_TRUE(page.ok()) << c.browser << ": " << page.error().message();
    EXPECT_EQ(*page, c.page) << c.browser;
  }
  EXPECT_FALSE(BrowserWSToPageWS("ws://[::1", "T").ok());
}

// Missing or null members count as empty data and not done, and unknown ones are ignored. A wrong
// type is an error.
TEST(WebMMessageTest, DecodesDataAndDoneAndRejectsOtherShapes) {
  struct Case {
    std::string payload;
    bool ok;
    std::string data;
    bool done;
  };
  for (const Case& c : {
           Case{R"({"data":"QUJD","done":false})", true, "QUJD", false},
           Case{R"({"done":true})", true, "", true},
           Case{R"({"data":"QUJD","done":true,"extra":[1]})", true, "QUJD", true},
           Case{R"({})", true, "", false},
           Case{R"({"data":null})", true, "", false},
           Case{R"(not json)", false, "", false},
           Case{R"([1,2])", false, "", false},
           Case{R"({"data":5})", false, "", false},
           Case{R"({"done":"yes"})", false, "", false},
       }) {
    auto m = decodeWebMMessage(c.payload);
    ASSERT_EQ(m.ok(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(m->Data, c.data) << c.payload;
    EXPECT_EQ(m->Done, c.done) << c.payload;
  }
}

}  // namespace
}  // namespace encoder
