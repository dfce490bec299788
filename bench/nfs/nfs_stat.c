/* Looks up and reads the attributes of every path named in a list file
 * (one a line, relative to the URL's directory), one after another through
 * libnfs, as `ls -l` or `find -printf` does per entry: a lookup and the
 * attributes. Prints the number of entries; the first failure ends the run
 * with its path and error.
 *
 *   nfs_stat nfs://127.0.0.1/export/dir?version=4&nfsport=N LISTFILE
 * Built by bench/nfs/run.sh (cc nfs_stat.c -lnfs). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>

#include <nfsc/libnfs.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s NFS-URL LISTFILE\n", argv[0]);
    return 2;
  }
  struct nfs_context *nfs = nfs_init_context();
  if (!nfs) {
    fprintf(stderr, "nfs_init_context failed\n");
    return 1;
  }
  struct nfs_url *u = nfs_parse_url_dir(nfs, argv[1]);
  if (!u) {
    fprintf(stderr, "url: %s\n", nfs_get_error(nfs));
    return 1;
  }
  if (nfs_mount(nfs, u->server, u->path) != 0) {
    fprintf(stderr, "mount: %s\n", nfs_get_error(nfs));
    return 1;
  }
  FILE *f = fopen(argv[2], "r");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  char *line = NULL;
  size_t cap = 0;
  ssize_t len;
  long n = 0;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
    if (len == 0) continue;
    struct nfs_stat_64 st;
    if (nfs_lstat64(nfs, line, &st) != 0) {
      fprintf(stderr, "%s: %s\n", line, nfs_get_error(nfs));
      return 1;
    }
    ++n;
  }
  printf("%ld\n", n);
  free(line);
  fclose(f);
  nfs_destroy_url(u);
  nfs_destroy_context(nfs);
  return 0;
}
