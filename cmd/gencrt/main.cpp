// gencrt: makes a CA certificate ("ca") or a regular certificate ("cert")
// with its private key. See pkg/clib/cert for the work itself.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/clib/cert/flagset.h"
#include "pkg/clib/cert/gencrt.h"
#include "pkg/clib/cert/timeval.h"

namespace {

void printErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

std::string programUsage(const std::string& prog) {
  return fmt::format(
      "{0} is a tool for generating certificates.\n"
      "Usage:\n"
      "\t{0} <command> [arguments]\n"
      "The commands are:\n"
      "\tca     generate a CA certificate\n"
      "\tcert   generate a regular certificate\n"
      "Use {0} <command> -h for help about that command.\n",
      prog);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prog = argc > 0 ? argv[0] : "gencrt";
  const std::string command = argc > 1 ? argv[1] : "";
  if (command != "ca" && command != "cert") {
    printErr(programUsage(prog));
    return 2;
  }
  const cert::Kind kind = command == "ca" ? cert::Kind::CA : cert::Kind::Leaf;

  cert::Options o;
  cert::FlagSet fs(prog + " " + command);
  auto listFlag = [&fs](const std::string& name, std::vector<std::string>* list, const std::string& usage) {
    fs.Var(name, [list](const std::string& v) {
      list->push_back(v);
      return zerr::Error{};
    }, usage);
  };
  auto timeFlag = [&fs](const std::string& name, std::optional<std::int64_t>* target, const std::string& usage) {
    fs.Var(name, [target](const std::string& v) {
      auto t = cert::ParseRFC3339(v);
      if (!t) return t.error();
      *target = *t;
      return zerr::Error{};
    }, usage);
  };

  fs.String("cn", &o.commonName, "", "common name");
  fs.String("c", &o.country, "", "country code");
  fs.Duration("d", &o.durationNs, 0, "certificate duration");
  fs.String("key-algo", &o.keyAlgo, "ecdsa", "key algorithm:\n  - ecdsa\n  - rsa\n");
  timeFlag("nb", &o.notBefore, "the earliest time on which the certificate is valid");
  timeFlag("na", &o.notAfter, "the time past which the certificate is no longer valid");
  listFlag("o", &o.organizations, "organization");
  listFlag("ou", &o.units, "organizational unit");
  fs.String("out", &o.out, "", "base name for the output");
  if (kind == cert::Kind::Leaf) {
    fs.String("ca", &o.ca, "", "base name for the CA files");
    listFlag("dns", &o.dnsNames, "DNS name");
    fs.Var("ip", [&o](const std::string& v) {
      auto ip = cert::ParseIP(v);
      if (!ip) return ip.error();
      o.ips.push_back(std::move(*ip));
      return zerr::Error{};
    }, "IP address");
    listFlag("usage", &o.usages, "how the certificate will be used:\n  - code-signing\n  - server-auth\n");
  }

  std::vector<std::string> args(argv + 2, argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == cert::FlagSet::Outcome::Help) {
    printErr(fs.Usage());
    return 0;
  }
  if (parsed.outcome == cert::FlagSet::Outcome::Error) {
    printErr(parsed.message + "\n" + fs.Usage());
    return 2;
  }

  auto err = cert::Generate(kind, std::move(o), [](std::string_view line) { printErr(std::string(line) + "\n"); });
  if (err) {
    printErr(err.text() + "\n");
    return 1;
  }
  return 0;
}
