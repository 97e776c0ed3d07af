#pragma once

// A program run as a child process by a test: its environment only what the test gives (plus
// PATH and the sanitizers' settings), its standard input a file, its outputs files in a
// temporary folder that goes with it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zv::testutil {

class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args,
        std::map<std::string, std::string> env, const std::string& input = "");
  // Kills the child when it is still running, and removes the folder of its outputs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code (128 + the signal when a signal ended it); -1, with the child left running,
  // when it has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::minutes(1));
  // Wait up to `limit` for `text` to appear on standard output (error); false when the child
  // ended without it.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::minutes(1));
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::minutes(1));
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool WaitFor(const std::string& file, const std::string& text, std::chrono::milliseconds limit);
  // Whether the child has ended, collecting its status once.
  bool Ended();

  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace zv::testutil
