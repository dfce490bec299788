// Writes through an NFSv4 export with libnfs, for bench/nfs/run.sh. NFSv4
// WRITEs of libnfs 4.0 must stay below about 3.9 KB, so a large file goes
// as many small writes kept in flight at once.
//
//   zylnfswrite URL PATH SRC       one file: SRC (local) to PATH in the
//                                  export; prints "write S close S" (the
//                                  close includes the module's write-back)
//   zylnfswrite URL DIR --many N B N files of B bytes created in DIR, each
//                                  written and closed in turn; prints "S"
// URL: nfs://127.0.0.1/<pseudo>?version=4&nfsport=<port>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void Die(const std::string& what, nfs_context* nfs) {
  std::fprintf(stderr, "zylnfswrite: %s: %s\n", what.c_str(), nfs ? nfs_get_error(nfs) : "");
  std::exit(1);
}

// Writes data to an open file in pieces of `piece`, `depth` in flight.
void WriteAll(nfs_context* nfs, nfsfh* fh, const char* data, size_t size) {
  constexpr size_t piece = 3584;
  constexpr int depth = 128;
  struct Flight {
    int inFlight = 0;
    bool failed = false;
  } f;
  auto done = [](int err, nfs_context*, void*, void* priv) {
    auto* fl = static_cast<Flight*>(priv);
    --fl->inFlight;
    if (err < 0) fl->failed = true;
  };
  size_t next = 0;
  while (next < size || f.inFlight > 0) {
    while (next < size && f.inFlight < depth) {
      size_t n = std::min(piece, size - next);
      if (nfs_pwrite_async(nfs, fh, next, n, data + next, done, &f) != 0) Die("queue write", nfs);
      ++f.inFlight;
      next += n;
    }
    pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (::poll(&p, 1, 60000) <= 0) Die("no answer within 60 s", nfs);
    if (nfs_service(nfs, p.revents) < 0) Die("service", nfs);
    if (f.failed) Die("write", nfs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 6 && std::string(argv[3]) == "--many")) {
    std::fprintf(stderr, "usage: zylnfswrite URL PATH SRC | zylnfswrite URL DIR --many N BYTES\n");
    return 2;
  }
  nfs_context* nfs = nfs_init_context();
  if (!nfs) Die("nfs_init_context", nullptr);
  nfs4_set_client_name(nfs, ("zylnfswrite-" + std::to_string(::getpid())).c_str());
  nfs_url* u = nfs_parse_url_dir(nfs, argv[1]);
  if (!u) Die("url", nfs);
  if (nfs_mount(nfs, u->server, u->path) != 0) Die("mount", nfs);
  nfs_destroy_url(u);

  if (argc == 4) {
    int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) Die(std::string("open ") + argv[3], nullptr);
    std::vector<char> data(static_cast<size_t>(st.st_size));
    for (size_t got = 0; got < data.size();) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) Die(std::string("read ") + argv[3], nullptr);
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    nfsfh* fh = nullptr;
    auto t0 = Clock::now();
    if (nfs_create(nfs, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644, &fh) != 0) Die("create", nfs);
    WriteAll(nfs, fh, data.data(), data.size());
    double write = Since(t0);
    auto t1 = Clock::now();
    if (nfs_close(nfs, fh) != 0) Die("close", nfs);
    std::printf("write %.3f close %.3f\n", write, Since(t1));
  } else {
    long count = std::atol(argv[4]);
    std::string body(static_cast<size_t>(std::atol(argv[5])), 'z');
    // The seconds of each step summed over the files go to stderr: where a
    // file's time goes, as the client sees it.
    double create = 0, write = 0, close = 0, blockCreate = 0, blockClose = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
      std::string path = std::string(argv[2]) + "/f" + std::to_string(i);
      nfsfh* fh = nullptr;
      auto c0 = Clock::now();
      if (nfs_create(nfs, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &fh) != 0) Die("create " + path, nfs);
      create += Since(c0);
      auto w0 = Clock::now();
      WriteAll(nfs, fh, body.data(), body.size());
      write += Since(w0);
      auto x0 = Clock::now();
      if (nfs_close(nfs, fh) != 0) Die("close " + path, nfs);
      close += Since(x0);
      // Per thousand files as well: a cost that grows with the number of
      // entries already in the directory shows as a rising figure.
      if ((i + 1) % 1000 == 0 && count > 1000) {
        std::fprintf(stderr, "zylnfswrite: files %ld-%ld: create %.3f s, close %.3f s\n", i - 999, i,
                     create - blockCreate, close - blockClose);
        blockCreate = create;
        blockClose = close;
      }
    }
    std::printf("%.3f\n", Since(t0));
    std::fprintf(stderr, "zylnfswrite: %ld files: create %.3f s, write %.3f s, close %.3f s\n", count, create, write,
                 close);
  }
  nfs_destroy_context(nfs);
  return 0;
}
