#include "pkg/rbac/rbac.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "pkg/util/zfile/zfile.h"

namespace rbac {
namespace {

zerr::Error fail(std::string text) { return zerr::Error::Msg(std::move(text)); }

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(',', i);
    out.push_back(trim(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// ---- matcher expressions ------------------------------------------------

enum class Tok { End, Ident, Str, LParen, RParen, Comma, Dot, Not, And, Or, Eq, Ne };

struct Token {
  Tok kind;
  std::string text;
};

zerr::Result<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Ident, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '"' || c == '\'') {
      size_t j = s.find(c, i + 1);
      if (j == std::string_view::npos) return std::unexpected(fail("matcher: unterminated string"));
      out.push_back({Tok::Str, std::string(s.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else if (s.substr(i, 2) == "&&") {
      out.push_back({Tok::And, ""});
      i += 2;
    } else if (s.substr(i, 2) == "||") {
      out.push_back({Tok::Or, ""});
      i += 2;
    } else if (s.substr(i, 2) == "==") {
      out.push_back({Tok::Eq, ""});
      i += 2;
    } else if (s.substr(i, 2) == "!=") {
      out.push_back({Tok::Ne, ""});
      i += 2;
    } else if (c == '!') {
      out.push_back({Tok::Not, ""});
      ++i;
    } else if (c == '(' || c == ')' || c == ',' || c == '.') {
      out.push_back({c == '(' ? Tok::LParen : c == ')' ? Tok::RParen : c == ',' ? Tok::Comma : Tok::Dot, ""});
      ++i;
    } else {
      return std::unexpected(fail(std::string("matcher: unexpected character '") + c + "'"));
    }
  }
  out.push_back({Tok::End, ""});
  return out;
}

enum class Fn { KeyMatch, KeyMatch2, RegexMatch, G };

struct Node {
  enum Kind { Lit, Req, Pol, Not, And, Or, Eq, Ne, Call } kind;
  bool boolean = false;  // type of the value
  std::string text;      // literal
  size_t index = 0;      // field index
  Fn fn = Fn::KeyMatch;
  std::vector<std::unique_ptr<Node>> kids;
};
using NodeP = std::unique_ptr<Node>;

struct Defs {
  std::vector<std::string> req, pol;
  bool roles = false;
};

class Parser {
 public:
  Parser(std::vector<Token> toks, const Defs& d) : t_(std::move(toks)), d_(d) {}

  zerr::Result<NodeP> Parse() {
    auto n = orExpr();
    if (!n) return n;
    if (peek().kind != Tok::End) return std::unexpected(fail("matcher: unexpected trailing text"));
    if (!(*n)->boolean) return std::unexpected(fail("matcher: expression is not a condition"));
    return n;
  }

 private:
  const Token& peek() const { return t_[pos_]; }
  const Token& next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
  bool accept(Tok k) {
    if (peek().kind != k) return false;
    next();
    return true;
  }

  zerr::Result<NodeP> binary(Node::Kind kind, NodeP a, NodeP b) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->boolean = true;
    if ((kind == Node::And || kind == Node::Or) && (!a->boolean || !b->boolean))
      return std::unexpected(fail("matcher: && and || need conditions"));
    if ((kind == Node::Eq || kind == Node::Ne) && a->boolean != b->boolean)
      return std::unexpected(fail("matcher: == and != need values of one type"));
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return n;
  }

  zerr::Result<NodeP> orExpr() {
    auto a = andExpr();
    while (a && accept(Tok::Or)) {
      auto b = andExpr();
      if (!b) return b;
      a = binary(Node::Or, std::move(*a), std::move(*b));
    }
    return a;
  }

  zerr::Result<NodeP> andExpr() {
    auto a = unary();
    while (a && accept(Tok::And)) {
      auto b = unary();
      if (!b) return b;
      a = binary(Node::And, std::move(*a), std::move(*b));
    }
    return a;
  }

  zerr::Result<NodeP> unary() {
    if (accept(Tok::Not)) {
      auto a = unary();
      if (!a) return a;
      if (!(*a)->boolean) return std::unexpected(fail("matcher: ! needs a condition"));
      auto n = std::make_unique<Node>();
      n->kind = Node::Not;
      n->boolean = true;
      n->kids.push_back(std::move(*a));
      return n;
    }
    auto a = primary();
    if (!a) return a;
    if (peek().kind == Tok::Eq || peek().kind == Tok::Ne) {
      Node::Kind k = next().kind == Tok::Eq ? Node::Eq : Node::Ne;
      auto b = primary();
      if (!b) return b;
      return binary(k, std::move(*a), std::move(*b));
    }
    return a;
  }

  zerr::Result<NodeP> primary() {
    Token tok = next();
    if (tok.kind == Tok::LParen) {
      auto n = orExpr();
      if (n && !accept(Tok::RParen)) return std::unexpected(fail("matcher: missing )"));
      return n;
    }
    if (tok.kind == Tok::Str) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Lit;
      n->text = tok.text;
      return n;
    }
    if (tok.kind != Tok::Ident) return std::unexpected(fail("matcher: unexpected token"));
    if (accept(Tok::Dot)) {
      Token field = next();
      if (field.kind != Tok::Ident) return std::unexpected(fail("matcher: field name expected after ."));
      const std::vector<std::string>* defs = tok.text == "r" ? &d_.req : tok.text == "p" ? &d_.pol : nullptr;
      if (!defs) return std::unexpected(fail("matcher: unknown definition " + tok.text));
      auto it = std::find(defs->begin(), defs->end(), field.text);
      if (it == defs->end()) return std::unexpected(fail("matcher: unknown field " + tok.text + "." + field.text));
      auto n = std::make_unique<Node>();
      n->kind = tok.text == "r" ? Node::Req : Node::Pol;
      n->index = static_cast<size_t>(it - defs->begin());
      return n;
    }
    if (!accept(Tok::LParen)) return std::unexpected(fail("matcher: unknown name " + tok.text));
    static const std::map<std::string, Fn> fns = {
        {"keyMatch", Fn::KeyMatch}, {"keyMatch2", Fn::KeyMatch2}, {"regexMatch", Fn::RegexMatch}, {"g", Fn::G}};
    auto f = fns.find(tok.text);
    if (f == fns.end()) return std::unexpected(fail("matcher: unknown function " + tok.text));
    if (f->second == Fn::G && !d_.roles) return std::unexpected(fail("matcher: g() without a role definition"));
    auto n = std::make_unique<Node>();
    n->kind = Node::Call;
    n->fn = f->second;
    n->boolean = true;
    if (!accept(Tok::RParen)) {
      do {
        auto a = orExpr();
        if (!a) return a;
        if ((*a)->boolean) return std::unexpected(fail("matcher: " + tok.text + "() takes text arguments"));
        n->kids.push_back(std::move(*a));
      } while (accept(Tok::Comma));
      if (!accept(Tok::RParen)) return std::unexpected(fail("matcher: missing ) after arguments"));
    }
    if (n->kids.size() != 2) return std::unexpected(fail("matcher: " + tok.text + "() takes two arguments"));
    if (n->fn == Fn::RegexMatch && n->kids[1]->kind != Node::Pol && n->kids[1]->kind != Node::Lit)
      return std::unexpected(fail("matcher: the pattern of regexMatch() must come from the policy"));
    return n;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  const Defs& d_;
};

enum class Effect { AllowOverride, DenyOverride, AllowAndDeny };

}  // namespace

bool KeyMatch(std::string_view key, std::string_view pattern) {
  // '*' matches any run of characters; everything else literally.
  size_t k = 0, p = 0, starP = std::string_view::npos, starK = 0;
  while (k < key.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starK = k;
    } else if (p < pattern.size() && pattern[p] == key[k]) {
      ++p;
      ++k;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      k = ++starK;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool KeyMatch2(std::string_view key, std::string_view pattern) {
  // Turn ":name" segments into a one-segment wildcard, then KeyMatch with a
  // segment-aware check.
  std::string re;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) {
      size_t j = pattern.find('/', i);
      re += "[^/]+";
      i = j == std::string_view::npos ? pattern.size() : j;
    } else if (pattern[i] == '*') {
      re += ".*";
      ++i;
    } else {
      re += RE2::QuoteMeta(std::string(1, pattern[i]));
      ++i;
    }
  }
  return RE2::FullMatch(std::string(key), RE2(re));
}

struct Enforcer::Impl {
  Defs defs;
  std::optional<size_t> eftIndex;
  Effect effect = Effect::AllowOverride;
  NodeP matcher;
  std::vector<std::vector<std::string>> policies;
  std::map<std::string, std::vector<std::string>> inherits;  // user -> roles
  std::map<std::string, std::unique_ptr<RE2>> regexes;

  bool hasRole(const std::string& who, const std::string& role) const {
    if (who == role) return true;
    std::set<std::string> seen{who};
    std::deque<std::string> todo{who};
    while (!todo.empty()) {
      auto it = inherits.find(todo.front());
      todo.pop_front();
      if (it == inherits.end()) continue;
      for (const auto& r : it->second) {
        if (r == role) return true;
        if (seen.insert(r).second) todo.push_back(r);
      }
    }
    return false;
  }

  std::string_view str(const Node& n, const std::vector<std::string>& r, const std::vector<std::string>& p) const {
    switch (n.kind) {
      case Node::Lit: return n.text;
      case Node::Req: return r[n.index];
      case Node::Pol: return p[n.index];
      default: return {};
    }
  }

  bool cond(const Node& n, const std::vector<std::string>& r, const std::vector<std::string>& p) const {
    switch (n.kind) {
      case Node::Not: return !cond(*n.kids[0], r, p);
      case Node::And: return cond(*n.kids[0], r, p) && cond(*n.kids[1], r, p);
      case Node::Or: return cond(*n.kids[0], r, p) || cond(*n.kids[1], r, p);
      case Node::Eq:
      case Node::Ne: {
        bool eq = n.kids[0]->boolean ? cond(*n.kids[0], r, p) == cond(*n.kids[1], r, p)
                                     : str(*n.kids[0], r, p) == str(*n.kids[1], r, p);
        return n.kind == Node::Eq ? eq : !eq;
      }
      case Node::Call: {
        std::string_view a = str(*n.kids[0], r, p), b = str(*n.kids[1], r, p);
        switch (n.fn) {
          case Fn::KeyMatch: return KeyMatch(a, b);
          case Fn::KeyMatch2: return KeyMatch2(a, b);
          case Fn::G: return hasRole(std::string(a), std::string(b));
          case Fn::RegexMatch: {
            auto it = regexes.find(std::string(b));
            return it != regexes.end() && RE2::FullMatch(a, *it->second);
          }
        }
        return false;
      }
      default: return false;
    }
  }

  void collectPatterns(const Node& n, std::set<std::string>& lits, std::set<size_t>& cols) const {
    if (n.kind == Node::Call && n.fn == Fn::RegexMatch) {
      if (n.kids[1]->kind == Node::Lit) lits.insert(n.kids[1]->text);
      else cols.insert(n.kids[1]->index);
    }
    for (const auto& k : n.kids) collectPatterns(*k, lits, cols);
  }
};

namespace {

zerr::Error parseModel(std::string_view text, Enforcer::Impl& m) {
  std::map<std::string, std::string> sections;  // section -> "key = value"
  std::string section;
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      if (t.back() != ']') return fail("model line " + std::to_string(lineNo) + ": bad section header");
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      if (sections.count(section)) return fail("model: section [" + section + "] given twice");
      sections[section];
      continue;
    }
    if (section.empty()) return fail("model line " + std::to_string(lineNo) + ": text outside a section");
    if (!sections[section].empty()) return fail("model: section [" + section + "] has more than one line");
    sections[section] = t;
  }
  static const std::map<std::string, std::string> keys = {{"request_definition", "r"},
                                                          {"policy_definition", "p"},
                                                          {"role_definition", "g"},
                                                          {"policy_effect", "e"},
                                                          {"matchers", "m"}};
  std::map<std::string, std::string> values;
  for (const auto& [name, body] : sections) {
    auto k = keys.find(name);
    if (k == keys.end()) return fail("model: unknown section [" + name + "]");
    size_t eq = body.find('=');
    if (eq == std::string::npos || trim(std::string_view(body).substr(0, eq)) != k->second)
      return fail("model: section [" + name + "] must read \"" + k->second + " = ...\"");
    values[k->second] = trim(std::string_view(body).substr(eq + 1));
  }
  for (const char* need : {"r", "p", "e", "m"})
    if (values[need].empty()) return fail(std::string("model: missing definition ") + need);

  m.defs.req = splitList(values["r"]);
  m.defs.pol = splitList(values["p"]);
  for (const auto* list : {&m.defs.req, &m.defs.pol}) {
    std::set<std::string> seen;
    for (const auto& f : *list)
      if (f.empty() || !seen.insert(f).second) return fail("model: bad field list");
  }
  auto eft = std::find(m.defs.pol.begin(), m.defs.pol.end(), "eft");
  if (eft != m.defs.pol.end()) m.eftIndex = static_cast<size_t>(eft - m.defs.pol.begin());
  if (values.count("g")) {
    auto g = splitList(values["g"]);
    if (g != std::vector<std::string>{"_", "_"}) return fail("model: only the role definition \"g = _, _\" is supported");
    m.defs.roles = true;
  }

  std::string e;
  for (char c : values["e"])
    if (c != ' ' && c != '\t') e += c;
  if (e == "some(where(p.eft==allow))") m.effect = Effect::AllowOverride;
  else if (e == "!some(where(p.eft==deny))") m.effect = Effect::DenyOverride;
  else if (e == "some(where(p.eft==allow))&&!some(where(p.eft==deny))") m.effect = Effect::AllowAndDeny;
  else return fail("model: unsupported policy effect");

  auto toks = tokenize(values["m"]);
  if (!toks) return toks.error();
  Parser parser(std::move(*toks), m.defs);
  auto node = parser.Parse();
  if (!node) return node.error();
  m.matcher = std::move(*node);
  return {};
}

// One CSV line: comma-separated, trimmed, optionally double-quoted fields
// ("" inside quotes is one quote).
zerr::Result<std::vector<std::string>> csvFields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return std::unexpected(fail("unterminated quoted field"));
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] != ',') return std::unexpected(fail("text after a quoted field"));
    } else {
      size_t j = line.find(',', i);
      field = trim(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      i = j == std::string_view::npos ? line.size() : j;
    }
    out.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return out;
}

zerr::Error parsePolicy(std::string_view text, Enforcer::Impl& m) {
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto fields = csvFields(t);
    auto where = "policy line " + std::to_string(lineNo) + ": ";
    if (!fields) return fail(where + fields.error().text());
    std::string type = (*fields)[0];
    fields->erase(fields->begin());
    if (type == "p") {
      if (fields->size() != m.defs.pol.size())
        return fail(where + "expected " + std::to_string(m.defs.pol.size()) + " fields");
      if (m.eftIndex && (*fields)[*m.eftIndex] != "allow" && (*fields)[*m.eftIndex] != "deny")
        return fail(where + "effect must be allow or deny");
      m.policies.push_back(std::move(*fields));
    } else if (type == "g") {
      if (!m.defs.roles) return fail(where + "role line without a role definition");
      if (fields->size() != 2) return fail(where + "expected 2 fields");
      m.inherits[(*fields)[0]].push_back((*fields)[1]);
    } else {
      return fail(where + "unknown line type \"" + type + "\"");
    }
  }
  // Every pattern that regexMatch may see is compiled now, once.
  std::set<std::string> lits;
  std::set<size_t> cols;
  m.collectPatterns(*m.matcher, lits, cols);
  for (const auto& row : m.policies)
    for (size_t c : cols) lits.insert(row[c]);
  for (const auto& pat : lits) {
    auto re = std::make_unique<RE2>(pat, RE2::Quiet);
    if (!re->ok()) return fail("policy: bad pattern \"" + pat + "\": " + re->error());
    m.regexes.emplace(pat, std::move(re));
  }
  return {};
}

}  // namespace

Enforcer::Enforcer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Enforcer::~Enforcer() = default;

zerr::Result<std::shared_ptr<const Enforcer>> Enforcer::FromText(std::string_view model, std::string_view policy) {
  auto impl = std::make_unique<Impl>();
  if (auto e = parseModel(model, *impl)) return std::unexpected(e);
  if (auto e = parsePolicy(policy, *impl)) return std::unexpected(e);
  return std::shared_ptr<const Enforcer>(new Enforcer(std::move(impl)));
}

zerr::Result<std::shared_ptr<const Enforcer>> Enforcer::Load(const std::string& modelFile,
                                                            const std::string& policyFile) {
  auto model = zfile::ReadFile(modelFile);
  if (!model) return std::unexpected(model.error());
  auto policy = zfile::ReadFile(policyFile);
  if (!policy) return std::unexpected(policy.error());
  return FromText(*model, *policy);
}

zerr::Result<bool> Enforcer::Enforce(const std::vector<std::string>& request) const {
  const Impl& m = *impl_;
  if (request.size() != m.defs.req.size())
    return std::unexpected(fail("enforce: expected " + std::to_string(m.defs.req.size()) + " request values"));
  bool allowed = false, denied = false;
  for (const auto& row : m.policies) {
    if (!m.cond(*m.matcher, request, row)) continue;
    bool deny = m.eftIndex && row[*m.eftIndex] == "deny";
    (deny ? denied : allowed) = true;
    if (m.effect == Effect::AllowOverride && allowed) return true;
    if (m.effect != Effect::AllowOverride && denied) return false;
  }
  switch (m.effect) {
    case Effect::AllowOverride: return allowed;
    case Effect::DenyOverride: return !denied;
    case Effect::AllowAndDeny: return allowed && !denied;
  }
  return false;
}

}  // namespace rbac
