// The infrastructure-script runner: the phase table, the command line and
// environment of one run of the deployment's `terraform_infra.sh`, the
// variables file that hands a record to the script, and the three-step
// phase run (configure, run, read outputs).
//
// The runner never fails a request itself: every failure comes back as a
// Stdio whose `error` is not empty. Runs happen on the calling thread (an
// HTTP worker) and wait for the script's end; output is held in memory.
//
// What reaches the script from a request is checked first (CheckName,
// CheckEmail, and no NUL anywhere in the command line or environment): a
// refused value runs nothing.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/settings.h"
#include "model/records.h"
#include "pkg/util/zerr/error.h"

namespace project {

// One row of the phase table.
struct terraData {
  std::string ConfigFlag;
  std::string Command;
  std::string OutputCmd;
  std::vector<std::string> Output;
};

// The phase table, made at first use and never changed.
const std::map<std::string, terraData>& Terra();

// n bytes of the system's secure random source as 2n lower-case hex digits.
std::string randToken(int n);

// The compact JSON text re-indented as the variables file carries it: one
// blank per level, "key": value, empty objects and lists kept as {} and [].
std::string IndentJSON(std::string_view compact);

// Writes the variables file "/tmp/<24 hex>tfvars.json" (new, mode 0600,
// never through a link). On failure: no path and the Stdio that tells why
// (a partial file is removed).
std::pair<std::string, model::Stdio> jsonDataToFile(std::string_view bytes);

// A file under /tmp that removes itself when it goes out of scope (the
// variables and key files: no way out of a run leaves one behind).
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { Remove(); }
  const std::string& path() const { return path_; }
  void Remove();
  // Gives the file up without removing it.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

// Creates "/tmp/<24 hex><suffix>" with the content: O_EXCL|O_NOFOLLOW,
// mode 0600. On failure the partial file is gone and the error says which
// step failed (openFailed: the create, else the write).
struct SecretFileResult {
  TempFile file;
  zerr::Error err;
  bool openFailed = false;
};
SecretFileResult WriteSecretFile(std::string_view content, std::string_view suffix);

// The credential entries of an account, in the order cloud id, cloud key,
// user-key flag, subscription id, tenant id (absent entries are empty).
std::array<std::string, 5> getCustomerKeyString(const settings::Infra& s, const model::CloudKey& account);

// "sanitised" e-mail: its first six characters after removing every
// character that is not an ASCII letter, digit or blank.
std::string SanitizeEmail(std::string_view email);

// The environment of a script run: base (the server's own), then the
// credential entries, ZYLVANTA_SITE, TF_VAR_terraformroot,
// TF_VAR_terraformregion, TF_VAR_cloudkeyprovider,
// TF_VAR_zylvanta_block_outbound and TF_VAR_zyllist. An appended entry
// replaces an inherited one of the same name (it keeps its own, later,
// place); empty entries are dropped.
std::vector<std::string> ScriptEnv(const settings::Infra& s, const std::vector<std::string>& base,
                                   std::string_view region, const model::User& user, const model::CloudKey& account);

// `base` followed by `extra`, later entries replacing earlier ones of the
// same name, empty entries dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// Root joined with "terraform_infra.sh".
std::string ScriptPath(const settings::Infra& s);

// Checks on values from a request that reach a path, an argument or a
// TF_VAR_* entry. An empty text means the value is acceptable.
// CheckName: not empty, not ".", at most 128 bytes, no "/", "..", NUL,
// control characters or a leading "-". CheckUserId: the same but may be
// empty and up to 256 bytes. CheckEmail: at most 256 bytes, no '"', '\\',
// control characters, "${" or "%{" (the e-mail is placed between double
// quotes in an HCL value).
std::string CheckName(std::string_view what, std::string_view v);
std::string CheckUserId(std::string_view v);
std::string CheckEmail(std::string_view v);
// Checks the caller's identity fields together.
std::string CheckUser(const model::User& u);

// Replaces private keys and credentials in text that is about to be logged
// or echoed (PEM private-key blocks, base64 of one, and the values of JSON
// members such as "private_key", "key", "secret", "password").
std::string Redact(std::string_view text);

// One script run: argv = [ScriptPath, Provider, sub, user id, project,
// args...], started without a shell, standard input empty, both outputs
// captured whole. `error` is "exit status N" or the start error. The
// "Executing..." log line shows control characters of the arguments as
// escapes (\n, \t, \xNN).
model::Stdio terraRun(const settings::Infra& s, std::string_view region, const model::User& user,
                      const model::CloudKey& account, std::string_view project, std::string_view sub,
                      const std::vector<std::string>& args);

// The same with an explicit environment (the orven run).
model::Stdio RunScript(const settings::Infra& s, std::vector<std::string> argv, std::vector<std::string> env);

// The output subcommand: the run's standard output, or nothing on failure
// or an empty selector.
std::optional<std::string> output(const settings::Infra& s, const model::User& user, const model::CloudKey& account,
                                  std::string_view project, std::string_view selector);

// One phase run: config with the variables file, the phase's command, then
// its outputs. Returns the output bytes (none when the phase has no output
// selector or a step failed) and the Stdio of the command step (or of the
// failing step).
template <class Record>
std::pair<std::optional<std::string>, model::Stdio> runTerraPhase(const settings::Infra& s, std::string_view region,
                                                                   const model::User& user, std::string_view phase,
                                                                   const model::CloudKey& account,
                                                                   std::string_view project, const Record& record);

// The non-template part of runTerraPhase, given the record's JSON text.
std::pair<std::optional<std::string>, model::Stdio> RunPhaseJSON(const settings::Infra& s, std::string_view region,
                                                                  const model::User& user, std::string_view phase,
                                                                  const model::CloudKey& account,
                                                                  std::string_view project, std::string_view json);

template <class Record>
std::pair<std::optional<std::string>, model::Stdio> runTerraPhase(const settings::Infra& s, std::string_view region,
                                                                   const model::User& user, std::string_view phase,
                                                                   const model::CloudKey& account,
                                                                   std::string_view project, const Record& record) {
  return RunPhaseJSON(s, region, user, phase, account, project, zjson::Marshal(record));
}

}  // namespace project
