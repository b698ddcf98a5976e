// The reports' JSON text: escaping and the shape of nested containers.
#include "sim/env/json.h"

#include <gtest/gtest.h>

namespace labsim {
namespace {

TEST(JsonText, EscapesStrings) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"\x7f" "d\x7f" "f\x7f\x7f" "dd", R"("\u007fd\u007ff\u007f\u007fdd")"},  // DEL before the letters
      {"caf\xc3\xa9 /", "\"caf\xc3\xa9 /\""},  // UTF-8 and '/' pass unchanged
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // three- and four-byte forms
      // Bytes that are not UTF-8: Latin-1, a stray continuation, an overlong
      // '/', a surrogate, a cut sequence at the end.
      {"caf\xe9", R"("caf\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.in), c.out) << c.in;
    // The same as a member's name and value, and as an array's element.
    JsonDoc doc;
    doc[c.in] = c.in;
    doc["list"] = JsonDoc::array({c.in});
    EXPECT_EQ(json_text(doc, false), "{" + std::string(c.out) + ":" + c.out + ",\"list\":[" + c.out + "]}") << c.in;
  }
}

TEST(JsonText, WritesNestedContainersCompactAndPretty) {
  JsonDoc j;
  j["reason"] = "fault";
  j["cycles"] = uint64_t{18446744073709551615u};
  j["neg"] = -5;
  j["ok"] = true;
  j["regs"] = {{"r0", 7u}};
  j["rows"] = {"#.", ".."};
  j["none"] = JsonDoc::array();
  j["empty"] = JsonDoc::object();
  j["nothing"] = nullptr;
  EXPECT_EQ(json_text(j, false),
            R"({"reason":"fault","cycles":18446744073709551615,"neg":-5,"ok":true,"regs":{"r0":7},)"
            R"("rows":["#.",".."],"none":[],"empty":{},"nothing":null})");
  EXPECT_EQ(json_text(j),
            "{\n"
            "  \"reason\": \"fault\",\n"
            "  \"cycles\": 18446744073709551615,\n"
            "  \"neg\": -5,\n"
            "  \"ok\": true,\n"
            "  \"regs\": {\n"
            "    \"r0\": 7\n"
            "  },\n"
            "  \"rows\": [\n"
            "    \"#.\",\n"
            "    \"..\"\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"empty\": {},\n"
            "  \"nothing\": null\n"
            "}\n");
}

}  // namespace
}  // namespace labsim
