// corvane-without-noreplace <program> <args>...: runs the program as on a
// file system without RENAME_NOREPLACE (renameat2 with it fails EINVAL).
#include <unistd.h>

#include <cstdio>

#include "testing.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvane-without-noreplace <program> <args>...\n");
    return 2;
  }
  if (!corvane::testing::deny_rename_noreplace()) {
    std::perror("corvane-without-noreplace: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::perror("corvane-without-noreplace: exec");
  return 127;
}
