#pragma once
// Running the built program as a user would, for the end-to-end suites.
//
//   qex::test::temp_home home;                      // fresh /tmp/qxXXXXXX, removed at the end
//   home.write("letter.txt", "hello\n");
//   auto r = qex::test::run_qex(home, {.args = {"-w", "letter.txt"}});
//   EXPECT_EQ(r.exit_code, 3) << r.describe();
//   EXPECT_THAT(r.err, HasSubstr("read only"));
//   // no temporary file left: run_qex has checked that itself
//
// temp_home
//   A fresh directory with a short path (/tmp/qx + 6 characters, well under the 50
//   characters beyond which QEXPATH is ignored). It is the home directory (QEXPATH) and,
//   unless run_options::cwd says otherwise, the working directory of every run.
//   path()                   the directory, without a trailing '/'
//   file(name)               path() + "/" + name
//   write(name, data, mode)  creates or replaces a file (default mode 0644)
//   read(name)               whole contents ("" when missing: check exists() first)
//   exists(name)
//   leftover_temps(dir="")   names in the home (or in dir) of the temporary form
//                            NAME.$NN (run_qex and pty_session::wait look for them
//                            after every run themselves)
//   snapshot(ignore={})      every regular file of the home with its contents, to compare
//                            before and after a run that must change nothing
//   give_to_nobody()         hands the home and everything in it to the unprivileged user
//                            (uid/gid 65534), for runs with run_options::unprivileged.
//                            Read-only files and directories made after it (chmod) then
//                            really are read-only for the program.
//
// run_qex(home, options) -> run_result
//   Runs QEX_BINARY with options.args and waits for it, then checks that the run left no
//   temporary file (NAME.$NN) in the home or any directory below it, in the directory
//   the run was given through TMP (options.env, or a "+tmp=" setting in options.args)
//   and in options.cwd: each one found is a test failure that names it (not after the
//   time limit killed the program). The check looks at no TMP named in a configuration
//   file. The environment is built from scratch: PATH, HOME and QEXPATH (the home),
//   TZ=UTC, LANG=C, TERM=dumb, plus the sanitizer option variables when set; nothing
//   else is inherited (no QEXPASS, no TMP).
//   options.env adds or overrides variables; options.unset removes default ones.
//   Standard input is options.stdin_data (an in-memory file, so any size is fine);
//   standard output and error are captured whole. exit_code is the process's exit
//   status, or 128 + signal when it was killed (a crash or the timeout).
//   options.unprivileged     run as uid/gid 65534 (call home.give_to_nobody() first), from
//                            a copy of the program that user can reach
//   options.file_size_limit  RLIMIT_FSIZE in bytes with SIGXFSZ ignored: writes past it
//                            fail with EFBIG, the way a full disk makes them fail.
//                            Standard output and error are then pipes, which the limit
//                            does not reach (so the messages of a run with a tiny limit
//                            are seen whole), drained while the program runs
//   options.stdout_closed    standard output is a pipe whose reading end is closed
//   options.timeout_seconds  the child is killed after this long (default 60)
//   options.sigint_ignored   the program starts with SIGINT ignored (a background job)
//   options.no_getrandom     the getrandom system call fails with ENOSYS (a seccomp
//                            filter), as on a kernel without it
//   options.leaves_temps     the run is meant to leave a temporary file behind: the
//                            check for leftovers is skipped (say why where it is set)
//
// pty_session(home, options)
//   Runs the program on a new pseudo-terminal (its controlling terminal, 80x24), for
//   prompts, yes/no questions and unechoed pass phrases. Standard input, output and error
//   are the terminal, except that options.stdin_data (when non-empty) becomes standard
//   input, as under -f, and options.separate_stdout sends standard output to a file read
//   back by stdout_data() after wait().
//   expect(text, timeout_ms)  waits until text appears in the transcript after the point
//                             the previous successful expect stopped; false on timeout
//                             or when the program ended first
//   expect_quietly(text, ms)  the same without a test failure when the text does not come
//   type(keys, delay_ms)      once the program waits for a key (wait_for_reader), types
//                             the keys one by one with a pause after each (3 ms by
//                             default), as a person would; "\r" is the Enter key and
//                             "\x03" Ctrl-C
//   wait_for_reader(ms)       waits until the program sleeps in its wait for console
//                             input (poll without a time limit): its terminal modes are
//                             set and keys typed ahead are discarded by then. False when
//                             it ended or did not get there in time (20 s by default;
//                             type() then types anyway). After expect(prompt) this is the
//                             read that follows the prompt. Only the program itself is
//                             watched, not a child it runs (a pager).
//   line(text)                type(text + "\r")
//   burst(keys)               all the keys in one write (typed ahead, faster than read)
//   wait(timeout_ms)          reads what is left, waits for the end; the exit code as
//                             run_result's (killed on timeout). Then checks for
//                             temporary files left behind, as run_qex does (not when it
//                             had to kill the program)
//   transcript()              everything the terminal showed, CR LF turned into LF
//   pid()                     the program's process id
//
// The paths and names are plain std::string; failures of the harness itself (fork, pty)
// are reported as GoogleTest failures and a 255 exit code.

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef QEX_BINARY
#error "QEX_BINARY must name the program under test"
#endif

namespace qex::test {

inline constexpr uid_t NOBODY_ID = 65534;

inline std::string qex_binary() {
  return QEX_BINARY;
}

// True when name has the temporary form: its last '.' followed by '$' and two digits.
inline bool is_temp_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot + 4 == name.size() && name[dot + 1] == '$' &&
         std::isdigit(static_cast<unsigned char>(name[dot + 2])) != 0 &&
         std::isdigit(static_cast<unsigned char>(name[dot + 3])) != 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ::chmod(path.c_str(), mode);
}

class temp_home {
 public:
  temp_home() {
    char tmpl[] = "/tmp/qxXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    m_path = tmpl;
  }
  ~temp_home() {
    std::error_code ec;
    // A test may have left read-only directories behind; root removes them anyway, but
    // make sure an unprivileged tester can too.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        ::chmod(it->path().c_str(), 0755);
      }
    }
    ::chmod(m_path.c_str(), 0755);
    std::filesystem::remove_all(m_path, ec);
  }
  temp_home(const temp_home&) = delete;
  temp_home& operator=(const temp_home&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  void write(const std::string& name, const std::string& data, mode_t mode = 0644) const {
    write_file(file(name), data, mode);
  }
  std::string read(const std::string& name) const { return read_file(file(name)); }
  // A random seed file as an earlier run leaves it, so that making a session key asks
  // for no keystrokes.
  void seed() const {
    std::string bytes(1560, '\0');
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      ADD_FAILURE() << "/dev/urandom";
    }
    if (f != nullptr) {
      std::fclose(f);
    }
    write("randseed.bin", bytes, 0600);
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(file(name).c_str(), &st) == 0;
  }

  std::vector<std::string> leftover_temps(const std::string& dir = "") const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? m_path : dir, ec)) {
      const std::string name = e.path().filename().string();
      if (is_temp_name(name)) {
        found.push_back(name);
      }
    }
    return found;
  }

  std::map<std::string, std::string> snapshot(const std::set<std::string>& ignore = {}) const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_path, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && ignore.count(name) == 0) {
        files[name] = read_file(e.path().string());
      }
    }
    return files;
  }

  void give_to_nobody() const {
    std::error_code ec;
    ::chown(m_path.c_str(), NOBODY_ID, NOBODY_ID);
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_path, ec)) {
      ::lchown(e.path().c_str(), NOBODY_ID, NOBODY_ID);
    }
  }

 private:
  std::string m_path;
};

struct run_options {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  std::string stdin_data;
  std::string cwd;  // empty: the home
  bool unprivileged = false;
  long long file_size_limit = -1;
  bool stdout_closed = false;
  bool separate_stdout = false;  // pty_session only
  bool sigint_ignored = false;   // the child starts with SIGINT ignored, as a background job
  bool no_getrandom = false;     // getrandom fails with ENOSYS in the child
  bool leaves_temps = false;     // no check for temporary files after the run
  int timeout_seconds = 60;
};

struct run_result {
  int exit_code = 255;
  std::string out;
  std::string err;
  std::string describe() const {
    return "exit code " + std::to_string(exit_code) + "\n--- stdout ---\n" + out +
           "\n--- stderr ---\n" + err;
  }
};

namespace detail {

// A copy of the program that the unprivileged user can run whatever the modes of the
// build tree's directories (CI may build below a directory only root may enter). Made
// once per test process, removed at its end.
class nobody_binary {
 public:
  static const std::string& path() {
    static nobody_binary instance;
    return instance.m_path;
  }
  ~nobody_binary() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  nobody_binary() {
    char tmpl[] = "/tmp/qxbinXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    m_dir = tmpl;
    ::chmod(m_dir.c_str(), 0755);
    m_path = m_dir + "/qex";
    std::error_code ec;
    std::filesystem::copy_file(qex_binary(), m_path, ec);
    if (ec) {
      ADD_FAILURE() << "copying the program: " << ec.message();
    }
    ::chmod(m_path.c_str(), 0755);
  }
  std::string m_dir;
  std::string m_path;
};

// Makes getrandom fail with ENOSYS for this process and what it executes. False when the
// filter cannot be installed (or this architecture is not known here).
inline bool deny_getrandom() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

// The argument and environment arrays for execve, built before fork.
struct exec_image {
  std::vector<std::string> strings_argv;
  std::vector<std::string> strings_env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;

  exec_image(const temp_home& home, const run_options& o) {
    strings_argv.push_back(o.unprivileged ? nobody_binary::path() : qex_binary());
    strings_argv.insert(strings_argv.end(), o.args.begin(), o.args.end());
    std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                           {"HOME", home.path()},
                                           {"QEXPATH", home.path()},
                                           {"TZ", "UTC"},
                                           {"LANG", "C"},
                                           {"TERM", "dumb"}};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) {
        env[keep] = v;
      }
    }
    for (const auto& name : o.unset) {
      env.erase(name);
    }
    for (const auto& [k, v] : o.env) {
      env[k] = v;
    }
    for (const auto& [k, v] : env) {
      strings_env.push_back(k + "=" + v);
    }
    for (auto& s : strings_argv) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    for (auto& s : strings_env) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    cwd = o.cwd.empty() ? home.path() : o.cwd;
  }

  // In the child: limits, identity, directory, then the program. Never returns.
  [[noreturn]] void exec(const run_options& o) {
    if (o.file_size_limit >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit rl{static_cast<rlim_t>(o.file_size_limit), static_cast<rlim_t>(o.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, o.sigint_ignored ? SIG_IGN : SIG_DFL);
    if (o.unprivileged) {
      ::setgroups(0, nullptr);
      if (::setgid(NOBODY_ID) != 0 || ::setuid(NOBODY_ID) != 0) {
        ::_exit(254);
      }
    }
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(253);
    }
    if (o.no_getrandom && !deny_getrandom()) {
      ::_exit(251);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(252);
  }
};

// The directories a run may leave temporary files in, besides the home and everything
// below it: its TMP (from the environment or a "+tmp=" setting, as given or relative to
// the run's working directory) and its working directory.
inline std::vector<std::string> temp_dirs_of(const temp_home& home, const run_options& o) {
  const std::string cwd = o.cwd.empty() ? home.path() : o.cwd;
  std::vector<std::string> dirs = {home.path(), cwd};
  const auto add = [&](const std::string& dir) {
    if (!dir.empty()) {
      dirs.push_back(dir[0] == '/' ? dir : cwd + "/" + dir);
    }
  };
  for (const auto& [name, value] : o.env) {
    if (name == "TMP") {
      add(value);
    }
  }
  for (const auto& arg : o.args) {
    if (arg.size() > 5 && arg[0] == '+' && arg[4] == '=' &&
        std::tolower(static_cast<unsigned char>(arg[1])) == 't' &&
        std::tolower(static_cast<unsigned char>(arg[2])) == 'm' &&
        std::tolower(static_cast<unsigned char>(arg[3])) == 'p') {
      add(arg.substr(5));
    }
  }
  return dirs;
}

// Every file of the temporary form in the directories, those below the first (the home)
// included, as full paths.
inline std::set<std::string> temps_in(const std::vector<std::string>& dirs) {
  std::set<std::string> found;
  const auto note = [&](const std::filesystem::path& p) {
    if (is_temp_name(p.filename().string())) {
      std::error_code ec;
      const auto canonical = std::filesystem::weakly_canonical(p, ec);
      found.insert(ec ? p.string() : canonical.string());
    }
  };
  std::error_code ec;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i == 0) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               dirs[0], std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        note(it->path());
      }
    } else {
      for (const auto& e : std::filesystem::directory_iterator(dirs[i], ec)) {
        note(e.path());
      }
    }
    ec.clear();
  }
  return found;
}

// A test failure for every temporary file the run left behind.
inline void expect_no_temps(const std::vector<std::string>& dirs, const run_options& o) {
  if (o.leaves_temps) {
    return;
  }
  for (const auto& path : temps_in(dirs)) {
    std::string command = "qex";
    for (const auto& a : o.args) {
      command += " " + a;
    }
    ADD_FAILURE() << "temporary file left behind: " << path << "\n  after: " << command;
  }
}

inline int memfd_with(const std::string& data) {
  const int fd = ::memfd_create("qex-test", MFD_CLOEXEC);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string read_back(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

inline int status_code(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 255;
}

// Waits for pid, killing it after timeout_ms. Returns the exit code as run_result has it.
inline int wait_for(pid_t pid, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return status_code(status);
    }
    if (r < 0) {
      return 255;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "qex did not finish in time; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status_code(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace detail

namespace detail {

// Reads what the pipes hold into the strings, waiting up to timeout_ms for something;
// a pipe whose writers are gone is closed and set to -1. False when nothing came in
// time or both are closed.
inline bool drain(int (&fds)[2], std::string* (&to)[2], int timeout_ms) {
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  if ((fds[0] < 0 && fds[1] < 0) || ::poll(p, 2, timeout_ms) <= 0) {
    return false;
  }
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        to[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  return true;
}

}  // namespace detail

inline run_result run_qex(const temp_home& home, const run_options& o) {
  detail::exec_image image(home, o);
  run_result r;
  const int in = detail::memfd_with(o.stdin_data);
  // Under a file size limit the program's standard streams must not be files.
  const bool piped = o.file_size_limit >= 0 && !o.stdout_closed;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (piped && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  const int out = piped ? out_pipe[1] : ::memfd_create("qex-out", MFD_CLOEXEC);
  const int err = piped ? err_pipe[1] : ::memfd_create("qex-err", MFD_CLOEXEC);
  int closed_pipe[2] = {-1, -1};
  if (o.stdout_closed && ::pipe(closed_pipe) == 0) {
    ::close(closed_pipe[0]);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(o.stdout_closed ? closed_pipe[1] : out, 1);
    ::dup2(err, 2);
    ::setsid();  // no controlling terminal: the program must not find one
    image.exec(o);
  }
  if (closed_pipe[1] >= 0) {
    ::close(closed_pipe[1]);
  }
  ::close(in);
  if (piped) {
    ::close(out);
    ::close(err);
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* to[2] = {&r.out, &r.err};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
    int status = 0;
    bool done = false;
    while (!done) {
      (void)detail::drain(fds, to, 5);
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        r.exit_code = detail::status_code(status);
        done = true;
      } else if (w < 0) {
        r.exit_code = 255;
        done = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "qex did not finish in time; killed";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.exit_code = detail::status_code(status);
        done = true;
      }
    }
    // What is left in the pipes (a child the program started may still hold them: it
    // is not waited for).
    while (detail::drain(fds, to, 20)) {
    }
    for (const int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } else {
    r.exit_code = detail::wait_for(pid, o.timeout_seconds * 1000L);
    r.out = detail::read_back(out);
    r.err = detail::read_back(err);
  }
  if (r.exit_code != 128 + SIGKILL) {  // killed by the time limit: already a failure
    detail::expect_no_temps(detail::temp_dirs_of(home, o), o);
  }
  return r;
}

class pty_session {
 public:
  pty_session(const temp_home& home, const run_options& o)
      : m_options(o), m_temp_dirs(detail::temp_dirs_of(home, o)) {
    detail::exec_image image(home, o);
    const int in = o.stdin_data.empty() ? -1 : detail::memfd_with(o.stdin_data);
    if (o.separate_stdout) {
      m_out_fd = ::memfd_create("qex-out", MFD_CLOEXEC);
    }
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &ws);
    if (m_pid < 0) {
      ADD_FAILURE() << "forkpty: " << std::strerror(errno);
      return;
    }
    if (m_pid == 0) {
      if (in >= 0) {
        ::dup2(in, 0);
      }
      if (m_out_fd >= 0) {
        ::dup2(m_out_fd, 1);
      }
      image.exec(o);
    }
    if (in >= 0) {
      ::close(in);
    }
  }
  ~pty_session() {
    if (m_pid > 0 && !m_done) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
    if (m_master >= 0) {
      ::close(m_master);
    }
    if (m_out_fd >= 0) {
      ::close(m_out_fd);
    }
  }
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  bool expect(const std::string& text, int timeout_ms = 10000) {
    return wait_for_text(text, timeout_ms, true);
  }

  // As expect, without a test failure on timeout.
  bool expect_quietly(const std::string& text, int timeout_ms) {
    return wait_for_text(text, timeout_ms, false);
  }

 private:
  bool wait_for_text(const std::string& text, int timeout_ms, bool report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string t = transcript();
      const auto at = t.find(text, m_cursor);
      if (at != std::string::npos) {
        m_cursor = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !pump(static_cast<int>(left))) {
        if (report) {
          ADD_FAILURE() << "expected \"" << text << "\" on the terminal; transcript:\n" << t;
        }
        return false;
      }
    }
  }

 public:
  void type(const std::string& keys, int delay_ms = 3) {
    // Keys typed between the prompt and the program's switch to unechoed key reading
    // would be echoed by the terminal, and keys typed before a collection step are
    // discarded: so type only once the program waits for them.
    wait_for_reader();
    pump(0);
    for (char c : keys) {
      if (::write(m_master, &c, 1) != 1) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pump(0);
    }
  }

  bool wait_for_reader(int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      switch (reader_state()) {
        case reader::waiting:
          return true;
        case reader::gone:
          return false;
        case reader::unknown:
          // No view of the program from here: a person's reaction time instead.
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          return true;
        case reader::busy:
          break;
      }
      pump(1);
    }
    return false;
  }

  void line(const std::string& text) { type(text + "\r"); }

  // All the keys in one write, as when the user types ahead faster than the program
  // reads.
  void burst(const std::string& keys) {
    if (::write(m_master, keys.data(), keys.size()) < 0) {
      ADD_FAILURE() << "write to the terminal: " << std::strerror(errno);
    }
    pump(0);
  }

  int wait(int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool killed = false;
    while (pump(50) || !child_done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "qex did not finish in time; transcript:\n" << transcript();
        ::kill(m_pid, SIGKILL);
        killed = true;
        break;
      }
    }
    if (!m_done) {
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      m_status = detail::status_code(status);
      m_done = true;
    }
    while (pump(0)) {
    }
    if (!killed && !m_temps_checked) {
      m_temps_checked = true;
      detail::expect_no_temps(m_temp_dirs, m_options);
    }
    return m_status;
  }

  // The program's process id (for looking at it from outside while it waits).
  pid_t pid() const { return m_pid; }

  std::string transcript() const {
    std::string t;
    t.reserve(m_raw.size());
    for (std::size_t i = 0; i < m_raw.size(); ++i) {
      if (m_raw[i] == '\r' && i + 1 < m_raw.size() && m_raw[i + 1] == '\n') {
        continue;
      }
      t.push_back(m_raw[i]);
    }
    return t;
  }

  // Standard output when run_options::separate_stdout was set; valid after wait().
  std::string stdout_data() {
    if (m_out_fd < 0) {
      return {};
    }
    std::string s = detail::read_back(m_out_fd);
    m_out_fd = -1;
    return s;
  }

 private:
  // Reads what the terminal shows, waiting up to timeout_ms for something. False when
  // nothing more can come (the program closed the terminal) or nothing came in time.
  bool pump(int timeout_ms) {
    if (m_master < 0 || m_eof) {
      return false;
    }
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = ::read(m_master, buf, sizeof buf);
    if (n <= 0) {
      m_eof = true;  // EIO once the last holder of the terminal's other side is gone
      return false;
    }
    m_raw.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  enum class reader { waiting, busy, gone, unknown };

  // From /proc: whether the program sleeps in poll (or ppoll) without a time limit, the
  // way the console waits for a key (a poll with a zero timeout only asks whether one
  // is there).
  reader reader_state() const {
    const std::string proc = "/proc/" + std::to_string(m_pid);
    std::ifstream stat_file(proc + "/stat");
    std::string stat;
    if (m_done || !std::getline(stat_file, stat)) {
      return reader::gone;
    }
    // pid (name) state ...: the name may hold spaces and parentheses.
    const auto paren = stat.rfind(')');
    const char state =
        paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    if (state == 'Z' || state == 'X') {
      return reader::gone;
    }
    if (state != 'S') {
      return reader::busy;
    }
    // "running", or the number and arguments of the system call it sleeps in.
    std::ifstream syscall_file(proc + "/syscall");
    std::string first, fds, nfds, timeout;
    if (!(syscall_file >> first)) {
      return reader::unknown;  // not readable here
    }
    if (!(syscall_file >> fds >> nfds >> timeout) || first.empty() ||
        std::isdigit(static_cast<unsigned char>(first[0])) == 0) {
      return reader::busy;
    }
    const long number = std::stol(first);
    const unsigned long long t = std::stoull(timeout, nullptr, 16);
#ifdef SYS_poll
    if (number == SYS_poll && static_cast<int>(t) == -1) {
      return reader::waiting;
    }
#endif
    if (number == SYS_ppoll && t == 0) {
      return reader::waiting;
    }
    return reader::busy;
  }

  bool child_done() {
    if (m_done) {
      return true;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = detail::status_code(status);
      m_done = true;
    }
    return m_done;
  }

  run_options m_options;
  std::vector<std::string> m_temp_dirs;
  bool m_temps_checked = false;
  pid_t m_pid = -1;
  int m_master = -1;
  int m_out_fd = -1;
  bool m_done = false;
  bool m_eof = false;
  int m_status = 255;
  std::string m_raw;
  std::size_t m_cursor = 0;
};

}  // namespace qex::test
