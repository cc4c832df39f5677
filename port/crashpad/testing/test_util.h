// Helpers of the tests that run real handler and crasher processes.
#ifndef PORT_CRASHPAD_TESTING_TEST_UTIL_H_
#define PORT_CRASHPAD_TESTING_TEST_UTIL_H_

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace crashpad {
namespace testing {

struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs argv with the environment changed by `env` (each name set to its
// value, replacing the inherited one); collects stdout.
inline ChildResult RunChildWithEnv(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& s : copy) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  ChildResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Runs argv with XDG_RUNTIME_DIR = runtime_dir; collects stdout.
inline ChildResult RunChild(const std::vector<std::string>& args,
                            const std::string& runtime_dir) {
  return RunChildWithEnv(args, {{"XDG_RUNTIME_DIR", runtime_dir}});
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing
}  // namespace crashpad

#endif  // PORT_CRASHPAD_TESTING_TEST_UTIL_H_
