/*
 * Runs a credential command through /bin/sh in a process group of its own, with its standard
 * output piped back, and turns what it prints into Credentials. retrieve() spawns the child.
 * read_output() then collects the output without blocking until end of file, the deadline, the end
 * of the caller's context, or the 64 KiB bound. wait_exit() waits for the exit under the same
 * deadline. Any outcome other than a clean end kills and reaps the whole group through
 * kill_and_reap(). Only a zero exit status lets parse_output() check the JSON, and each failure
 * becomes a ClientError whose text leaves out the output.
 */
#include "aws/process_credentials.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aws/credentials_document.h"
#include "aws/error.h"
#include "aws/expiration.h"
#include "core/loop.h"

// The process's environment, passed to the command as it stands.
extern char** environ;

namespace aws {
namespace {

// Checked after each append, so 65536 bytes pass and 65537 fail, and the output may run past the
// bound by up to one 4096-byte read before the fetch stops.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::unexpected<core::ErrorPtr> fail(std::string code, std::string message) {
  return core::fail_with<ClientError>(std::move(code), std::move(message));
}

// The command could not be run, or ended unsuccessfully; `cause` says how.
std::unexpected<core::ErrorPtr> execution_error(std::string cause) {
  return core::fail_with<ClientError>("ProcessProviderExecutionError",
                                      "error in credential_process",
                                      core::make_error<core::TextError>(std::move(cause)));
}

// Owns one descriptor and closes it on scope exit, so each early return in retrieve() closes both
// pipe ends; reset() closes the descriptor early.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

constexpr auto kReapInterval = std::chrono::milliseconds(1);

// Ends the command and every process it started, and reaps it. Waits through
// the loop, so that a task's thread is not held.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  // The child leads its own group, so -pid reaches everything it started. WNOHANG with a 1 ms
  // sleep between tries keeps the wait off the thread. A waitpid error other than EINTR also ends
  // the loop.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    core::loop::sleep_for(core::Context::background(), kReapInterval);
  }
}

enum class Outcome { Done, TimedOut, Canceled, TooLarge, ReadFailed };

// Reads the child's output (`out_fd`, non-blocking) until it ends, the time
// runs out or `ctx` ends.
Outcome read_output(int out_fd, const std::shared_ptr<core::Context>& ctx,
                    std::chrono::steady_clock::time_point until, std::string& output) {
  char buf[4096];
  for (;;) {
    switch (core::loop::wait_readable(out_fd, ctx, until)) {
      case core::loop::Ready::Ended:
        return Outcome::Canceled;
      case core::loop::Ready::TimedOut:
        return Outcome::TimedOut;
      case core::loop::Ready::Readable:
        break;
    }
    // Each wakeup drains the pipe until EAGAIN, then waits again. End of file (n == 0) comes only
    // once every write end is closed, the command's and those of the processes it started.
    for (;;) {
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return Outcome::ReadFailed;
      if (n == 0) return Outcome::Done;
      output.append(buf, static_cast<std::size_t>(n));
      if (output.size() > kMaxOutput) return Outcome::TooLarge;
    }
  }
}

// Waits for the child to end; false when the time runs out or `ctx` ends first.
bool wait_exit(pid_t pid, const std::shared_ptr<core::Context>& ctx,
               std::chrono::steady_clock::time_point until, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    // This is the same deadline read_output used, so reading and waiting share one timeout.
    if (std::chrono::steady_clock::now() >= until || ctx->done()) return false;
    ctx->sleep_for(kReapInterval);
  }
}

// For example, exit 3 gives "exit status 3", and a signal is named as strsignal names it.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::string(::strsignal(WTERMSIG(status)));
  return "unknown exit";
}

}  // namespace

std::expected<Credentials, core::ErrorPtr> ProcessCredentialsProvider::parse_output(
    std::string_view output) {
  // The parser's own messages quote the text they stopped at, which may be a
  // secret; they are not passed on.
  auto doc = CredentialsDocument::parse(output);
  if (!doc) return fail("ProcessProviderParseError", "parse failed of process output");
  // Version is compared as text, so the JSON number 1 must read back as "1"; a document with no
  // Version fails here too.
  if (doc->Version.text != "1") {
    return fail("ProcessProviderVersionError", "wrong version in process output (not 1)");
  }
  if (doc->AccessKeyId.empty()) {
    return fail("ProcessProviderRequiredError", "missing AccessKeyId in process output");
  }
  if (doc->SecretAccessKey.empty()) {
    return fail("ProcessProviderRequiredError", "missing SecretAccessKey in process output");
  }
  // SessionToken may be empty. expires starts as none, so a document without Expiration gives
  // credentials that never expire.
  Credentials creds{std::move(doc->AccessKeyId), std::move(doc->SecretAccessKey),
                    std::move(doc->SessionToken), std::nullopt};
  if (!doc->Expiration.empty()) {
    auto expires = parse_expiration(doc->Expiration);
    if (!expires) return fail("ProcessProviderParseError", "invalid Expiration in process output");
    creds.expires = *expires;
  }
  return creds;
}

std::expected<Credentials, core::ErrorPtr> ProcessCredentialsProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  // A context that has already ended spawns nothing.
  if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
  int out[2];
  // Both ends close on exec; the dup2 below gives the child a copy of the write end, as its
  // standard output, without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return execution_error(std::strerror(errno));
  Fd out_r(out[0]), out_w(out[1]);
  // Only this end waits without blocking; the command writes as usual.
  if (::fcntl(out_r.fd, F_SETFL, O_NONBLOCK) != 0) return execution_error(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  // The command gets standard input, output and error only, none of the
  // process's sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with SIGPIPE at its default action, whatever this
  // process blocks or ignores. Group 0 makes the child the leader of a new group whose id is its
  // pid, which kill(-pid) relies on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes non-const char*, so the arguments are copied into writable strings.
  std::string sh = "sh", dash_c = "-c", command = command_;
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return execution_error(std::strerror(rc));
  // The parent's write end must close, or read_output would never see end of file even after the
  // command exits.
  out_w.reset();

  auto until = std::chrono::steady_clock::now() + timeout_;
  std::string output;
  Outcome outcome = read_output(out_r.fd, ctx, until, output);
  int status = 0;
  // End of file does not mean the command has ended: a command that closes its output and goes on
  // running is waited for until the deadline.
  if (outcome == Outcome::Done && !wait_exit(pid, ctx, until, status)) {
    // Whichever of the two stopped the wait decides the error.
    outcome = ctx->done() ? Outcome::Canceled : Outcome::TimedOut;
  }
  // Every outcome but Done leaves a running child, which is killed and reaped before the error is
  // returned.
  if (outcome != Outcome::Done) kill_and_reap(pid);
  switch (outcome) {
    case Outcome::Done:
      break;
    case Outcome::Canceled:
      return std::unexpected(request_canceled(ctx->err()));
    case Outcome::TimedOut:
      return fail("ProcessProviderTimeoutError", "credential process timed out");
    case Outcome::TooLarge:
      return fail("ProcessProviderBufferError", "credential process output exceeds 65536 bytes");
    case Outcome::ReadFailed:
      return execution_error("reading the output failed");
  }
  // The output is used only when the command exited with status 0; a signal or a nonzero status
  // fails with exit_text's cause.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return execution_error(exit_text(status));
  return parse_output(output);
}

}  // namespace aws
