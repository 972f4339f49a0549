#include "builtins/processes.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace mfs {
namespace {

// Numbers are never given twice while the server runs; they start where a young system's
// process numbers would be, so that they read like the ones TRAMP knows.
constexpr int kFirstPid = 1000;

struct Table {
  std::mutex mutex;
  std::map<int, ShellProcess*> rows;
  int next = kFirstPid;
};

Table& TheTable() {
  static Table table;
  return table;
}

int Register(ShellProcess* process) {
  Table& table = TheTable();
  const std::lock_guard lock(table.mutex);
  const int pid = table.next++;
  table.rows.emplace(pid, process);
  return pid;
}

}  // namespace

ShellProcess::ShellProcess() : pid_(Register(this)) {}

ShellProcess::~ShellProcess() {
  Table& table = TheTable();
  const std::lock_guard lock(table.mutex);
  table.rows.erase(pid_);
}

void ShellProcess::WakeWith(std::function<void()> wake) {
  const std::lock_guard lock(TheTable().mutex);
  wake_ = std::move(wake);
}

bool SendSignal(int pid, int signal) {
  Table& table = TheTable();
  const std::lock_guard lock(table.mutex);
  const auto row = table.rows.find(std::abs(pid));
  if (row == table.rows.end()) {
    return false;
  }
  if (signal != 0) {
    ShellProcess& process = *row->second;
    process.pending_.store(signal);
    if (process.wake_) {
      process.wake_();
    }
  }
  return true;
}

}  // namespace mfs
