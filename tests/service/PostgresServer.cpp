/*
 * Runs a private PostgreSQL server for tests and removes it afterwards. The constructor checks for
 * the binaries, the postgres user and root, then makes a temporary directory owned by postgres and
 * runs initdb into it. It then starts postgres with its socket in that directory and pings it for
 * up to 60 seconds. Any failure stores a text in reason_ and leaves pid_ at -1, which is what
 * available() reports. The destructor stops the recorded PID and deletes the directory;
 * createDatabase connects through the same socket directory.
 */
#include "service/PostgresServer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qbm::service::testing {
namespace {

namespace fs = std::filesystem;
const fs::path kBin = "/usr/lib/postgresql/15/bin";

// Runs `argv` as the postgres user (fork, then setpriv execs the program itself, so the PID is
// the program's; no shell); answers its PID.
pid_t spawnAsPostgres(std::vector<std::string> argv, const fs::path& log) {
  // setpriv comes first so the child execs setpriv, which drops to the postgres uid and gid and
  // then execs the real program; "--" keeps the program's own options from being read as
  // setpriv's.
  argv.insert(argv.begin(),
              {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"});
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the child redirects: stdout and stderr of initdb and of the server are both appended to
    // the one log, so a single file holds the output of every run.
    const FILE* out = freopen(log.c_str(), "a", stdout);
    const FILE* err = freopen(log.c_str(), "a", stderr);
    (void)out;
    (void)err;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execvp looks setpriv up on PATH; control returns here only if the exec failed.
    execvp("setpriv", args.data());
    // _exit rather than exit, so the forked child does not run the parent's exit handlers or flush
    // its copied stdio buffers; 127 is then the status waitFor reports.
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its code; death by a signal gives -1, so callers comparing with 0 treat a
  // crash as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PostgresServer::PostgresServer() {
  passwd* user = getpwnam("postgres");
  if (!fs::exists(kBin / "initdb") || !fs::exists(kBin / "postgres") || user == nullptr) {
    reason_ = "PostgreSQL 15 server binaries (package postgresql-15) or the postgres user absent";
    return;
  }
  // setpriv can only change to another uid when run as root.
  if (geteuid() != 0) {
    reason_ = "starting PostgreSQL as the postgres user needs root";
    return;
  }
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/qbm-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    reason_ = "cannot make a temporary directory";
    return;
  }
  root_ = pattern;
  // The directory must belong to postgres, or initdb, running as postgres, could not create data
  // inside it.
  if (chown(root_.c_str(), user->pw_uid, user->pw_gid) != 0) {
    reason_ = "cannot hand the temporary directory to postgres";
    return;
  }
  const fs::path log = root_ / "server.log";
  if (waitFor(spawnAsPostgres({(kBin / "initdb").string(), "-D", (root_ / "data").string(), "-A",
                               "trust", "-U", "postgres", "--no-sync"},
                              log)) != 0) {
    reason_ = "initdb failed (see " + log.string() + ")";
    return;
  }
  // An empty listen_addresses turns TCP off, so -k makes the socket in root_ the only way in.
  pid_ = spawnAsPostgres({(kBin / "postgres").string(), "-D", (root_ / "data").string(), "-k",
                          root_.string(), "-c", "listen_addresses=", "-c", "fsync=off"},
                         log);
  // A host that is a directory path makes libpq connect through the Unix socket in that directory.
  const std::string conninfo = "host=" + root_.string() + " user=postgres dbname=postgres";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    // waitpid with WNOHANG returning pid_ means the server already exited, so waiting longer is
    // pointless. pid_ becomes -1 so available() is false and the destructor sends no signal to the
    // reaped PID.
    if (std::chrono::steady_clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reason_ = "PostgreSQL did not start (see " + log.string() + ")";
      pid_ = -1;
      return;
    }
    // At 50 ms a try, the 60-second limit allows roughly 1200 pings.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitFor(pid_);
  }
  // root_ stays empty when an earlier check or mkdtemp failed; once set, it is removed even if
  // initdb or the start failed.
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::string PostgresServer::createDatabase(const std::string& name) {
  const std::string admin = "host=" + root_.string() + " user=postgres dbname=postgres";
  // Trust authentication, set by initdb above, means no password is needed.
  PGconn* conn = PQconnectdb(admin.c_str());
  PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  PQclear(result);
  PQfinish(conn);
  // Same socket and user as the admin connection; only dbname differs.
  return "host=" + root_.string() + " user=postgres dbname=" + name;
}

}  // namespace qbm::service::testing
