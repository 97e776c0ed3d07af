#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <string>

#include "cmd/manager/app.h"
#include "internal/manager/auth/principal.h"

namespace zv::manager {

namespace {

constexpr size_t kMinPasswordBytes = 8;
// More than any password; a larger input is refused before it is hashed.
constexpr size_t kMaxPasswordInput = size_t{64} * 1024;

// The terminal settings to put back when a signal ends the process while echo is off.
termios saved_terminal{};

extern "C" void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns off the terminal's echo on standard input for as long as it lives. SIGINT and
// SIGTERM meanwhile put the echo back before they end the process as they would have.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    saved_terminal = saved_;
    struct sigaction sa {};
    sa.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool active_ = false;
};

// The input up to (not including) the first line feed, or to its end; at most
// kMaxPasswordInput bytes are read.
Result<std::string> ReadLine(std::istream& in) {
  std::string line;
  char c;
  while (in.get(c)) {
    if (c == '\n') return line;
    if (line.size() == kMaxPasswordInput) {
      return Errorf("read password: input longer than {} bytes", kMaxPasswordInput);
    }
    line.push_back(c);
  }
  if (in.bad()) return Error("read password: read failed");
  return line;
}

}  // namespace

Result<void> HashPassword(std::istream& in, bool terminal, std::ostream& out,
                          std::ostream& prompt) {
  Result<std::string> read = std::string();
  if (terminal) {
    prompt << "Password: " << std::flush;
    {
      NoEcho no_echo;
      read = ReadLine(in);
    }
    prompt << '\n' << std::flush;
  } else {
    read = ReadLine(in);
  }
  ZV_ASSIGN_OR_RETURN(std::string password, std::move(read));
  if (!terminal) {
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
  }
  if (password.size() < kMinPasswordBytes) {
    return Error("password must be at least 8 characters");
  }
  ZV_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(password));
  out << hash << '\n' << std::flush;
  if (!out) return Error("write hash: output failed");
  return Ok();
}

}  // namespace zv::manager
