// Test certificates: a CA and a server certificate for 127.0.0.1/localhost,
// made with OpenSSL at run time into a directory of the test.
#pragma once

#include <string>

#include "tests/support/files.h"

namespace testsupport {

struct TestPki {
  std::string dir;
  std::string caFile;    // CA certificate (PEM)
  std::string certFile;  // server certificate (PEM), SAN localhost and 127.0.0.1
  std::string keyFile;   // server key (PEM)
};

// Creates the files under dir (which must exist). Aborts the test on failure.
TestPki MakeTestPki(const std::string& dir);

}  // namespace testsupport
