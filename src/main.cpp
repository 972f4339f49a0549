#include "main.h"

#ifndef MFS_SSHD_NO_ENTRY
int main() {
  return 1;
}
#endif
