// Benchmarks that measure a fresh process start this program again in a mode of its own
// and read what the child reports.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kvr_bench {

// Runs args[0] with args and returns what it wrote to its descriptor `fd` (1 or 2).
// Ends the benchmark program when the child cannot start, or exits otherwise than with 0
// and must_succeed is set.
inline std::string child_output(std::vector<std::string> args, int fd, bool must_succeed) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) std::exit(1);
  return text;
}

}  // namespace kvr_bench
