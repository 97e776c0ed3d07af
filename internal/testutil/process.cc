/*
 * Starts a program with fork and execve and watches it by polling. The constructor writes the
 * input file and points the child's three standard streams at files in a temporary folder; the
 * waiting methods reread those files and ask for the exit status every 100 ms. Ended is where they
 * learn of the exit, and it sets exited_, which keeps later calls from using a pid that is already
 * reaped.
 */
#include "internal/testutil/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zv::testutil {

namespace {

// A file that doesn't exist yet reads as empty, so polling may begin before the child has created
// its outputs.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Child::Child(const std::string& program, std::vector<std::string> args,
             std::map<std::string, std::string> env, const std::string& input) {
  char tmpl[] = "/tmp/zv-child.XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::ofstream(dir_ + "/stdin", std::ios::binary) << input;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH"}) {
    // emplace leaves an existing key alone, so a PATH given by the test wins over the inherited
    // one.
    if (const char* v = std::getenv(keep)) env.emplace(keep, v);
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  env_s.reserve(env.size());
  for (const auto& [k, v] : env) env_s.push_back(fmt::format("{}={}", k, v));
  std::vector<char*> argv, envp;
  // These pointers refer to the strings' own buffers, so argv_s and env_s must not change from
  // here on. Everything is allocated before the fork, since another thread may hold the heap's
  // lock at that moment.
  for (auto& s : argv_s) argv.push_back(s.data());
  for (auto& s : env_s) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    // execve doesn't search PATH, so program must be a path.
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

bool Child::Ended() {
  if (exited_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  // A child ended by SIGKILL, signal 9, gives 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int Child::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return code_;
}

bool Child::WaitFor(const std::string& file, const std::string& text,
                    std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the file is read: output written just before the exit is then still found. In
    // the other order it could be missed.
    bool ended = Ended();
    if (ReadWhole(dir_ + "/" + file).find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor("stdout", text, limit);
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor("stderr", text, limit);
}

void Child::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

std::string Child::Stdout() const { return ReadWhole(dir_ + "/stdout"); }
std::string Child::Stderr() const { return ReadWhole(dir_ + "/stderr"); }

}  // namespace zv::testutil
