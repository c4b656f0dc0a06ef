// Session creation with large shared files, and the credential lookup of a
// warm call.
//
//   SessionCreation/1000   create_session() with a config and a credentials
//                          file of 1,000 profiles each (goal: under 5 ms CPU)
//   WarmCredentialLookup   CredentialsCache::get() once credentials are held;
//                          before timing, a child process runs 100,000 warm
//                          lookups under strict seccomp (only read, write and
//                          exit allowed), which proves they make no system call.
#include <benchmark/benchmark.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aws/credential_chain.h"
#include "aws/credentials_cache.h"
#include "aws/session.h"

namespace {

namespace fs = std::filesystem;

// Writes ~/.aws/config and ~/.aws/credentials with `profiles` profiles each
// under a fresh HOME, and selects a profile near the end that assumes a role.
fs::path write_shared_files(int profiles) {
  char pattern[] = "/tmp/settings_bench.XXXXXX";
  fs::path home = ::mkdtemp(pattern);
  fs::create_directories(home / ".aws");
  std::ofstream config(home / ".aws/config");
  std::ofstream credentials(home / ".aws/credentials");
  config << "# generated\n[default]\nregion = us-east-1\n\n";
  for (int i = 0; i < profiles; ++i) {
    config << "[profile p" << i << "]\nregion = eu-west-" << (i % 3 + 1) << "\noutput = json\n";
    if (i % 2) {
      config << "role_arn = arn:aws:iam::123456789012:role/role-" << i
             << "\nsource_profile = base\nrole_session_name = s" << i << "\n";
    }
    config << "s3 =\n  max_concurrent_requests = 20\n\n";
    credentials << "[p" << i << "]\naws_access_key_id = AKIAEXAMPLE" << i
                << "\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" << i
                << "\naws_session_token = IQoJb3JpZ2luX2VjEXAMPLETOKEN" << i << "\n\n";
  }
  credentials << "[base]\naws_access_key_id = AKIABASE\naws_secret_access_key = basesecret\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("AWS_SDK_LOAD_CONFIG", "true", 1);
  ::setenv("AWS_PROFILE", ("p" + std::to_string(profiles - 1)).c_str(), 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION",
                           "AWS_CSM_ENABLED", "AWS_CA_BUNDLE", "AWS_WEB_IDENTITY_TOKEN_FILE",
                           "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
    ::unsetenv(name);
  }
  return home;
}

void SessionCreation(benchmark::State& state) {
  fs::path home = write_shared_files(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto session = aws::create_session();
    if (!session) {
      state.SkipWithError(session.error()->text().c_str());
      break;
    }
    benchmark::DoNotOptimize(session);
  }
  fs::remove_all(home);
}
BENCHMARK(SessionCreation)->Arg(1000)->Unit(benchmark::kMillisecond);

// Runs `lookups` warm lookups in a child under strict seccomp; true when the
// child ended normally, that is when no lookup made a system call.
bool warm_lookups_make_no_system_call(aws::CredentialsCache& cache, int lookups) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto ctx = core::Context::background();
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::_exit(3);
    bool ok = true;
    for (int i = 0; i < lookups; ++i) ok = ok && cache.get(ctx).has_value();
    // exit_group is not allowed under strict mode; exit is.
    ::syscall(SYS_exit, ok ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WarmCredentialLookup(benchmark::State& state) {
  auto provider = std::make_shared<aws::StaticCredentialsProvider>(
      aws::Credentials{"AKIDEXAMPLE", "secret", "token", std::nullopt});
  aws::CredentialsCache cache(provider);
  auto ctx = core::Context::background();
  if (!cache.get(ctx)) state.SkipWithError("first fetch failed");
  bool no_syscalls = warm_lookups_make_no_system_call(cache, 100000);
  for (auto _ : state) {
    auto creds = cache.get(ctx);
    benchmark::DoNotOptimize(creds);
  }
  state.counters["no_syscalls"] = no_syscalls ? 1 : 0;
  if (!no_syscalls) state.SkipWithError("a warm lookup made a system call");
}
BENCHMARK(WarmCredentialLookup);

}  // namespace

BENCHMARK_MAIN();
