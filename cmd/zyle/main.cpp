// zyle: seals a text ("-e") or opens a sealed text ("-d") with the key that
// the deployment configures (see pkg/util/encrypt). Everything, failures
// included, goes to standard output.
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/util/encrypt/encrypt.h"

namespace {

constexpr std::string_view kUsage =
    "Usage : zyle  -e|-d|-h <string>\n"
    "    -e         -- Encrypt the string\n"
    "    -d         -- Decrypt the string\n"
    "    -h         -- Show usage\n";

void print(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    print("\n");
    print(kUsage);
    print("\n");
    return 1;
  }
  const std::string_view mode = argv[1];
  const std::string_view arg = argv[2];
  if (mode != "-e" && mode != "-d") {
    print("Invalid commandline\n");
    print(kUsage);
    print("\n");
    return 1;
  }
  const bool sealing = mode == "-e";
  const std::string_view failure = sealing ? "Error encrypting: " : "Error decrypting: ";

  auto key = encrypt::LoadKey();
  if (!key) {
    print(std::string(failure) + key.error().text() + "\n");
    return 1;
  }
  auto result = sealing ? encrypt::Encrypt(arg, key->bytes()) : encrypt::Decrypt(arg, key->bytes());
  if (!result) {
    print(std::string(failure) + result.error().text() + "\n");
    return 1;
  }
  print(*result + "\n");
  return 0;
}
