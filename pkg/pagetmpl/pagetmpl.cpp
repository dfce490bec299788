#include "pkg/pagetmpl/pagetmpl.h"

#include <algorithm>
#include <cctype>
#include <deque>

namespace pagetmpl {

Value Value::Str(std::string s) {
  Value v;
  v.text = std::move(s);
  return v;
}
Value Value::Truth(bool b) {
  Value v;
  v.kind = Bool;
  v.flag = b;
  return v;
}
Value Value::MapOf(std::map<std::string, std::string> m) {
  Value v;
  v.kind = Map;
  for (auto& [k, s] : m) v.fields.emplace(k, Str(std::move(s)));
  return v;
}
Value Value::RecordOf(std::map<std::string, Value> fields) {
  Value v;
  v.kind = Record;
  v.fields = std::move(fields);
  return v;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// A value reference: a variable ("" is the dot, "$" the page's data) and
// the fields asked of it in turn.
struct Operand {
  std::string var;
  std::vector<std::string> fields;
  std::string text;  // as written, for error texts
};

struct Template::Node {
  enum Kind { Txt, Print, If, Range } kind = Txt;
  std::string text;
  Operand op;
  std::string keyVar, valVar;
  std::vector<Node> body, alt;
  int line = 0;
};

namespace {

using Node = Template::Node;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdent(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// One piece of the source: text, or the words of an action.
struct Item {
  bool action = false;
  std::string text;
  std::vector<std::string> words;
  int line = 0;
};

class Parser {
 public:
  Parser(std::string name, std::string_view src) : name_(std::move(name)), src_(src) {}

  zerr::Result<std::vector<Node>> Run() {
    if (auto err = lex()) return zerr::Fail(err);
    scopes_.push_back({"$"});
    std::string ended;
    auto nodes = list(ended);
    if (!nodes) return nodes;
    if (!ended.empty()) return zerr::Fail(fail(items_[pos_ - 1].line, "unexpected {{" + ended + "}}"));
    return nodes;
  }

 private:
  zerr::Error fail(int line, const std::string& what) const {
    return zerr::Error::Msg("template: " + name_ + ":" + std::to_string(line) + ": " + what);
  }

  zerr::Error lex() {
    std::size_t i = 0;
    int line = 1;
    bool trimNext = false;
    auto countLines = [&](std::string_view s) { line += static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
    while (i <= src_.size()) {
      std::size_t open = src_.find("{{", i);
      std::string text(src_.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
      countLines(text);
      if (trimNext) text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
      if (open == std::string_view::npos) {
        if (!text.empty()) items_.push_back({false, text, {}, line});
        return {};
      }
      std::size_t p = open + 2;
      if (src_.compare(p, 2, "- ") == 0) {
        p += 2;
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      }
      if (!text.empty()) items_.push_back({false, text, {}, line});
      int startLine = line;
      std::size_t close;
      std::string body;
      if (src_.compare(p, 2, "/*") == 0) {
        std::size_t end = src_.find("*/", p + 2);
        if (end == std::string_view::npos) return fail(startLine, "unclosed comment");
        close = end + 2;
        if (src_.compare(close, 4, " -}}") == 0) close += 1;
        if (src_.compare(close, 3, "-}}") != 0 && src_.compare(close, 2, "}}") != 0)
          return fail(startLine, "comment ends before closing delimiter");
      } else {
        close = src_.find("}}", p);
        if (close == std::string_view::npos) return fail(startLine, "unclosed action");
        body = std::string(src_.substr(p, close - p));
        if (close >= p + 2 && src_.compare(close - 2, 2, " -") == 0) {
          body.resize(body.size() - 2);
          close -= 1;
        }
      }
      trimNext = src_.compare(close, 3, "-}}") == 0;
      std::size_t after = close + (trimNext ? 3 : 2);
      countLines(src_.substr(open, after - open));
      if (src_.compare(p, 2, "/*") != 0) {
        for (char& c : body)
          if (c == ',') c = ' ';  // "$k, $v" reads as two words
        Item it{true, "", {}, startLine};
        std::size_t k = 0;
        while (k < body.size()) {
          while (k < body.size() && isSpace(body[k])) ++k;
          std::size_t e = k;
          while (e < body.size() && !isSpace(body[e])) ++e;
          if (e > k) it.words.emplace_back(body.substr(k, e - k));
          k = e;
        }
        if (it.words.empty()) return fail(startLine, "missing value for command");
        items_.push_back(std::move(it));
      }
      i = after;
    }
    return {};
  }

  bool declared(const std::string& v) const {
    for (const auto& s : scopes_)
      if (std::find(s.begin(), s.end(), v) != s.end()) return true;
    return false;
  }

  zerr::Result<Operand> operand(const std::string& w, int line) const {
    Operand op;
    op.text = w;
    std::string_view rest = w;
    if (w == ".") return op;
    if (rest.starts_with("$")) {
      std::size_t dot = rest.find('.');
      op.var = std::string(rest.substr(0, dot));
      if (op.var != "$" && !isIdent(std::string_view(op.var).substr(1)))
        return zerr::Fail(fail(line, "bad variable " + op.var));
      if (!declared(op.var)) return zerr::Fail(fail(line, "undefined variable \"" + op.var + "\""));
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    } else if (!rest.starts_with(".")) {
      return zerr::Fail(fail(line, "function \"" + w + "\" not defined"));
    }
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the '.'
      std::size_t dot = rest.find('.');
      std::string_view f = rest.substr(0, dot);
      if (!isIdent(f)) return zerr::Fail(fail(line, "bad field in " + w));
      op.fields.emplace_back(f);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    }
    return op;
  }

  // Nodes up to an {{else}} or {{end}} (named in `ended`) or the end.
  zerr::Result<std::vector<Node>> list(std::string& ended) {
    std::vector<Node> out;
    ended.clear();
    while (pos_ < items_.size()) {
      const Item& it = items_[pos_++];
      if (!it.action) {
        out.push_back({Node::Txt, it.text});
        continue;
      }
      const auto& w = it.words;
      if (w[0] == "else" || w[0] == "end") {
        if (w.size() != 1) return zerr::Fail(fail(it.line, "unexpected words after " + w[0]));
        ended = w[0];
        return out;
      }
      Node n;
      n.line = it.line;
      std::string opWord;
      if (w[0] == "if") {
        if (w.size() != 2) return zerr::Fail(fail(it.line, "if takes one value"));
        n.kind = Node::If;
        opWord = w[1];
      } else if (w[0] == "range") {
        n.kind = Node::Range;
        if (w.size() == 2) {
          opWord = w[1];
        } else if (w.size() == 4 && w[2] == ":=") {
          n.valVar = w[1];
          opWord = w[3];
        } else if (w.size() == 5 && w[3] == ":=") {
          n.keyVar = w[1];
          n.valVar = w[2];
          opWord = w[4];
        } else {
          return zerr::Fail(fail(it.line, "range takes a value, optionally with $value := or $key, $value :="));
        }
        for (const auto& v : {n.keyVar, n.valVar})
          if (!v.empty() && (v.size() < 2 || v[0] != '$' || !isIdent(std::string_view(v).substr(1))))
            return zerr::Fail(fail(it.line, "bad variable " + v));
      } else if (w.size() == 1) {
        n.kind = Node::Print;
        opWord = w[0];
      } else {
        return zerr::Fail(fail(it.line, "function \"" + w[0] + "\" not defined"));
      }
      auto op = operand(opWord, it.line);
      if (!op) return zerr::Fail(op.error());
      n.op = std::move(*op);
      if (n.kind == Node::If || n.kind == Node::Range) {
        scopes_.push_back({});
        for (const auto& v : {n.keyVar, n.valVar})
          if (!v.empty()) scopes_.back().push_back(v);
        std::string end;
        auto body = list(end);
        if (!body) return body;
        n.body = std::move(*body);
        scopes_.pop_back();
        if (end == "else") {
          scopes_.push_back({});
          auto alt = list(end);
          scopes_.pop_back();
          if (!alt) return alt;
          n.alt = std::move(*alt);
          if (end == "else") return zerr::Fail(fail(items_[pos_ - 1].line, "expected end; found {{else}}"));
        }
        if (end != "end") return zerr::Fail(fail(n.line, "unexpected EOF"));
      }
      out.push_back(std::move(n));
    }
    return out;
  }

  std::string name_;
  std::string_view src_;
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  std::vector<std::vector<std::string>> scopes_;
};

class Exec {
 public:
  Exec(const std::string& name, const Value& data) : name_(name) { vars_.emplace_back("$", data); }

  zerr::Error Run(const std::vector<Node>& nodes, const Value& dot) {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::Txt:
          out += n.text;
          break;
        case Node::Print: {
          auto v = resolve(n, dot);
          if (!v) return v.error();
          if ((*v)->kind == Value::Text) out += EscapeHTML((*v)->text);
          else if ((*v)->kind == Value::Bool) out += (*v)->flag ? "true" : "false";
          else return fail(n, "can't print " + n.op.text + ", which is a map or record");
          break;
        }
        case Node::If: {
          auto v = resolve(n, dot);
          if (!v) return v.error();
          std::size_t mark = vars_.size();
          auto err = Run(truth(**v) ? n.body : n.alt, dot);
          vars_.resize(mark);
          if (err) return err;
          break;
        }
        case Node::Range: {
          auto v = resolve(n, dot);
          if (!v) return v.error();
          if ((*v)->kind != Value::Map) return fail(n, "range can't iterate over " + n.op.text);
          if ((*v)->fields.empty()) {
            std::size_t mark = vars_.size();
            auto err = Run(n.alt, dot);
            vars_.resize(mark);
            if (err) return err;
            break;
          }
          for (const auto& [key, elem] : (*v)->fields) {
            std::size_t mark = vars_.size();
            if (!n.keyVar.empty()) vars_.emplace_back(n.keyVar, Value::Str(key));
            if (!n.valVar.empty()) vars_.emplace_back(n.valVar, elem);
            auto err = Run(n.body, elem);
            vars_.resize(mark);
            if (err) return err;
          }
          break;
        }
      }
    }
    return {};
  }

  std::string out;

 private:
  static bool truth(const Value& v) {
    switch (v.kind) {
      case Value::Text: return !v.text.empty();
      case Value::Bool: return v.flag;
      case Value::Map: return !v.fields.empty();
      case Value::Record: return true;
    }
    return false;
  }

  zerr::Error fail(const Node& n, const std::string& what) const {
    return zerr::Error::Msg("template: " + name_ + ":" + std::to_string(n.line) + ": executing: " + what);
  }

  zerr::Result<const Value*> resolve(const Node& n, const Value& dot) const {
    static const Value kEmpty;
    const Value* v = &dot;
    if (!n.op.var.empty()) {
      v = nullptr;
      for (auto it = vars_.rbegin(); it != vars_.rend() && !v; ++it)
        if (it->first == n.op.var) v = &it->second;
      if (!v) return zerr::Fail(fail(n, "undefined variable " + n.op.var));
    }
    for (const auto& f : n.op.fields) {
      if (v->kind == Value::Map) {
        auto it = v->fields.find(f);
        v = it == v->fields.end() ? &kEmpty : &it->second;
      } else if (v->kind == Value::Record) {
        auto it = v->fields.find(f);
        if (it == v->fields.end()) return zerr::Fail(fail(n, "can't evaluate field " + f));
        v = &it->second;
      } else {
        return zerr::Fail(fail(n, "can't evaluate field " + f + " in a text or truth value"));
      }
    }
    return v;
  }

  const std::string& name_;
  // A deque, so that a value found in a variable stays in place while a
  // range over it declares more variables.
  std::deque<std::pair<std::string, Value>> vars_;
};

}  // namespace

zerr::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Parser p(name, text);
  auto nodes = p.Run();
  if (!nodes) return zerr::Fail(nodes.error());
  Template t;
  t.name_ = std::move(name);
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

zerr::Result<std::string> Template::Execute(const Value& data) const {
  Exec e(name_, data);
  if (root_) {
    if (auto err = e.Run(*root_, data)) return zerr::Fail(err);
  }
  return std::move(e.out);
}

}  // namespace pagetmpl
