// Whole-file reads and writes for test fixtures.
#pragma once

#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with data.
void WriteFile(const std::string& path, const std::string& data);
// Writes an executable script (0755), making its directory first.
void WriteExec(const std::string& path, const std::string& text);

}  // namespace testsupport
