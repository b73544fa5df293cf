/*
 * Helpers for tests that borrow process or system state and give it back: temporary directories,
 * environment variables, the time zone, the umask, loopback ports and the standard streams. The
 * scoped types take the state in the constructor and restore or release it in the destructor, so
 * nested objects must end in reverse order. Environment, umask and descriptors belong to the whole
 * process, so a change reaches every thread.
 */
#include "fakes/test_support.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include <sys/stat.h>

namespace quobex::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quobex-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer and tmpl then holds the
  // real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A missing key and a value of another type both give "", the same as a field that is present but
// empty.
std::string stringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    old_ = old;
    had_ = true;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace quobex::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quobex::testing {

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ReservedPort: socket failed");
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose, and getsockname reads the choice back. The socket is bound but
  // never listens, so connections to the port are refused while it stays reserved.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("ReservedPort: bind failed");
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Binds a second socket to the reserved port, which Linux permits because both set SO_REUSEADDR
// and the first isn't listening. The caller owns the returned descriptor; -1 means failure.
int listenBeside(const ReservedPort& reserved) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(reserved.port()));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The predicate runs before the clock is checked, so a zero limit still tests once. With 12 ms and
// an instant predicate, the tests fall at about 0, 5, 10 and 15 ms.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quobex::testing

#include <fcntl.h>

#include <cstdio>

namespace quobex::testing {

CapturedOutput::CapturedOutput(int fd) : fd_(fd) {
  // Text already buffered must reach the old destination before the descriptor is switched.
  flush();
  const std::string dir = std::filesystem::temp_directory_path().string();
  file_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file_ < 0) {
    std::string tmpl = dir + "/quobex-output-XXXXXX";
    file_ = ::mkstemp(tmpl.data());
    // Unlinked at once, the file lives only as long as its descriptors.
    if (file_ >= 0) ::unlink(tmpl.c_str());
  }
  if (file_ < 0) throw std::runtime_error("CapturedOutput: no temporary file");
  saved_ = ::dup(fd_);
  if (saved_ < 0 || ::dup2(file_, fd_) < 0) {
    ::close(file_);
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("CapturedOutput: cannot redirect the stream");
  }
}

CapturedOutput::~CapturedOutput() {
  flush();
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

void CapturedOutput::flush() const {
  std::fflush(fd_ == 1 ? stdout : stderr);
  if (fd_ == 1) std::cout.flush();
}

std::string CapturedOutput::text() const {
  flush();
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves alone the file offset that fd_ shares through dup2, so later output still lands
    // at the end.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Only the name's pointer is kept, so the string must outlive this object.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace quobex::testing
