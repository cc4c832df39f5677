/*
 * Runs a function or a program in a child process and returns its standard output, standard error
 * and exit state. RunForked connects two pipes, forks and leaves the reading and waiting to
 * Collect; RunProgram prepares arguments and environment, then executes the program inside
 * RunForked.
 */
#include "base/test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace base {
namespace testing {
namespace {

// Reads until end of file and closes the descriptor. End of file comes only once every write end
// of the pipe is closed, in the parent too.
std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Both pipes are drained at the same time, and before waiting. Otherwise a child that filled one
// pipe would block while the parent waited on the other or on its exit.
ProcessResult Collect(pid_t pid, int out_fd, int err_fd) {
  ProcessResult result;
  std::thread out_reader([&] { result.out = ReadAll(out_fd); });
  result.err = ReadAll(err_fd);
  out_reader.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult RunForked(const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    // The child leaves through _exit, which skips exit handlers and does not flush stdio, so a
    // body using buffered output must flush it itself.
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Collect(pid, out[0], err[0]);
}

ProcessResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // Everything the child needs is built before fork.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited variables named in env are left out, so an empty value there removes the variable
    // altogether.
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change from here on.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Exit code 127 tells the caller that execve failed.
  return RunForked([&] {
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testing
}  // namespace base
