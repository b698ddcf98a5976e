// The output files' encoders, as tables: each context's dangerous bytes.
#include "sim/session/checks/encode.h"

#include <gtest/gtest.h>

namespace labsim::checks {
namespace {

struct Row {
  const char* in;
  const char* out;
};

TEST(EncodeTest, CsvFieldsRunNoFormulaAndStayOnOneLine) {
  const Row rows[] = {
      {"alice", "alice"},
      {"=cmd|' -C calc'!A0", "'=cmd|' -C calc'!A0"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "' x"},
      {"\rx", "' x"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=a,b", "\"'=a,b\""},
      {"two\nlines", "two lines"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {" padded", "\" padded\""},
  };
  for (const Row& r : rows) EXPECT_EQ(csv_field(r.in), r.out) << r.in;
}

TEST(EncodeTest, XmlTextIsValidUtf8WithoutForbiddenCharacters) {
  const Row rows[] = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
      {"tab\tnl\ncr\r", "tab&#9;nl&#10;cr&#13;"},
      {"nul\x01" "esc\x1b", "nul\xEF\xBF\xBD" "esc\xEF\xBF\xBD"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Row& r : rows) EXPECT_EQ(xml_text(r.in), r.out) << r.in;
  EXPECT_EQ(xml_text("a\tb\nc\r<", false), "a\tb\nc&#13;&lt;") << "an element's content keeps its lines";
}

TEST(EncodeTest, HtmlTextAndUrlSegments) {
  EXPECT_EQ(html_text("<script>alert('x')</script>&"), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;");
  EXPECT_EQ(html_text("a\x1b[31m"), "a\xEF\xBF\xBD[31m");
  const Row rows[] = {
      {"alice", "alice"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      {"a#b?c%d", "a%23b%3Fc%25d"},
      {"Upper Case", "Upper%20Case"},
      {"a/b", "a%2Fb"},
      {"_..~2", "_..~2"},
      {"\xff", "%FF"},
  };
  for (const Row& r : rows) EXPECT_EQ(url_segment(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace labsim::checks
