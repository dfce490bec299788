// Interoperation with the stock OpenSSH server on loopback: key exchange,
// both ciphers, password login (right and wrong), a rekey, and the host
// key's fingerprint against ssh-keygen. Needs root (it creates a throwaway
// user) and /usr/sbin/sshd; skipped otherwise.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/sshx/crypto.h"
#include "pkg/util/subproc/subproc.h"
#include "tests/sshx/harness.h"
#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace sshxtest {
namespace {

namespace fs = std::filesystem;

subproc::Output RunTool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  subproc::Options o;
  o.argv = std::move(argv);
  o.input = std::move(input);
  return subproc::Run(o);
}

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user";
    if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/sshd is not installed (openssh-server)";
    char tmpl[] = "/tmp/sshx-sshd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    user_ = "zylsshx" + std::to_string(getpid());
    fs::create_directories("/run/sshd");
    auto add = RunTool({"useradd", "-M", "-N", "-s", "/bin/sh", user_});
    ASSERT_FALSE(add.error) << add.error.text() << add.err;
    userMade_ = true;
    auto pw = RunTool({"chpasswd"}, user_ + ":" + password_ + "\n");
    ASSERT_FALSE(pw.error) << pw.error.text() << pw.err;

    auto key = sshx::EcdsaP256Generate();
    ASSERT_TRUE(key);
    auto blob = sshx::EcdsaP256PublicBlob(key->get());
    ASSERT_TRUE(blob);
    fingerprint_ = sshx::Md5Fingerprint(*blob);
    keyPath_ = dir_ + "/host_ecdsa_key";
    BIO* b = BIO_new_file(keyPath_.c_str(), "w");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    BIO_free(b);
    chmod(keyPath_.c_str(), 0600);

    {
      Loop l;
      tcp::acceptor a(l.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = a.local_endpoint().port();
    }
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << keyPath_
        << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
           "UsePAM no\nPermitRootLogin no\nAllowUsers "
        << user_ << "\nStrictModes no\nPidFile " << dir_ << "/sshd.pid\nLogLevel VERBOSE\n";
    cfg.close();
    sshd_ = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
        .argv = {"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"},
        .env = testsupport::EnvWith({}),
        .stopSignal = SIGTERM});
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::CanConnect(port_) || !sshd_->Running(); },
                                     std::chrono::seconds(10)));
    ASSERT_TRUE(sshd_->Running()) << "sshd did not start listening: " << Log();
  }
  void TearDown() override {
    sshd_.reset();
    if (userMade_) RunTool({"userdel", user_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Log() {
    std::ifstream f(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Our client against the sshd: the login's outcome, and the fingerprint it saw.
  std::shared_ptr<sshx::Conn> Login(Loop& loop, std::string password, std::string cipher, Side& side,
                                    std::string& seen) {
    tcp::socket s(asio::make_strand(loop.ioc));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    sshx::ClientConfig c;
    c.ident = "SSH-2.0-zylsshx_test";
    c.user = user_;
    c.password = std::move(password);
    c.ciphers = {std::move(cipher)};
    c.checkHostKey = [&seen](std::string_view, const std::string& fp) {
      seen = fp;
      return zerr::Error();
    };
    side.conn = sshx::Conn::Client(sshx::TcpStream(std::move(s)), c);
    side.Start();
    return side.conn;
  }

  std::string dir_, user_, keyPath_, fingerprint_;
  std::string password_ = "Zs-7d1ee3c1-pw";
  unsigned short port_ = 0;
  bool userMade_ = false;
  std::unique_ptr<testsupport::Child> sshd_;
};

TEST_F(SshdTest, KeyExchangeAndPasswordLogin) {
  // ssh-keygen's MD5 fingerprint of the key file is ours.
  auto kg = RunTool({"ssh-keygen", "-l", "-E", "md5", "-f", keyPath_});
  ASSERT_FALSE(kg.error) << kg.error.text() << kg.err;
  EXPECT_NE(kg.out.find("MD5:" + fingerprint_ + " "), std::string::npos) << kg.out << " vs " << fingerprint_;

  Loop loop;
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    Side side;
    std::string seen;
    auto conn = Login(loop, password_, cipher, side, seen);
    auto r = Wait(side.readyF);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->text() << "\n" << Log();
    EXPECT_EQ(seen, fingerprint_);
    EXPECT_TRUE(conn->PeerIdent().starts_with("SSH-2.0-OpenSSH")) << conn->PeerIdent();
    // sshd answers a request it does not know with failure; after a new key
    // exchange it still does.
    for (int round = 0; round < 2; round++) {
      std::promise<std::pair<zerr::Error, bool>> p;
      auto f = p.get_future();
      conn->Request("ping", true, "", [&p](zerr::Error e, bool ok, std::string) { p.set_value({e, ok}); });
      auto a = Wait(f);
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->first) << a->first.text() << "\n" << Log();
      EXPECT_FALSE(a->second);
      conn->Rekey();
    }
    conn->Close();
    ASSERT_TRUE(Wait(side.closedF));
  }
}

TEST_F(SshdTest, WrongPasswordRefused) {
  Loop loop;
  Side side;
  std::string seen;
  Login(loop, "not-the-password", "aes128-gcm@openssh.com", side, seen);
  auto r = Wait(side.readyF, 60);
  ASSERT_TRUE(r);
  EXPECT_NE(r->text().find("unable to authenticate"), std::string::npos) << r->text();
}

}  // namespace
}  // namespace sshxtest
