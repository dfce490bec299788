#include "pkg/pagetmpl/pagetmpl.h"

#include <gtest/gtest.h>

namespace {

using pagetmpl::Template;
using pagetmpl::Value;

Value Page() {
  return Value::RecordOf({{"ServerMap", Value::MapOf({{"west", "10.0.0.2:443"}, {"east", "10.0.0.1:443"}})},
                          {"Empty", Value::MapOf({})},
                          {"AdminUser", Value::Str("ad<min>")},
                          {"On", Value::Truth(true)},
                          {"Off", Value::Truth(false)},
                          {"Nested", Value{.kind = Value::Map,
                                           .fields = {{"a", Value::MapOf({{"x", "1"}, {"y", "2"}})},
                                                      {"b", Value::MapOf({{"z", "3"}})}}}}});
}

struct Case {
  const char* name;
  const char* text;
  std::string want;  // rendered page, or the start of the error text
  bool fails = false;
};

TEST(PageTemplate, RendersAndRefuses) {
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"field, escaped", "<b>{{.AdminUser}}</b>", "<b>ad&lt;min&gt;</b>"},
      {"all five escapes", "{{.X}}", "&amp;&lt;&gt;&#34;&#39;"},
      {"map key by field", "{{.ServerMap.east}}", "10.0.0.1:443"},
      {"missing map key is empty", "[{{.ServerMap.north}}]", "[]"},
      {"range in sorted key order", "{{range $k, $v := .ServerMap}}{{$k}}={{$v}};{{end}}",
       "east=10.0.0.1:443;west=10.0.0.2:443;"},
      {"range with dot", "{{range .ServerMap}}({{.}}){{end}}", "(10.0.0.1:443)(10.0.0.2:443)"},
      {"range with one variable", "{{range $v := .ServerMap}}{{$v}} {{end}}", "10.0.0.1:443 10.0.0.2:443 "},
      {"range else on empty map", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"root variable inside range", "{{range .ServerMap}}{{$.AdminUser}}{{end}}", "ad&lt;min&gt;ad&lt;min&gt;"},
      {"range over a map held by a variable", "{{range $k, $m := .Nested}}{{range $i, $x := $m}}{{$k}}{{$x}}{{end}}{{end}}",
       "a1a2b3"},
      {"if true", "{{if .On}}yes{{else}}no{{end}}", "yes"},
      {"if false", "{{if .Off}}yes{{else}}no{{end}}", "no"},
      {"if on empty map and text", "{{if .Empty}}a{{end}}{{if .AdminUser}}b{{end}}", "b"},
      {"bool prints", "{{.On}}/{{.Off}}", "true/false"},
      {"comment", "a{{/* not {{shown}} */}}b", "ab"},
      {"trim markers", "a  \n {{- .ServerMap.east -}} \n  b", "a10.0.0.1:443b"},
      {"trimmed comment", "a \n{{- /* c */ -}}\n b", "ab"},
      {"nested", "{{range $k, $v := .ServerMap}}{{if $v}}<option value=\"{{$v}}\">{{$k}}</option>{{end}}{{end}}",
       "<option value=\"10.0.0.1:443\">east</option><option value=\"10.0.0.2:443\">west</option>"},
      {"unknown record field", "{{.Nope}}", "template: t:1: executing: can't evaluate field Nope", true},
      {"function", "\n{{printf .AdminUser}}", "template: t:2: function \"printf\" not defined", true},
      {"unclosed action", "{{.AdminUser", "template: t:1: unclosed action", true},
      {"missing end", "{{if .On}}x", "template: t:1: unexpected EOF", true},
      {"stray end", "x{{end}}", "template: t:1: unexpected {{end}}", true},
      {"two elses", "{{if .On}}a{{else}}b{{else}}c{{end}}", "template: t:1: expected end", true},
      {"undefined variable", "{{$x}}", "template: t:1: undefined variable \"$x\"", true},
      {"variable out of scope", "{{range $v := .ServerMap}}{{end}}{{$v}}", "template: t:1: undefined variable", true},
      {"range over text", "{{range .AdminUser}}{{end}}", "template: t:1: executing: range can't iterate", true},
      {"print a map", "{{.ServerMap}}", "template: t:1: executing: can't print", true},
      {"empty action", "{{ }}", "template: t:1: missing value for command", true},
      {"unclosed comment", "{{/* x }}", "template: t:1: unclosed comment", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value data = Page();
    data.fields["X"] = Value::Str("&<>\"'");
    auto t = Template::Parse("t", c.text);
    zerr::Result<std::string> out = t ? t->Execute(data) : zerr::Result<std::string>(zerr::Fail(t.error()));
    if (c.fails) {
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().text().rfind(c.want, 0), 0u) << out.error().text();
    } else {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, c.want);
    }
  }
}

}  // namespace
