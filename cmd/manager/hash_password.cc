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

// Turns off the terminal's echo on standard input for as long as it lives.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<void> HashPassword(std::istream& in, bool terminal, std::ostream& out,
                          std::ostream& prompt) {
  std::string password;
  if (terminal) {
    prompt << "Password: " << std::flush;
    {
      NoEcho no_echo;
      std::getline(in, password);
    }
    prompt << '\n' << std::flush;
    if (in.bad() || (in.fail() && !in.eof())) return Error("read password: read failed");
  } else {
    std::getline(in, password);
    if (in.bad()) return Error("read password: read failed");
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
