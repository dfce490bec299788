// A small page template language: the part of Go's text/template syntax
// that the server's HTML pages use, with every printed value escaped for
// HTML text and quoted attributes.
//
//   {{.Field}} {{.A.B}} {{.}} {{$}} {{$v}} {{$v.Field}}   print a value
//   {{if PIPE}} ... {{else}} ... {{end}}                  empty/false/absent is false
//   {{range PIPE}} / {{range $v := PIPE}} / {{range $k, $v := PIPE}}
//       ... {{else}} ... {{end}}                          maps in sorted key order
//   {{/* comment */}}                                     prints nothing
//   {{- and -}}                                           trim the white space before/after
//
// There are no functions, pipelines, literals or template definitions; a
// page that uses them fails to parse with a "template: NAME:LINE: ..." text.
// Escaping is the same in every context (& < > " ' and NUL), which is right
// for element text and quoted attribute values, not for scripts or URLs.
//
// A parsed Template is immutable and may be executed from many threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace pagetmpl {

// The data a template reads: a text, a truth value, a map (any key may be
// asked for; a missing one is empty) or a record (only its fields exist).
struct Value {
  enum Kind { Text, Bool, Map, Record };
  Kind kind = Text;
  std::string text;
  bool flag = false;
  std::map<std::string, Value> fields;

  static Value Str(std::string s);
  static Value Truth(bool b);
  static Value MapOf(std::map<std::string, std::string> m);
  static Value RecordOf(std::map<std::string, Value> fields);
};

// Escapes text for HTML element text and quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &#34; &#39;, NUL becomes U+FFFD.
std::string EscapeHTML(std::string_view s);

class Template {
 public:
  struct Node;
  // Parses the text; name appears in error texts.
  static zerr::Result<Template> Parse(std::string name, std::string_view text);
  // Renders with the data; an error (a missing record field, a value that
  // cannot be printed or ranged over) gives no partial page.
  zerr::Result<std::string> Execute(const Value& data) const;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> root_;
};

}  // namespace pagetmpl
