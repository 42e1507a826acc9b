/* The peer of the verification figure: reads a file to its end in
 * 4096-byte chunks into OpenSSL's SHA-256, as the service does.
 * Prints the digest and the seconds from open to digest. */
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 4096 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sha256-chunks FILE\n");
    return 2;
  }
  const double started = now();
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == NULL || EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1) return 1;
  unsigned char buffer[CHUNK];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      perror("read");
      return 1;
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx, buffer, (size_t)got) != 1) return 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return 1;
  const double seconds = now() - started;
  EVP_MD_CTX_free(ctx);
  for (unsigned int i = 0; i < length; ++i) printf("%02x", digest[i]);
  printf(" %.6f\n", seconds);
  return 0;
}
