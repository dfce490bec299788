// zylc, the on-prem client: serves the on-prem tree to the cloud side
// through the server's session hub.
#include <csignal>
#include <thread>

#include "app/zylrpc/snapshot_c.h"
#include "cmd/client/command/command.h"
#include "pkg/clib/client.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zlog/log.h"
#include "pkg/zylauth/zylauth.h"

namespace {

// Single sign-on for the handshake: the stored record, renewed when due,
// else an interactive login. The handshake carries the renewed access
// token of the record's PKCE answer.
struct SSOLogin : clib::TokenLogin {
  static zerr::Result<clib::Credentials> of(const zylauth::ZylTokenFormat& r, zerr::Error err) {
    if (err) return zerr::Fail(err);
    return clib::Credentials{zylauth::GetToken(r), zylauth::GetUser(r), zylauth::GetEmail(r)};
  }
  zerr::Result<clib::Credentials> RefreshSSO() override {
    zylauth::ZylTokenFormat r;
    auto err = zylauth::RefreshSSO(r);
    return of(r, err);
  }
  zerr::Result<clib::Credentials> LoginSSO() override {
    zylauth::ZylTokenFormat r;
    auto err = zylauth::LoginSSO(r);
    return of(r, err);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  envstore::Init();
  // This program makes no snapshots: a request for one ends it.
  zyl_register_snapshot_routine(zyl_snapshot_stub);
  zlog::SetStderr();
  auto conf = command::ParseCmd(argc, argv);
  limit::MaxFileLimit();
  auto client = clib::Client::New(conf);
  client->SetLogin(std::make_shared<SSOLogin>());
  clib::Setlogfile();
  client->RunClient();
}
