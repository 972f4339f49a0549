// mfs-sshd: the program's entry point; start-up is in main/.
#include "main/main.h"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return mfs::Main(args);
}
