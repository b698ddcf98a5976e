// The report's JSON writer: escaping and the shape of nested containers.
#include "sim/env/json.h"

#include <gtest/gtest.h>

namespace labsim {
namespace {

TEST(JsonWriter, EscapesStrings) {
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
  for (const auto& c : cases) EXPECT_EQ(JsonWriter::quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, WritesNestedContainersCompactAndPretty) {
  auto build = [](JsonWriter& j) {
    j.begin_object();
    j.key("reason").value("fault");
    j.key("cycles").value(uint64_t{18446744073709551615u});
    j.key("neg").value(-5);
    j.key("ok").value(true);
    j.key("regs").begin_object().key("r0").value(7u).end_object();
    j.key("rows").begin_array().value("#.").value("..").end_array();
    j.key("none").begin_array().end_array();
    j.key("empty").begin_object().end_object();
    j.key("nothing").null();
    j.end_object();
  };
  JsonWriter compact(false);
  build(compact);
  EXPECT_EQ(compact.str(),
            R"({"reason":"fault","cycles":18446744073709551615,"neg":-5,"ok":true,"regs":{"r0":7},)"
            R"("rows":["#.",".."],"none":[],"empty":{},"nothing":null})");
  JsonWriter pretty(true);
  build(pretty);
  EXPECT_EQ(pretty.str(),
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
