// xantctl, run as a program: its exit codes, the status it shows of a state
// that another process made, the locks it holds around a command, the check
// of a damaged file, and the demo.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "filestore/LockedFileRecord.h"
#include "records/DBWalk.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMData.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::TestDatabase;

#ifdef XANTCTL_PATH
// The build sets the macro XANTCTL_PATH to the program's path. The same string serves as the execv
// target, as argv[0] and as the inner command of the hold tests.
const char* const kTool = XANTCTL_PATH;
#else
// Without a path the fixture's SetUp skips the test before its body runs, so no Program is built
// and this null does not reach execv or a std::string.
const char* const kTool = nullptr;
#endif

// ---- Running the program ---------------------------------------------------

struct Result {
  // For example a child ended by SIGTERM (15) gives 143 and one ended by SIGKILL (9) gives 137.
  // The -1 stays when there was no child to reap, or when KillNow reaped it and returned the code
  // itself.
  int code = -1;  // as a shell gives it: 128 + n for signal n, -1 for no end
  std::string out;
  std::string err;
};

// A running xantctl with pipes to its standard input, output and error.
class Program {
 public:
  // With asUser, the child takes that user and group id before the exec
  // (the test runs as root).
  explicit Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   uid_t asUser = static_cast<uid_t>(-1)) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(nullptr);
    fPid = fork();
    if (fPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      if (asUser != static_cast<uid_t>(-1) &&
          (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) {
        _exit(125);
      }
      std::vector<char*> raw;
      for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      execv(kTool, raw.data());
      _exit(126);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fIn = in[1];
    fOut = out[0];
    fErr = err[0];
  }

  // A test that leaves early through an ASSERT still has a running tool, which is killed and
  // reaped here. After Wait or KillNow fPid is -1 and just the descriptors remain to be closed.
  ~Program() {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      // Wait both drains the pipes and reaps. The limit matters because a command started by the
      // tool can survive it and keep the pipes open, and the destructor must not hang on that.
      Wait(2000);
    }
    CloseInput();
    if (fOut >= 0) close(fOut);
    if (fErr >= 0) close(fErr);
  }

  pid_t Pid() const { return fPid; }
  // SIGKILL and reap, leaving the pipes open (a command it started may hold
  // them); the exit code.
  int KillNow() {
    int status = 0;
    if (fPid <= 0) return -1;
    kill(fPid, SIGKILL);
    if (waitpid(fPid, &status, 0) != fPid) return -1;
    // Once reaped, the pid may be given to another process, so it is forgotten here. A later Wait
    // then just drains the pipes and leaves Result::code as it was, which is why the exit code is
    // this method's own return value.
    fPid = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  // May be called repeatedly: the descriptor is set to -1 after the close, so the destructor does
  // not close a number that has since been reused.
  void CloseInput() {
    if (fIn >= 0) close(fIn);
    fIn = -1;
  }
  void Signal(int signal) {
    // The guard matters for more than tidiness: kill with pid -1 would signal every process the
    // user may signal.
    if (fPid > 0) kill(fPid, signal);
  }

  // What came on standard error so far.
  const std::string& ErrorSoFar() const { return fResult.err; }

  // Reads standard error until it holds text; false after timeoutMs.
  bool WaitForError(const std::string& text, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search covers all the text gathered so far. A message that arrived in two reads is
    // therefore found, and one that an earlier call already read is found without reading again.
    while (fResult.err.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      // The time left is worked out anew each round, so a stream of other output does not extend
      // the limit. Pump also stores standard output meanwhile, which keeps the tool from blocking
      // on a full pipe. Once both pipes have ended, poll has nothing to watch and the false comes
      // when the time is up.
      if (left <= 0 || !Pump(left)) return false;
    }
    return true;
  }

  // Waits for the end (at most timeoutMs, then kills) and returns it all.
  Result Wait(int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both pipes end when the last process holding their write ends closes them, and that includes
    // a command the tool started. Reading to the end before waitpid also keeps a tool with much
    // output from blocking in write while the test waits for it to exit.
    while (fOut >= 0 || fErr >= 0) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) {
        // Killing makes sure that the waitpid below returns, with code 137 for a tool that was
        // still running. A tool that had already exited, while its command kept the pipes open,
        // keeps its own exit code, since a signal does not change a process that has ended.
        if (fPid > 0) kill(fPid, SIGKILL);
        break;
      }
      // The result is not needed: after a timeout or an interrupted poll the loop works out the
      // time left and decides for itself.
      Pump(left);
    }
    int status = 0;
    if (fPid > 0 && waitpid(fPid, &status, 0) == fPid) {
      fResult.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Marks the child as reaped. A second Wait skips the waitpid and returns the same stored
    // result.
    fPid = -1;
    return fResult;
  }

 private:
  // Reads what is there from either pipe; false when nothing came in time.
  bool Pump(int timeoutMs) {
    // An end that was closed is -1 here. poll ignores negative descriptors and sets their revents
    // to 0, so the array keeps its two places and index 0 stays output and index 1 error.
    pollfd fds[2] = {{fOut, POLLIN, 0}, {fErr, POLLIN, 0}};
    int ready = poll(fds, 2, timeoutMs);
    if (ready <= 0) return false;
    int* ends[2] = {&fOut, &fErr};
    std::string* texts[2] = {&fResult.out, &fResult.err};
    for (int i = 0; i < 2; ++i) {
      // Tests for whatever event came, not just POLLIN, because a closed pipe may report POLLHUP
      // alone. The read is what then finds the end.
      if (*ends[i] < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(*ends[i], chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A read of 0 bytes is the end of the pipe, and an error other than an interrupted call is
        // treated the same. The -1 takes this end out of later polls and lets the loop in Wait
        // finish.
        close(*ends[i]);
        *ends[i] = -1;
      }
    }
    return true;
  }

  pid_t fPid = -1;
  // A -1 marks an end that was not opened or is already closed; each close in this class checks
  // for it first.
  int fIn = -1, fOut = -1, fErr = -1;
  Result fResult;
};

Result RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               uid_t asUser = static_cast<uid_t>(-1)) {
  Program program(args, env, asUser);
  program.CloseInput();
  return program.Wait();
}

// ---- A small JSON reader, to check what the tool writes for scripts --------

struct Json {
  // Starts as kNull, which therefore also describes a value that was missing or could not be
  // parsed.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a number's digits as written, or a string
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key gives a shared null value in place of an exception, so a chain such as
  // j["database"]["path"].text can be written without checks. The comparison at its end then fails
  // against an empty text, a false or the marker of Number(). A missing array element is
  // different: at() throws.
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    auto it = fields.find(key);
    return it == fields.end() ? kMissing : it->second;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  // All bits set, 18446744073709551615, stands for "not a number", so that a missing field cannot
  // pass for a real count of 0.
  uint64_t Number() const { return kind == kNumber ? std::stoull(text) : ~uint64_t{0}; }
};

// A recursive descent parser for the part of JSON these tests need: numbers are whole, without
// fraction or exponent. Its methods share the position fAt and move it forward as they accept
// text. A false result ends the whole parse, so nothing puts fAt back after a failure.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : fText(text) {}

  bool Parse(Json* value) {
    if (!Value(value)) return false;
    Blank();
    // Nothing but blanks may follow the value. Output such as a message printed after the closing
    // brace fails the parse even though the value itself was well formed.
    return fAt == fText.size();
  }

 private:
  void Blank() {
    while (fAt < fText.size() && std::isspace(static_cast<unsigned char>(fText[fAt]))) ++fAt;
  }
  // On a mismatch just the blanks before the character are passed, so a caller can go on to try
  // another one, as the loops do with ',' and then the closing bracket.
  bool Take(char c) {
    Blank();
    if (fAt < fText.size() && fText[fAt] == c) {
      ++fAt;
      return true;
    }
    return false;
  }
  bool Word(const char* word) {
    size_t n = std::strlen(word);
    // Compares at most n characters from fAt. Text shorter than the word is unequal, so a cut-off
    // "tru" at the end is refused without reading past it. Leading blanks are not skipped here;
    // Value has done that already.
    if (fText.compare(fAt, n, word) != 0) return false;
    fAt += n;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (fAt < fText.size() && fText[fAt] != '"') {
      // The character is taken before it is looked at, so a quote after a backslash goes through
      // the escape branch and does not end the loop.
      char c = fText[fAt++];
      if (c == '\\') {
        if (fAt >= fText.size()) return false;
        char e = fText[fAt++];
        if (e == 'n')
          c = '\n';
        else if (e == 't')
          c = '\t';
        else if (e == 'r')
          c = '\r';
        else if (e == 'u') {
          if (fAt + 4 > fText.size()) return false;
          c = static_cast<char>(std::stoi(fText.substr(fAt, 4), nullptr, 16));
          fAt += 4;
        } else {
          // A quote, a backslash or a slash stands for itself after the backslash.
          c = e;
        }
      }
      out->push_back(c);
    }
    // The loop stops at a closing quote or at the end of the text. Take succeeds in the first case
    // and fails in the second, which is how an unterminated string is refused.
    return Take('"');
  }
  bool Value(Json* v) {
    Blank();
    if (fAt >= fText.size()) return false;
    char c = fText[fAt];
    if (c == '{') {
      ++fAt;
      v->kind = Json::kObject;
      // An empty object needs this check of its own, because the loop below demands a key first.
      // For the same reason a comma before the closing brace is refused.
      if (Take('}')) return true;
      do {
        std::string key;
        Json item;
        if (!String(&key) || !Take(':') || !Value(&item)) return false;
        // When a key comes twice the later value replaces the earlier one.
        v->fields[key] = item;
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++fAt;
      v->kind = Json::kArray;
      if (Take(']')) return true;
      do {
        Json item;
        if (!Value(&item)) return false;
        v->items.push_back(item);
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      v->kind = Json::kString;
      return String(&v->text);
    }
    if (Word("true") || Word("false")) {
      v->kind = Json::kBool;
      // Word has already moved fAt past the word, so the last two letters tell which one it was:
      // "true" ends in "ue" and "false" in "se".
      v->boolean = fText[fAt - 1] == 'e' && fText[fAt - 2] == 'u';
      return true;
    }
    // The kind is kNull from the start, so there is nothing to set.
    if (Word("null")) return true;
    size_t start = fAt;
    if (fText[fAt] == '-') ++fAt;
    while (fAt < fText.size() && std::isdigit(static_cast<unsigned char>(fText[fAt]))) ++fAt;
    // Nothing was consumed, so what stands here begins no value. A number like 12.5 gets past this
    // with the text "12"; the point left over then makes the caller fail, since it is neither a
    // comma nor a closing bracket.
    if (fAt == start) return false;
    v->kind = Json::kNumber;
    v->text = fText.substr(start, fAt - start);
    return true;
  }

  // A reference, so the text must outlive the parser. ParseJson creates, uses and drops the parser
  // within one expression.
  const std::string& fText;
  size_t fAt = 0;
};

Json ParseJson(const std::string& text) {
  Json value;
  // A failed parse is recorded but does not stop the test. The value is returned as far as it was
  // filled, and later checks on it see the defaults of Json.
  EXPECT_TRUE(JsonParser(text).Parse(&value)) << "not one JSON value: " << text;
  return value;
}

// ---- Reading the aligned tables ----------------------------------------------

// The rows of the section "Title:" of the status text, each split into its
// columns by the header's column starts (which every row must share).
std::vector<std::map<std::string, std::string>> Section(const std::string& text,
                                                        const std::string& title) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  // Skips to the line that is exactly the title and a colon. When there is no such line the input
  // is used up, the next getline fails and the result is empty, the same as for a section that
  // says "(none)".
  while (std::getline(in, line) && line != title + ":") {
  }
  std::string header;
  if (!std::getline(in, header) || header == "(none)") return rows;
  std::vector<size_t> starts;
  std::vector<std::string> names;
  for (size_t i = 0; i < header.size(); ++i) {
    // A column starts at a non-blank that is first in the line or follows a blank. The header "PID
    // STATE" gives the starts 0 and 5 and the names PID and STATE. Header names must therefore
    // hold no blanks.
    if (header[i] != ' ' && (i == 0 || header[i - 1] == ' ')) {
      starts.push_back(i);
      names.push_back(header.substr(i, header.find(' ', i) - i));
    }
  }
  // A blank line ends the section, as does the end of the text.
  while (std::getline(in, line) && !line.empty()) {
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < starts.size(); ++c) {
      // Aligned: the cell starts exactly at its header, after blanks.
      EXPECT_TRUE(starts[c] == 0 || (line.size() > starts[c] && line[starts[c] - 1] == ' '))
          << "column " << names[c] << " not aligned in: " << line;
      // A cell runs up to the start of the next column and the last one to the end of the line, so
      // the last may hold any text. The padding is cut off afterwards, and a line that stops
      // before a column gives an empty cell.
      size_t end = c + 1 < starts.size() ? starts[c + 1] : line.size();
      std::string cell = starts[c] < line.size() ? line.substr(starts[c], end - starts[c]) : "";
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      row[names[c]] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // An unreadable folder gives one made-up entry, so that a test expecting an empty folder fails
  // and shows the path, where an empty list would let it pass.
  if (dir == nullptr) return {"(cannot read " + path + ")"};
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// This process's command name, which its forked children share.
std::string OwnCommand() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  // The kernel keeps at most 15 characters of the name. Reading it from /proc gives the same
  // shortened form that the tool can be expected to show, which argv[0] would not.
  std::getline(comm, name);
  return name;
}

// The path as the kernel names an open file (/proc/PID/fd links).
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs an existing file, so call this after the file was created. For a missing path
  // the text comes back unchanged.
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The cells of `xantctl status -r` output, a line per row, split at single
// blanks (raw output escapes the blanks inside a cell).
std::vector<std::vector<std::string>> RawRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Each line starts with one empty cell and each blank opens another, so empty cells are kept.
    // The line "12 DENY-NONE" followed by two blanks gives four cells: "12", "DENY-NONE", "" and
    // "".
    std::vector<std::string> cells(1);
    for (char c : line) {
      if (c == ' ') {
        cells.emplace_back();
      } else {
        cells.back() += c;
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// ---- The tests ---------------------------------------------------------------

class Xantctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function and the test body is not run. A derived SetUp still
    // goes on after calling this one and has to ask IsSkipped.
    if (kTool == nullptr) GTEST_SKIP() << "xantctl is not built";
    fFile = fDatabase.Path("shared");
    fOther = fDatabase.Path("other");
  }

  // The subcommand's arguments with --prefs right after the subcommand (so
  // never after a "--").
  std::vector<std::string> With(std::vector<std::string> args) {
    // The arguments {"hold", "-n"} become {"hold", "--prefs", path, "-n"}. An empty list gets the
    // option at the front, as there is no subcommand to stand behind.
    args.insert(args.begin() + (args.empty() ? 0 : 1), {"--prefs", fDatabase.PrefsPath()});
    return args;
  }

  // A library user in another process, scripted: start, open PERMS SESSION,
  // lock TYPE OFFSET LENGTH.
  std::unique_ptr<Child> User() {
    return std::make_unique<Child>(
        [this](const std::string& command) -> std::string {
          std::vector<std::string> w = xant_test::SplitWords(command);
          if (w.at(0) == "start") return std::to_string(fDatabase.Start());
          if (w.at(0) == "open" || w.at(0) == "open-other") {
            const std::string& path = w.at(0) == "open" ? fFile : fOther;
            return std::to_string(XantPosixOpen(path.c_str(), XantDataFork, std::stoi(w.at(1)),
                                                O_RDWR | O_CREAT, 0644, &fRef,
                                                static_cast<uint32_t>(std::stoul(w.at(2))), false));
          }
          if (w.at(0) == "lock") {
            return std::to_string(XantByteRangeLock(fRef,
                                                    static_cast<XantLockType>(std::stoi(w.at(1))),
                                                    std::stoull(w.at(2)), std::stoull(w.at(3))));
          }
          if (w.at(0) == "waitlock") {  // waitlock TYPE OFFSET LENGTH, without limit
            return std::to_string(
                XantByteRangeLockWait(fRef, static_cast<XantLockType>(std::stoi(w.at(1))),
                                      std::stoull(w.at(2)), std::stoull(w.at(3)), -1));
          }
          if (w.at(0) == "unlock") {
            return std::to_string(XantByteRangeUnlock(fRef,
                                                      static_cast<XantLockType>(std::stoi(w.at(1))),
                                                      std::stoull(w.at(2)), std::stoull(w.at(3))));
          }
          if (w.at(0) == "verda") {  // verda FORK PERMS SESSION, on the held file
            HostFileRef file;
            if (HostMakeFileRefFromPath(fFile.c_str(), &file) != 0) return std::string("no ref");
            return std::to_string(XantVerdaOpen(
                &file, static_cast<XantForkType>(std::stoi(w.at(1))), std::stoi(w.at(2)), &fRef,
                static_cast<uint32_t>(std::stoul(w.at(3)))));
          }
          if (w.at(0) == "close") return std::to_string(XantCloseRef(fRef));
          if (w.at(0) == "pid") return std::to_string(getpid());
          // A process group of its own before it is stopped: a stopped
          // process in a group that becomes orphaned gets SIGHUP and SIGCONT.
          if (w.at(0) == "ownpgrp") return std::to_string(setpgid(0, 0));
          if (w.at(0) == "holdrecord") {  // keeps the open file's record mutex
            NLMDBFileRec* rec = dbwalk::TheManager().FindFileRecord(fRef->FileKey()).Detach();
            return std::string(rec != nullptr ? "held" : "none");
          }
          return "unknown command: " + command;
        },
        "library user");
  }

  TestDatabase fDatabase{TestDatabase::Small()};
  std::string fFile;
  std::string fOther;
  NLMData* fRef = nullptr;  // the child's own copy is used
};

TEST_F(Xantctl, HelpAndBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"status", "--help"},
                                        {"check", "--help"},
                                        {"hold", "--help"},
                                        {"demo", "--help"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Result r = RunTool(args);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Usage:")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("--prefs")) << r.out;
  }
  // Every row must end with the code for wrong arguments. The row past 2^64 starts at 2^64 - 1,
  // the largest offset, and with two bytes its last would be 2^64, which no longer fits in 64
  // bits. A length of 1 there would still fit.
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"no subcommand", {}},
      {"unknown subcommand", {"frobnicate"}},
      {"unknown option", {"status", "--bogus"}},
      {"hold without a path", With({"hold"})},
      {"-n with -w", With({"hold", "-n", "-w", "1", fFile})},
      {"negative wait", With({"hold", "-w", "-1", fFile})},
      {"unknown permission", With({"hold", "--perm", "r,x", fFile})},
      {"lock of no bytes", With({"hold", "--lock", "w:0:0", fFile})},
      {"lock of another kind", With({"hold", "--lock", "x:0:1", fFile})},
      {"lock past 2^64", With({"hold", "--lock", "r:18446744073709551615:2", fFile})},
      {"session not a number", With({"hold", "--session", "abc", fFile})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result r = RunTool(row.args);
    EXPECT_EQ(64, r.code) << r.out << r.err;
    EXPECT_FALSE(r.err.empty()) << "errors go to standard error";
  }
  // The hold rows that name fFile would create it if they got as far as the open. That it is
  // missing shows that arguments are checked first.
  EXPECT_FALSE(xant_test::FileExists(fFile)) << "a refused hold opened the file";
}

TEST_F(Xantctl, StatusShowsAnotherProcessesState) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  std::string pid = user->Call("pid");
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite | XantDenyWrite) + " 7"));
  ASSERT_EQ("0", user->Call("lock 2 0 100"));
  ASSERT_EQ("0", user->Call("lock 1 200 10"));

  Result text = RunTool(With({"status", "--records"}));
  ASSERT_EQ(0, text.code) << text.err;
  // One process and not two: the status command that is reading does not count itself among the
  // users of the database.
  auto processes = Section(text.out, "Processes");
  ASSERT_EQ(1u, processes.size()) << text.out;
  EXPECT_EQ(pid, processes[0]["PID"]);
  EXPECT_EQ("alive", processes[0]["STATE"]);
  auto files = Section(text.out, "Files");
  ASSERT_EQ(1u, files.size()) << text.out;
  EXPECT_EQ("data", files[0]["FORK"]);
  EXPECT_EQ("1", files[0]["SESSIONS"]);
  EXPECT_EQ("2", files[0]["LOCKS"]);
  auto sessions = Section(text.out, "Sessions");
  ASSERT_EQ(1u, sessions.size()) << text.out;
  EXPECT_EQ(pid, sessions[0]["PID"]);
  EXPECT_EQ("7", sessions[0]["SESSION"]);
  EXPECT_EQ("Read|Write|DenyWrite", sessions[0]["PERMISSIONS"]);
  auto locks = Section(text.out, "Locks");
  ASSERT_EQ(2u, locks.size()) << text.out;
  EXPECT_EQ("WRITE", locks[0]["TYPE"]);
  EXPECT_EQ("0", locks[0]["START"]);
  EXPECT_EQ("99", locks[0]["END"]);
  // Looking backwards from position 0 tests whether the cell begins with the text. What follows is
  // a descriptor number, which the test cannot foresee.
  EXPECT_EQ(0u, locks[0]["OPEN"].rfind("path fd ", 0)) << locks[0]["OPEN"];
  EXPECT_EQ("READ", locks[1]["TYPE"]);
  EXPECT_EQ("200", locks[1]["START"]);
  EXPECT_EQ("209", locks[1]["END"]);
  EXPECT_EQ("alive", locks[1]["STATE"]);

  Result json = RunTool(With({"status", "--records", "--json"}));
  ASSERT_EQ(0, json.code) << json.err;
  Json j = ParseJson(json.out);
  EXPECT_EQ(fDatabase.DBPath(), j["database"]["path"].text);
  EXPECT_EQ(65536u, j["database"]["size"].Number());
  EXPECT_EQ(std::stoull(pid), j["processes"][0]["pid"].Number());
  EXPECT_TRUE(j["processes"][0]["alive"].boolean);
  const Json& file = j["files"][0];
  // Text and JSON must agree on the node. The expected value is taken from the table, as the test
  // does not know it beforehand.
  EXPECT_EQ(std::stoull(files[0]["NODE"]), file["node"].Number());
  EXPECT_EQ(uint64_t{XantDataFork}, file["forkType"].Number());
  ASSERT_EQ(1u, file["sessions"].items.size());
  EXPECT_EQ(7u, file["sessions"][0]["session"].Number());
  EXPECT_EQ(uint64_t{XantRead | XantWrite | XantDenyWrite},
            file["sessions"][0]["permissions"].Number());
  EXPECT_EQ("Read|Write|DenyWrite", file["sessions"][0]["permStr"].text);
  ASSERT_EQ(2u, file["locks"].items.size());
  EXPECT_EQ("WRITE", file["locks"][0]["type"].text);
  EXPECT_EQ(99u, file["locks"][0]["end"].Number());
  EXPECT_EQ("path", file["locks"][0]["open"].text);
  // Checks the kind and not the value: a missing descriptor would be kNull here, while the number
  // itself is the child's affair.
  EXPECT_EQ(Json::kNumber, file["locks"][0]["descriptor"].kind);

  // Killed, the process still stands in the file, and is shown gone.
  EXPECT_EQ(128 + SIGKILL, user->Kill());
  j = ParseJson(RunTool(With({"status", "--records", "--json"})).out);
  EXPECT_FALSE(j["processes"][0]["alive"].boolean);
  EXPECT_FALSE(j["files"][0]["sessions"][0]["alive"].boolean);
  EXPECT_FALSE(j["files"][0]["locks"][1]["alive"].boolean);
  Result gone = RunTool(With({"status", "--records"}));
  EXPECT_EQ("gone", Section(gone.out, "Sessions").at(0)["STATE"]);

  // The reader registered nowhere and left the file as it was.
  Result check = RunTool(With({"check", "--json"}));
  // Entries of a dead process do not count as damage, so the check still ends with 0. The count of
  // 1 below shows that neither status nor check added a process or removed the dead one.
  EXPECT_EQ(0, check.code) << check.out;
  EXPECT_EQ(1u, ParseJson(check.out)["processes"].Number());
}

// A user stopped (SIGSTOP) while it holds a file's record mutex: status and
// check give up at their time limit (10 s) rather than wait for it without
// end. Status says that a mutex stayed held (75, EX_TEMPFAIL); check reads
// the file as it lies, and says so.
TEST_F(Xantctl, StatusAndCheckGiveUpBehindAStoppedHolderOfARecordMutex) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite) + " 7"));
  ASSERT_EQ("0", user->Call("ownpgrp"));
  ASSERT_EQ("held", user->Call("holdrecord"));
  ASSERT_EQ(0, kill(user->Pid(), SIGSTOP));
  // Within the guard of RunTool (20 s, then SIGKILL: 137).
  Result status = RunTool(With({"status"}));
  EXPECT_EQ(75, status.code) << status.err;
  EXPECT_NE(std::string::npos, status.err.find("stayed held")) << status.err;
  Result check = RunTool(With({"check"}));
  EXPECT_NE(137, check.code) << "check did not end";
  EXPECT_NE(std::string::npos, check.out.find("(read without the database mutex)")) << check.out;
  EXPECT_EQ(128 + SIGKILL, user->Kill());
}

TEST_F(Xantctl, StatusOfAMissingDatabaseFails) {
  // No child has called start, so the preferences name a database that does not exist yet.
  Result r = RunTool(With({"status"}));
  EXPECT_EQ(66, r.code);
  EXPECT_NE(std::string::npos, r.err.find("No such file")) << r.err;
  EXPECT_FALSE(xant_test::FileExists(fDatabase.DBPath())) << "status created the database";
}

TEST_F(Xantctl, HoldRefusedByAConflictingHolder) {
  // One user holds a write lock on bytes 0-99 of one file; another denies
  // writing the other file.
  std::unique_ptr<Child> locker = User();
  ASSERT_EQ("0", locker->Call("start"));
  // Opened without denying anything, so that other opens of this file succeed and the locks
  // decide. The exception is the row that asks to deny writers, which collides with this open's
  // own write access.
  ASSERT_EQ("0", locker->Call("open " + std::to_string(XantRead | XantWrite) + " 1"));
  ASSERT_EQ("0", locker->Call("lock 2 0 100"));
  std::unique_ptr<Child> denier = User();
  ASSERT_EQ("0", denier->Call("start"));
  ASSERT_EQ("0", denier->Call("open-other " + std::to_string(XantRead | XantDenyWrite) + " 1"));
  // The message names the holder: its pid, command and what it holds.
  std::string command = " (" + OwnCommand() + ") ";
  // The whole phrase is searched for as one piece, so the pid, the command name and the range have
  // to belong to the same holder in the message.
  std::string lockHolder = "pid " + locker->Call("pid") + command + "holds WRITE 0-99";
  std::string denyHolder = "pid " + denier->Call("pid") + command + "has it open as ";
  std::string writeHolder = "pid " + locker->Call("pid") + command + "has it open as Read|Write";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    const std::string& file;
    const char* message;
    const std::string& holder;
  } rows[] = {
      {"read lock inside the write lock",
       {"hold", "-n", "--lock", "r:99:1"},
       fFile,
       "XantLockConflict",
       lockHolder},
      {"second range conflicts",
       {"hold", "-n", "--lock", "r:200:1", "--lock", "r:0:1"},
       fFile,
       "XantLockConflict",
       lockHolder},
      {"waited past -w",
       {"hold", "-w", "0.2", "--lock", "r:50:10"},
       fFile,
       "XantLockConflict",
       lockHolder},
      {"denying a writer", {"hold", "-n", "--perm", "r,dw"}, fFile, "XantOpenDenied", writeHolder},
      {"write denied", {"hold", "-n", "--perm", "r,w"}, fOther, "XantOpenDenied", denyHolder},
      {"write lock asks for write, denied",
       {"hold", "-n", "--lock", "w:500:1"},
       fOther,
       "XantOpenDenied",
       denyHolder},
  };
  // The rows probe the edges of the held range. Byte 99 is the last of 0-99 and conflicts; the
  // granted hold after the loop starts at 100. In the second row the range at 200 is free and the
  // one at 0 is refused, so a lock already taken has to be given back. The last row names no
  // permission: the write lock asks for write access, and the open is refused before any lock is
  // tried.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    // The command would exit with 9. A hold that was granted by mistake thus shows as 9 and cannot
    // be taken for the refusal, which is 1.
    args.insert(args.end(), {row.file, "--", "/bin/sh", "-c", "exit 9"});
    Result r = RunTool(With(args));
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(row.message)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(row.holder)) << r.err;
  }
  // A read lock outside the write lock, reading only: granted, and the
  // locks of the refused holds above were given back.
  Result r = RunTool(With({"hold", "-n", "--lock", "r:100:10", "--lock", "r:200:1", fFile, "--",
                           "/bin/sh", "-c", "exit 0"}));
  EXPECT_EQ(0, r.code) << r.err;
  // The write lock on byte 200 conflicts with the read locks that two of the holds above took
  // there, so it succeeds only if they are gone.
  EXPECT_EQ("0", locker->Call("lock 2 200 1"));
}

TEST_F(Xantctl, HoldRunsTheCommandWhileHolding) {
  // The command is a second hold of an overlapping range, which must be
  // refused (1) while the first holds; the shell adds 10 to tell it apart.
  std::string inner = std::string(kTool) + " hold -n --prefs " + fDatabase.PrefsPath() +
                      " --lock r:5:1 " + fFile + " -- true; exit $((10 + $?))";
  Result r = RunTool(
      With({"hold", "--lock", "w:0:10", "--session", "3", fFile, "--", "/bin/sh", "-c", inner}));
  EXPECT_EQ(11, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("XantLockConflict")) << r.err;

  // What the command sees in the database while it runs.
  Result seen =
      RunTool(With({"hold", "--lock", "w:0:10", "--lock", "r:20:5", "--session", "3", fFile, "--",
                    kTool, "status", "--records", "--json", "--prefs", fDatabase.PrefsPath()}));
  ASSERT_EQ(0, seen.code) << seen.err;
  // The status output comes through hold unchanged, as the command writes to the standard output
  // it was given. Hold's own messages must stay out of it, or this parse fails.
  Json j = ParseJson(seen.out);
  ASSERT_EQ(1u, j["files"].items.size()) << seen.out;
  const Json& file = j["files"][0];
  EXPECT_EQ(3u, file["sessions"][0]["session"].Number());
  // No --perm was given; the write lock among the two is what makes the open ask for write access
  // as well as read.
  EXPECT_EQ(uint64_t{XantRead | XantWrite}, file["sessions"][0]["permissions"].Number());
  ASSERT_EQ(2u, file["locks"].items.size());
  EXPECT_EQ(9u, file["locks"][0]["end"].Number());
  EXPECT_EQ("READ", file["locks"][1]["type"].text);

  // Afterwards everything is released, and the command's code passes on.
  j = ParseJson(RunTool(With({"status", "--records", "--json"})).out);
  EXPECT_TRUE(j["files"].items.empty()) << "hold left its open behind";
  EXPECT_EQ(7, RunTool(With({"hold", fFile, "--", "/bin/sh", "-c", "exit 7"})).code);
  // The shell ends itself with SIGTERM, and hold reports it the way a shell would, as 128 + 15 =
  // 143. A command that cannot be started at all has a code of its own, 69, checked next.
  EXPECT_EQ(128 + SIGTERM,
            RunTool(With({"hold", fFile, "--", "/bin/sh", "-c", "kill -TERM $$"})).code);
  EXPECT_EQ(69, RunTool(With({"hold", fFile, "--", "/nonexistent/command"})).code);
}

TEST_F(Xantctl, HoldWithoutCommandHoldsUntilToldToStop) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite) + " 1"));
  for (const char* ending : {"end of input", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(ending);
    Program hold(With({"hold", "--lock", "w:0:10", fFile}));
    // The word appears on standard error when the lock is held. Without waiting for it, the
    // conflict checked next could be missed because the hold had not locked yet.
    ASSERT_TRUE(hold.WaitForError("holding")) << "the hold never took its lock";
    EXPECT_EQ(std::to_string(XantLockConflict), user->Call("lock 2 5 1"));
    if (std::string(ending) == "end of input") {
      hold.CloseInput();
    } else {
      hold.Signal(std::string(ending) == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(0, hold.Wait().code);
    EXPECT_EQ("0", user->Call("lock 2 5 1"));
    // The user's lock on byte 5 lies inside the range 0-9 that the next round takes, so it must be
    // given back before the loop goes on.
    EXPECT_EQ("0", user->Call("unlock 2 5 1"));
  }
}

TEST_F(Xantctl, CheckSaysSoundDamagedOrUnreadable) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  ASSERT_EQ("0", user->Call("open 1 1"));
  ASSERT_EQ("0", user->Call("lock 1 0 10"));
  Result sound = RunTool(With({"check"}));
  EXPECT_EQ(0, sound.code) << sound.out << sound.err;
  EXPECT_NE(std::string::npos, sound.out.find(": sound")) << sound.out;

  // A copy with a damaged trailer, and one cut short, each under its own
  // preferences file.
  std::vector<uint8_t> image = fDatabase.ReadFileBytes();
  ASSERT_EQ(65536u, image.size());
  // The last byte, at 65535, belongs to the four bytes at the end of the file. The finding names
  // where those begin, 65536 - 4 = 65532, and not the byte that was changed.
  image[image.size() - 1] = 'X';
  std::string damagedPath = fDatabase.Path("damaged.db");
  ASSERT_TRUE(xant_test::WriteFileBytes(damagedPath, image));
  // The settings are copied and just the location is changed, so the damage is the one difference
  // from the sound database, whose own file the running user still has.
  xant_test::DBConfig config = fDatabase.Config();
  config.location = damagedPath;
  std::string damagedPrefs = fDatabase.Path("damaged.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(damagedPrefs, config));
  Result damaged = RunTool({"check", "--prefs", damagedPrefs});
  EXPECT_EQ(1, damaged.code) << damaged.out;
  EXPECT_NE(std::string::npos, damaged.out.find("trailer missing")) << damaged.out;
  Json j = ParseJson(RunTool({"check", "--json", "--prefs", damagedPrefs}).out);
  EXPECT_TRUE(j["readable"].boolean);
  EXPECT_FALSE(j["sound"].boolean);
  ASSERT_EQ(1u, j["findings"].items.size());
  EXPECT_EQ("trailer missing", j["findings"][0]["what"].text);
  EXPECT_EQ(65532u, j["findings"][0]["offset"].Number());
  // The counts are still read from the damaged copy: one file and one lock, as the user made them.
  // A damaged trailer does not stop the rest from being examined.
  EXPECT_EQ(1u, j["fileRecords"].Number());
  EXPECT_EQ(1u, j["locks"].Number());

  image.resize(1000);
  ASSERT_TRUE(xant_test::WriteFileBytes(damagedPath, image));
  Result shortFile = RunTool({"check", "--prefs", damagedPrefs});
  // Too short to be examined is a case apart from damaged: 65 here, where the copy of full length
  // gave 1.
  EXPECT_EQ(65, shortFile.code) << shortFile.out;
  EXPECT_EQ(1000, xant_test::FileSize(damagedPath)) << "check changed the file";

  config.location = fDatabase.Path("missing.db");
  ASSERT_TRUE(xant_test::WritePrefsFile(damagedPrefs, config));
  Result missing = RunTool({"check", "--prefs", damagedPrefs});
  EXPECT_EQ(66, missing.code);
  EXPECT_NE(std::string::npos, missing.err.find("No such file")) << missing.err;
  EXPECT_FALSE(xant_test::FileExists(fDatabase.Path("missing.db")));
}

// A file made with other numbers than the preferences now give is read in
// the numbers its header records: the tool shows what its users see, and
// calls it sound.
TEST_F(Xantctl, StatusAndCheckReadTheFilesOwnLayout) {
  xant_test::DBConfig made = fDatabase.Config();
  made.size = 262144;
  made.hashSlots = 1024;
  made.procSlots = 100;
  ASSERT_TRUE(fDatabase.WritePrefs(made));
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  std::string pid = user->Call("pid");
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite | XantDenyWrite) + " 7"));
  ASSERT_EQ("0", user->Call("lock 2 0 100"));
  // The preferences go back to the fixture's 65536 bytes, 64 slots and 8
  // entries: every offset computed from them would miss.
  ASSERT_TRUE(fDatabase.WritePrefs(TestDatabase::Small()));

  Result json = RunTool(With({"status", "--records", "--json"}));
  ASSERT_EQ(0, json.code) << json.err;
  Json j = ParseJson(json.out);
  EXPECT_EQ(262144u, j["database"]["size"].Number());
  EXPECT_EQ(1024u, j["database"]["hashSlots"].Number());
  EXPECT_EQ(100u, j["database"]["procSlots"].Number());
  EXPECT_EQ(100u, j["database"]["capacity"].Number());
  EXPECT_FALSE(j["damaged"].boolean);
  ASSERT_EQ(1u, j["processes"].items.size()) << json.out;
  EXPECT_EQ(std::stoull(pid), j["processes"][0]["pid"].Number());
  ASSERT_EQ(1u, j["files"].items.size()) << json.out;
  ASSERT_EQ(1u, j["files"][0]["locks"].items.size());
  EXPECT_EQ(99u, j["files"][0]["locks"][0]["end"].Number());

  Result text = RunTool(With({"status"}));
  EXPECT_EQ(0, text.code) << text.err;
  EXPECT_NE(std::string::npos, text.out.find(pid)) << text.out;

  Result check = RunTool(With({"check", "--json"}));
  EXPECT_EQ(0, check.code) << check.out << check.err;
  Json c = ParseJson(check.out);
  EXPECT_TRUE(c["sound"].boolean) << check.out;
  EXPECT_TRUE(c["locked"].boolean);
  EXPECT_EQ(262144u, c["layout"]["size"].Number());
  EXPECT_EQ(1024u, c["layout"]["hashSlots"].Number());
  EXPECT_EQ(100u, c["layout"]["procSlots"].Number());
  EXPECT_EQ(1u, c["fileRecords"].Number());
  EXPECT_EQ(1u, c["locks"].Number());
  Result checkText = RunTool(With({"check"}));
  EXPECT_EQ(0, checkText.code) << checkText.out;
  EXPECT_NE(std::string::npos,
            checkText.out.find("layout: 262144 bytes, 1024 hash slots, 100 process slots"))
      << checkText.out;
}

// Preferences that the library refuses are refused by check and status
// alike, with the library's reason, whatever lies at the path.
TEST_F(Xantctl, CheckAndStatusRefuseSettingsTheLibraryRefuses) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  std::vector<uint8_t> before = fDatabase.ReadFileBytes();
  struct Row {
    const char* name;
    void (*spoil)(xant_test::DBConfig* config);
    const char* reason;
  };
  const Row rows[] = {
      {"negative size", [](xant_test::DBConfig* c) { c->size = -5; },
       "DB_INIT_SIZE is -5, a negative number"},
      {"size above the largest", [](xant_test::DBConfig* c) { c->size = 2147483647; },
       "above the largest database"},
      {"no process entry", [](xant_test::DBConfig* c) { c->procSlots = 0; },
       "DB_PROC_TABLE_MAX is 0"},
      {"location not a string", [](xant_test::DBConfig* c) { c->rawLocation = "<true/>"; },
       "DB_Location is not a string"},
      {"hash slots not a power of two", [](xant_test::DBConfig* c) { c->hashSlots = 100; },
       "DB_HASH_TABLE_MAX is 100, not a power of two"},
      {"size beyond 32 bits",
       [](xant_test::DBConfig* c) { c->rawSize = "<integer>4294967296</integer>"; },
       "DB_INIT_SIZE is 4294967296, not a whole number"},
  };
  std::string prefs = fDatabase.Path("refused.plist");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    xant_test::DBConfig config = fDatabase.Config();
    row.spoil(&config);
    ASSERT_TRUE(xant_test::WritePrefsFile(prefs, config));
    for (const char* command : {"check", "status"}) {
      SCOPED_TRACE(command);
      Result r = RunTool({command, "--prefs", prefs});
      EXPECT_EQ(78, r.code) << r.out << r.err;
      EXPECT_EQ(std::string::npos, r.out.find(": sound")) << r.out;
      EXPECT_NE(std::string::npos, r.err.find(row.reason)) << r.err;
    }
  }
  EXPECT_TRUE(before == fDatabase.ReadFileBytes()) << "the file changed";
}

TEST_F(Xantctl, DemoRunsAndCleansUp) {
  // A folder of this test's own, empty at the start and given to the demo as TMPDIR. Whatever is
  // in it at the end was left by the demo, which is what the last check relies on.
  xant_test::TempDir tmp;
  Result r = RunTool({"demo"}, {"TMPDIR=" + tmp.Path()});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("XantOpenDenied")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("XantLockConflict")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("SIGKILL")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("UNEXPECTED")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Locks:")) << "no status table: " << r.out;
  // Nothing is left in the folder the demo made its own in.
  EXPECT_EQ(std::vector<std::string>{}, Entries(tmp.Path()));
}

// The listing for a known state: A opens one file denying writers; B opens
// the other and locks two ranges of it. Every output form shows the same
// rows (in the order of the file records, which is the hash's: compared as
// sets).
TEST_F(Xantctl, StatusListsOpensAndLocksAsLslocks) {
  // Two processes are needed, as a scripted user holds one open at a time; they also give the rows
  // different pids to tell apart.
  std::unique_ptr<Child> a = User();
  std::unique_ptr<Child> b = User();
  ASSERT_EQ("0", a->Call("start"));
  ASSERT_EQ("0", b->Call("start"));
  ASSERT_EQ("0", a->Call("open " + std::to_string(XantRead | XantWrite | XantDenyWrite) + " 7"));
  ASSERT_EQ("0", b->Call("open-other " + std::to_string(XantRead | XantWrite) + " 2"));
  ASSERT_EQ("0", b->Call("lock 2 0 100"));
  ASSERT_EQ("0", b->Call("lock 1 200 10"));
  std::string pidA = a->Call("pid"), pidB = b->Call("pid");
  // The paths are resolved after the opens, which created the files. Before that realpath would
  // fail and the unresolved names might differ from those the tool reads from the kernel.
  std::string file = RealPath(fFile), other = RealPath(fOther);
  std::string command = OwnCommand();

  using Row = std::vector<std::string>;  // the default columns
  const std::vector<std::string> kHeader = {"COMMAND", "PID", "SESSION", "TYPE",      "ACCESS",
                                            "START",   "END", "PATH",    "BLOCKED-BY"};
  std::vector<Row> expected = {
      {command, pidA, "7", "DENY-WRITE", "RDWR", "", "", file, ""},
      {command, pidB, "2", "DENY-NONE", "RDWR", "", "", other, ""},
      {command, pidB, "2", "WRITE", "", "0", "99", other, ""},
      {command, pidB, "2", "READ", "", "200", "209", other, ""},
  };
  // Expected and actual rows are both sorted before each comparison, since the order of the
  // records is not promised. Equal vectors then mean equal sets of rows, duplicates included.
  std::sort(expected.begin(), expected.end());

  // Raw: a heading, then a row per open and lock.
  Result raw = RunTool(With({"status", "-r"}));
  ASSERT_EQ(0, raw.code) << raw.err;
  std::vector<Row> rows = RawRows(raw.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(kHeader, rows[0]);
  // The heading goes before the sort, which would otherwise move it in among the rows.
  rows.erase(rows.begin());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(expected, rows) << raw.out;

  // JSON, parsed back: the same cells, numbers as numbers, empty as null.
  Result json = RunTool(With({"status", "-J"}));
  ASSERT_EQ(0, json.code) << json.err;
  nlohmann::json parsed = nlohmann::json::parse(json.out);
  std::vector<Row> fromJson;
  for (const nlohmann::json& object : parsed.at("locks")) {
    Row row;
    for (const std::string& column : kHeader) {
      std::string key = column;
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      const nlohmann::json& cell = object.at(key);
      // Turns a JSON cell back into the text that the raw output has: null becomes empty and a
      // number its digits. One expected table then serves both forms. That the pid really is a
      // number is checked separately below, because this step hides it.
      row.push_back(cell.is_null() ? "" : cell.is_number() ? cell.dump() : cell.get<std::string>());
    }
    EXPECT_TRUE(object.at("pid").is_number_integer()) << object.dump();
    fromJson.push_back(row);
  }
  std::sort(fromJson.begin(), fromJson.end());
  EXPECT_EQ(expected, fromJson) << json.out;

  // The default table: aligned under its heading.
  Result table = RunTool(With({"status"}));
  ASSERT_EQ(0, table.code) << table.err;
  EXPECT_EQ(0u, table.out.find("COMMAND")) << table.out;
  // A heading and four rows make five lines: two opens and two locks.
  EXPECT_EQ(5u, static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')));

  // Choices of rows and columns.
  struct Choice {
    const char* name;
    std::vector<std::string> args;
    std::vector<Row> rows;  // as -r prints them, without a heading
  } choices[] = {
      {"-p", {"-p", pidA, "-o", "PID,TYPE"}, {{pidA, "DENY-WRITE"}}},
      {"a path", {"-o", "TYPE,START", other}, {{"DENY-NONE", ""}, {"READ", "200"}, {"WRITE", "0"}}},
      {"-o in any case, +LIST",
       {"-p", pidA, "-o", "+fork,state"},
       {{command, pidA, "7", "DENY-WRITE", "RDWR", "", "", file, "", "data", "alive"}}},
      {"-p of no holder", {"-p", "1"}, {}},
  };
  // In the row for "+fork,state" the plus adds to the nine default columns, so eleven cells are
  // expected. A path as argument leaves the rows of that file. A pid that holds nothing gives no
  // output at all, and still ends with 0.
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.name);
    std::vector<std::string> args = {"status", "-r", "-n"};
    args.insert(args.end(), choice.args.begin(), choice.args.end());
    Result r = RunTool(With(args));
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<Row> got = RawRows(r.out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(choice.rows, got) << r.out;
  }
  // Every column, HOST (the holder's machine, empty on the file back end) among them.
  nlohmann::json all = nlohmann::json::parse(RunTool(With({"status", "-J", "--output-all"})).out);
  EXPECT_EQ(15u, all.at("locks").at(0).size()) << all.dump();

  // A killed holder: still listed, gone, with no command and no path (its
  // pid may be another process's by now); the live one's path stays.
  EXPECT_EQ(128 + SIGKILL, a->Kill());
  Result gone = RunTool(With({"status", "-J", "-o", "PID,COMMAND,PATH,STATE"}));
  ASSERT_EQ(0, gone.code) << gone.err;
  nlohmann::json goneRows = nlohmann::json::parse(gone.out);
  for (const nlohmann::json& object : goneRows.at("locks")) {
    SCOPED_TRACE(object.dump());
    ASSERT_EQ(4u, object.size());
    // Finds out which holder a row belongs to. The pid is the one cell that still identifies the
    // killed process, as its command and path are gone.
    bool isA = std::to_string(object.at("pid").get<int>()) == pidA;
    EXPECT_EQ(isA ? "gone" : "alive", object.at("state").get<std::string>());
    EXPECT_EQ(isA, object.at("path").is_null());
    EXPECT_EQ(isA, object.at("command").is_null());
    if (!isA) {
      EXPECT_EQ(other, object.at("path").get<std::string>());
    }
  }
}

// A waiting request is a row of its own (its type marked with a star) that
// names the holder in its way, and the holder's lock lists it as a waiter.
TEST_F(Xantctl, StatusShowsAWaiterAndWhatHoldsItUp) {
  std::unique_ptr<Child> holder = User();
  std::unique_ptr<Child> waiter = User();
  ASSERT_EQ("0", holder->Call("start"));
  ASSERT_EQ("0", waiter->Call("start"));
  ASSERT_EQ("0", holder->Call("open " + std::to_string(XantRead | XantWrite) + " 1"));
  ASSERT_EQ("0", waiter->Call("open " + std::to_string(XantRead | XantWrite) + " 2"));
  ASSERT_EQ("0", holder->Call("lock 2 0 100"));
  std::string holderPID = holder->Call("pid"), waiterPID = waiter->Call("pid");
  // Send returns without the reply, which comes once the lock is granted. The test has to go on
  // and free that lock itself.
  ASSERT_TRUE(waiter->Send("waitlock 1 50 10"));

  using Row = std::vector<std::string>;
  const std::vector<std::string> args =
      With({"status", "-r", "-n", "-o", "PID,TYPE,START,END,BLOCKED-BY,WAITERS"});
  std::vector<Row> rows;
  // The wait is recorded once the waiter's call has found the conflict;
  // the guard only keeps a fault from hanging the test.
  for (int look = 0; look < 2000; ++look) {
    Result r = RunTool(args);
    ASSERT_EQ(0, r.code) << r.err;
    rows = RawRows(r.out);
    if (std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row[1] == "READ*"; })) {
      break;
    }
    nlm_sleep(5);
  }
  std::sort(rows.begin(), rows.end());
  // The request covers 50 to 59, ten bytes from 50, and lies within the held 0-99. The two sides
  // must mirror each other: the waiter's row names the holder under BLOCKED-BY and the holder's
  // lock names the waiter under WAITERS.
  std::vector<Row> expected = {
      {holderPID, "DENY-NONE", "", "", "", ""},
      {holderPID, "WRITE", "0", "99", "", waiterPID},
      {waiterPID, "DENY-NONE", "", "", "", ""},
      {waiterPID, "READ*", "50", "59", holderPID, ""},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, rows);

  EXPECT_EQ("0", holder->Call("unlock 2 0 100"));
  // Waits until the lock is granted before looking again. Without it the second status could still
  // catch the starred request.
  EXPECT_EQ("0", waiter->WaitReply());
  Result after = RunTool(With({"status", "-r", "-n", "-o", "PID,TYPE,START"}));
  ASSERT_EQ(0, after.code) << after.err;
  std::vector<Row> left = RawRows(after.out);
  std::sort(left.begin(), left.end());
  std::vector<Row> granted = {
      {holderPID, "DENY-NONE", ""}, {waiterPID, "DENY-NONE", ""}, {waiterPID, "READ", "50"}};
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(granted, left);
}

// A fork opened through the host file manager is found as well: the data
// fork by its own descriptor, the resource fork through its sidecar
// (dir/.rsrc/name), shown under the file's own path.
TEST_F(Xantctl, StatusFindsThePathOfEitherFork) {
  // The file is written first because the verda command makes its reference from an existing path.
  ASSERT_TRUE(xant_test::WriteFileBytes(fFile, {'x'}));
  std::unique_ptr<Child> a = User();
  std::unique_ptr<Child> b = User();
  ASSERT_EQ("0", a->Call("start"));
  ASSERT_EQ("0", b->Call("start"));
  // The sessions 4 and 5 tell the two opens apart, and since SESSION is the first column they also
  // fix the order of the sorted rows.
  ASSERT_EQ("0", a->Call("verda " + std::to_string(XantResourceFork) + " " +
                         std::to_string(XantRead | XantWrite) + " 4"));
  ASSERT_EQ("0", b->Call("verda " + std::to_string(XantDataFork) + " " + std::to_string(XantRead) +
                         " 5"));
  Result r = RunTool(With({"status", "-r", "-n", "-o", "SESSION,FORK,PATH"}));
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::vector<std::string>> rows = RawRows(r.out);
  std::sort(rows.begin(), rows.end());
  std::string file = RealPath(fFile);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"4", "resource", file}, {"5", "data", file}}),
            rows)
      << r.out;
}

// JSON strings come escaped: a path with a quote, a backslash, a control
// character and a non-ASCII letter is given back whole by a JSON parser.
TEST_F(Xantctl, StatusJsonEscapesPaths) {
  // Set before User(), since the child opens the path in its own copy of the fixture. The last two
  // bytes are one letter in UTF-8, and the name also holds a quote, a backslash and a tab.
  fFile = fDatabase.Path("odd \"name\\\t\xc3\xa9");
  std::unique_ptr<Child> a = User();
  ASSERT_EQ("0", a->Call("start"));
  ASSERT_EQ("0", a->Call("open " + std::to_string(XantRead) + " 1"));
  Result r = RunTool(With({"status", "-J", "-o", "PATH"}));
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json parsed = nlohmann::json::parse(r.out);
  ASSERT_EQ(1u, parsed.at("locks").size());
  EXPECT_EQ(RealPath(fFile), parsed["locks"][0]["path"].get<std::string>());
}

TEST_F(Xantctl, VersionOnEverySubcommand) {
  // Two versions are joined here: the macro compiled in from the header and the one that the
  // library reports when called. The output must be exactly this line, so nothing may be printed
  // around it.
  std::string expected =
      std::string("xantctl ") + XANT_VERSION_STRING + " (libxantnlm " + XantVersion() + ")";
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                        {"status", "--version"},
                                        {"check", "--version"},
                                        {"hold", "--version"},
                                        {"demo", "-V"}}) {
    SCOPED_TRACE(args[0]);
    Result r = RunTool(args);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(expected + "\n", r.out);
  }
}

// A lock is waited for until its holder lets go; a refused open is tried
// again, and xantctl says that it does so.
TEST_F(Xantctl, HoldWaitsUntilTheHolderLetsGo) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  // This one open serves both halves. Its lock on bytes 0-9 blocks the first hold, which asks just
  // to read and so gets past the denial; its denial of writers blocks the second.
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite | XantDenyWrite) + " 1"));
  ASSERT_EQ("0", user->Call("lock 2 0 10"));
  {
    Program hold(With(
        {"hold", "-w", "60", "--perm", "r", "--lock", "r:5:1", fFile, "-c", "echo granted >&2"}));
    // Nothing tells when the wait began; the holder lets go either before
    // or during it, and the hold must end with the lock in both cases.
    EXPECT_EQ("0", user->Call("unlock 2 0 10"));
    Result r = hold.Wait();
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("granted")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("trying again")) << "a lock wait polls: " << r.err;
  }
  Program hold(With({"hold", "-w", "60", "--perm", "r,w", fFile, "-c", "echo opened >&2"}));
  // Must come before the close. Otherwise the first try might find the file free, and the retries
  // would not be seen.
  ASSERT_TRUE(hold.WaitForError("no waiting open")) << "no word of the retries";
  EXPECT_EQ("0", user->Call("close"));
  Result r = hold.Wait();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("opened")) << r.err;
}

// Whether process pid has path open, by its descriptors in /proc; waits at
// most timeoutMs for it, looking every few milliseconds.
bool WaitUntilOpenIn(pid_t pid, const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    if (DIR* dir = opendir(folder.c_str())) {
      bool found = false;
      while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        std::string link = folder + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = true;
      }
      closedir(dir);
      if (found) return true;
    }
    poll(nullptr, 0, 2);
  }
  return false;
}

// While the start-up waits for an init lock that another process keeps,
// SIGTERM and SIGINT end xantctl at once, by the signal (it stays no longer
// than it takes to die, however long the start-up would wait).
TEST_F(Xantctl, HoldKilledByAStopSignalWhileTheStartUpWaits) {
  xant_test::DBConfig config = fDatabase.Config();
  config.extraXml = "<key>DB_InitLockWaitMilliseconds</key><integer>600000</integer>";
  ASSERT_TRUE(fDatabase.WritePrefs(config));
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  std::string path = fDatabase.DBPath();
  Child initHolder(
      [path](const std::string&) -> std::string {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock request = {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        request.l_len = 4;
        return std::to_string(fcntl(fd, F_SETLK, &request) == 0 ? 0 : errno);
      },
      "init lock holder");
  ASSERT_EQ("0", initHolder.Call("take"));
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Program hold(With({"hold", fFile, "-c", "true"}));
    ASSERT_TRUE(WaitUntilOpenIn(hold.Pid(), path, 10000)) << "xantctl never opened the database";
    auto sent = std::chrono::steady_clock::now();
    hold.Signal(signal);
    Result r = hold.Wait(10000);
    EXPECT_EQ(128 + signal, r.code) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  }
}

// The open and its locks are xantctl's, not the command's: a SIGKILL of
// xantctl frees them while the command runs on.
TEST_F(Xantctl, HoldSessionBelongsToXantctlNotToTheCommand) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  ASSERT_EQ("0", user->Call("open " + std::to_string(XantRead | XantWrite) + " 1"));
  // The shell reports its pid on standard error, which the test can read while it runs, and then
  // waits in "read line". The test leaves its end of the input open, so the shell is still there
  // after xantctl has been killed.
  Program hold(
      With({"hold", "--lock", "w:0:10", fFile, "-c", "echo shell $$ running >&2; read line"}));
  // This word comes after the pid on the same line, so once it is seen the digits of the pid are
  // complete.
  ASSERT_TRUE(hold.WaitForError(" running")) << "the command never ran";
  size_t at = hold.ErrorSoFar().find("shell ");
  ASSERT_NE(std::string::npos, at) << hold.ErrorSoFar();
  // Skips the six characters of "shell "; atoi stops at the blank behind the digits.
  pid_t shell = static_cast<pid_t>(std::atoi(hold.ErrorSoFar().c_str() + at + 6));
  // Guards the kill calls below. A pid of 0 would mean the test's own process group, so a failed
  // parse must not get that far.
  ASSERT_GT(shell, 1) << hold.ErrorSoFar();
  EXPECT_EQ(std::to_string(XantLockConflict), user->Call("lock 2 5 1"));
  // KillNow and not Wait: the shell still holds the output pipes, so Wait would go on reading
  // until its time limit.
  EXPECT_EQ(128 + SIGKILL, hold.KillNow());
  EXPECT_EQ("0", user->Call("lock 2 5 1")) << "the lock outlived xantctl";
  // Signal 0 sends nothing and just tells whether the process exists.
  EXPECT_EQ(0, kill(shell, 0)) << "the command ended with xantctl";
  // Nothing else ends the shell now that xantctl is gone. Its end also closes the last copies of
  // the pipes.
  kill(shell, SIGKILL);
}

// A library of another build than the tool's is refused before anything is
// read with layouts that may not be its own.
TEST_F(Xantctl, RefusesALibraryOfAnotherBuild) {
#ifndef XANTCTL_OTHER_BUILD_SHIM
  GTEST_SKIP() << "no stand-in library in this build";
#else
  for (const char* command : {"status", "check", "hold"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = With({command});
    // Hold needs a path and gets a harmless command too, so that its arguments are in order and
    // the build check is the one reason to refuse.
    if (std::string(command) == "hold") args.insert(args.end(), {fFile, "--", "true"});
    Result r = RunTool(args, {std::string("LD_PRELOAD=") + XANTCTL_OTHER_BUILD_SHIM});
    EXPECT_EQ(70, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("come from different builds")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(xant_test::FileExists(fFile)) << "hold went on";
#endif
}

// A file that cannot be checked is said once, on standard error, in words:
// nothing on standard output, no errno number.
TEST_F(Xantctl, CheckSaysAnUnreadableFileOnce) {
  xant_test::DBConfig config = fDatabase.Config();
  config.location = fDatabase.Path("missing.db");
  ASSERT_TRUE(xant_test::WritePrefsFile(fDatabase.Path("missing.plist"), config));
  Result r = RunTool({"check", "--prefs", fDatabase.Path("missing.plist")});
  EXPECT_EQ(66, r.code);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "xantctl: cannot check " + fDatabase.Path("missing.db") + ": No such file or directory\n",
      r.err);
}

// A hold whose start-up waits out its bound for the init lock, which a
// reader of the file holds, exits 75 (EX_TEMPFAIL) as status and check do
// for a database mutex that stays held, not 66 (no such file), and names
// the reader.
TEST_F(Xantctl, HoldBehindAHeldInitLockExitsTempFail) {
  // The database made first, by a hold that ends.
  ASSERT_EQ(0, RunTool(With({"hold", fOther, "-c", "true"})).code);
  xant_test::DBConfig config = fDatabase.Config();
  config.extraXml = "<key>DB_InitLockWaitMilliseconds</key><integer>200</integer>";
  const std::string prefs = fDatabase.Path("short-wait.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(prefs, config));
  const std::string dbPath = fDatabase.DBPath();
  Child reader(
      [&](const std::string& command) -> std::string {
        if (command != "lock") return "unknown command: " + command;
        int fd = open(dbPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock request;
        std::memset(&request, 0, sizeof request);
        request.l_type = F_RDLCK;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        request.l_len = 4;
        if (fd < 0 || fcntl(fd, F_SETLK, &request) != 0) return std::strerror(errno);
        return std::to_string(getpid());  // the descriptor stays open, the lock held
      },
      "init-lock reader");
  const std::string pid = reader.Call("lock");
  ASSERT_TRUE(!pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0]))) << pid;
  Result r = RunTool({"hold", "--prefs", prefs, fOther, "-c", "true"});
  EXPECT_EQ(75, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("pid " + pid + " held a read lock on the init lock"))
      << r.err;
}

// A hold that gives up behind an earlier waiter, with no holder in its way
// (a read lock queues behind a waiting write lock), names that waiter.
TEST_F(Xantctl, HoldNamesTheWaiterItGaveUpBehind) {
  std::unique_ptr<Child> reader = User();
  ASSERT_EQ("0", reader->Call("start"));
  ASSERT_EQ("0", reader->Call("open " + std::to_string(XantRead | XantWrite) + " 1"));
  ASSERT_EQ("0", reader->Call("lock 1 0 10"));
  std::unique_ptr<Child> writer = User();
  ASSERT_EQ("0", writer->Call("start"));
  ASSERT_EQ("0", writer->Call("open " + std::to_string(XantRead | XantWrite) + " 2"));
  const std::string writerPid = writer->Call("pid");
  ASSERT_TRUE(writer->Send("waitlock 2 0 10"));
  // The status shows the wait once it is queued (the child cannot answer
  // from inside its wait).
  bool queued = false;
  for (int look = 0; look < 200 && !queued; ++look) {
    queued =
        RunTool(With({"status", "-r", "-n", "-o", "PID,TYPE"})).out.find(writerPid + " WRITE*") !=
        std::string::npos;
  }
  ASSERT_TRUE(queued) << "the writer's wait never showed";
  Result r = RunTool(With({"hold", "-w", "0.2", "--lock", "r:0:10", fFile, "-c", "true"}));
  EXPECT_EQ(1, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("(gave up after the -w time)")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("pid " + writerPid + " (" + OwnCommand() +
                                          ") waits ahead for WRITE 0-9 (session 2)"))
      << r.err;
  ASSERT_EQ("0", reader->Call("unlock 1 0 10"));
  EXPECT_EQ("0", writer->WaitReply());
}

// A refusal for want of permission exits 77 (EX_NOPERM) in every
// subcommand: the preferences file, the database and PATH. Run as nobody
// when the test runs as root, whom no mode refuses.
TEST_F(Xantctl, PermissionRefusalsExit77) {
  std::unique_ptr<Child> user = User();
  ASSERT_EQ("0", user->Call("start"));
  ASSERT_EQ("0", user->Call("open 1 1"));
  const uid_t asUser = geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  ASSERT_EQ(0, chmod(fDatabase.Path("").c_str(), 0755));
  ASSERT_EQ(0, chmod(fDatabase.PrefsPath(), 0644));
  ASSERT_EQ(0, chmod(fDatabase.DBPath().c_str(), 0));
  const std::string locked = fDatabase.Path("locked");
  ASSERT_TRUE(xant_test::WriteFileText(locked, "x"));
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  const std::string prefsCopy = fDatabase.Path("unreadable.plist");
  ASSERT_TRUE(xant_test::WriteFileText(prefsCopy, "<plist/>"));
  ASSERT_EQ(0, chmod(prefsCopy.c_str(), 0));
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"status of the database", With({"status"})},
      {"check of the database", With({"check"})},
      {"hold on the database", With({"hold", fOther, "-c", "true"})},
      {"hold of PATH", With({"hold", "--perm", "r", locked, "-c", "true"})},
      {"status with the preferences", {"status", "--prefs", prefsCopy}},
      {"hold with the preferences", {"hold", "--prefs", prefsCopy, fOther, "-c", "true"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result r = RunTool(row.args, {}, asUser);
    EXPECT_EQ(77, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("ermission denied")) << r.err;
  }
  ASSERT_EQ(0, chmod(fDatabase.DBPath().c_str(), 0600));
}

// ---- Exit codes, the same for the same cause in every subcommand ----------

struct ExitRow {
  const char* name;
  // {file} the held file, {other} a free one, {prefs} the preferences,
  // {missing} preferences naming a missing database, {refused} preferences
  // the library refuses, {short} preferences naming a database too short,
  // {unopenable} preferences naming a database in a missing folder, {dir}
  // the test's folder; in args, env and message.
  std::vector<std::string> args;
  int code;
  const char* message;                // in standard error; "" for none to check
  const char* absent = nullptr;       // never in standard error
  std::vector<std::string> env = {};  // the environment's additions, expanded too
};

class XantctlExit : public Xantctl, public ::testing::WithParamInterface<ExitRow> {
 protected:
  void SetUp() override {
    Xantctl::SetUp();
    if (IsSkipped()) return;
    fHolder = User();
    ASSERT_EQ("0", fHolder->Call("start"));
    ASSERT_EQ("0",
              fHolder->Call("open " + std::to_string(XantRead | XantWrite | XantDenyWrite) + " 1"));
    ASSERT_EQ("0", fHolder->Call("lock 2 0 100"));
    xant_test::DBConfig config = fDatabase.Config();
    config.location = fDatabase.Path("missing.db");
    ASSERT_TRUE(xant_test::WritePrefsFile(fDatabase.Path("missing.plist"), config));
    config = fDatabase.Config();
    config.size = -5;
    ASSERT_TRUE(xant_test::WritePrefsFile(fDatabase.Path("refused.plist"), config));
    config = fDatabase.Config();
    config.location = fDatabase.Path("short.db");
    ASSERT_TRUE(xant_test::WritePrefsFile(fDatabase.Path("short.plist"), config));
    ASSERT_TRUE(xant_test::WriteFileBytes(fDatabase.Path("short.db"), std::vector<uint8_t>(100)));
    config = fDatabase.Config();
    config.location = fDatabase.Path("no-folder/nlm.db");
    ASSERT_TRUE(xant_test::WritePrefsFile(fDatabase.Path("unopenable.plist"), config));
    std::ofstream(fDatabase.Path("not-executable")) << "true\n";
  }

  std::string Expand(const std::string& arg) {
    const std::pair<const char*, std::string> names[] = {
        {"{file}", fFile},
        {"{other}", fOther},
        {"{prefs}", fDatabase.PrefsPath()},
        {"{missing}", fDatabase.Path("missing.plist")},
        {"{refused}", fDatabase.Path("refused.plist")},
        {"{short}", fDatabase.Path("short.plist")},
        {"{unopenable}", fDatabase.Path("unopenable.plist")},
        {"{dir}", fDatabase.Path("")},
    };
    std::string out = arg;
    for (const auto& [name, value] : names) {
      for (size_t at; (at = out.find(name)) != std::string::npos;)
        out.replace(at, strlen(name), value);
    }
    return out;
  }

  // A member of the derived class, so it is destroyed before fDatabase in the base class, whose
  // files the child uses.
  std::unique_ptr<Child> fHolder;
};

TEST_P(XantctlExit, Code) {
  std::vector<std::string> args, env;
  for (const std::string& arg : GetParam().args) args.push_back(Expand(arg));
  for (const std::string& e : GetParam().env) env.push_back(Expand(e));
  Result r = RunTool(args, env);
  EXPECT_EQ(GetParam().code, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find(Expand(GetParam().message))) << r.err;
  if (GetParam().absent != nullptr) {
    EXPECT_EQ(std::string::npos, r.err.find(GetParam().absent)) << r.err;
  }
  EXPECT_LT(r.err.size(), 400u) << "a message is a sentence, not a page: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, XantctlExit,
    ::testing::Values(
        ExitRow{"Done", {"status", "--prefs", "{prefs}"}, 0, ""},
        ExitRow{"ConflictNoWait",
                {"hold", "--prefs", "{prefs}", "-n", "--lock", "r:0:1", "{file}"},
                1,
                "XantLockConflict"},
        ExitRow{"ConflictOwnCode",
                {"hold", "--prefs", "{prefs}", "-n", "-E", "42", "--lock", "r:0:1", "{file}"},
                42,
                "holds WRITE 0-99"},
        ExitRow{"ConflictPastWait",
                {"hold", "--prefs", "{prefs}", "-w", "0.1", "-E", "3", "--lock", "r:0:1", "{file}"},
                3,
                "gave up after the -w time"},
        ExitRow{"RefusedOpenOwnCode",
                {"hold", "--prefs", "{prefs}", "-n", "-E", "5", "--perm", "r,w", "{file}"},
                5,
                "XantOpenDenied"},
        ExitRow{"CheckShortDatabase",
                {"check", "--prefs", "{short}"},
                65,
                "shorter than the configured"},
        ExitRow{
            "WaitNotANumber", {"hold", "--prefs", "{prefs}", "-w", "abc", "{other}"}, 64, "-w abc"},
        ExitRow{"WaitNegative", {"hold", "--prefs", "{prefs}", "-w", "-1", "{other}"}, 64, "-w"},
        // An empty -w is no wait without limit.
        ExitRow{"WaitEmpty", {"hold", "--prefs", "{prefs}", "-w", "", "{other}"}, 64, "-w :"},
        ExitRow{"WaitOutOfRange",
                {"hold", "--prefs", "{prefs}", "-w", "1e400", "{other}"},
                64,
                "-w 1e400"},
        ExitRow{
            "WaitNotFinite", {"hold", "--prefs", "{prefs}", "-w", "nan", "{other}"}, 64, "-w nan"},
        ExitRow{"ConflictCodeOutOfRange",
                {"hold", "--prefs", "{prefs}", "-E", "256", "{other}"},
                64,
                "256"},
        ExitRow{"ShellStringAndCommand",
                {"hold", "--prefs", "{prefs}", "-c", "true", "{other}", "--", "true"},
                64,
                "give one of them"},
        ExitRow{"UnknownColumn",
                {"status", "--prefs", "{prefs}", "-o", "PID,COLOUR"},
                64,
                "unknown column: COLOUR"},
        ExitRow{"StatusMissingDatabase", {"status", "--prefs", "{missing}"}, 66, "No such file"},
        ExitRow{"CheckMissingDatabase", {"check", "--prefs", "{missing}"}, 66, "No such file"},
        ExitRow{"StatusMissingPreferences",
                {"status", "--prefs", "{dir}/none.plist"},
                66,
                "none.plist"},
        ExitRow{
            "CheckMissingPreferences", {"check", "--prefs", "{dir}/none.plist"}, 66, "none.plist"},
        ExitRow{"HoldMissingPreferences",
                {"hold", "--prefs", "{dir}/none.plist", "{other}"},
                66,
                "none.plist"},
        ExitRow{"HoldPathInAMissingFolder",
                {"hold", "--prefs", "{prefs}", "{dir}/no-folder/file", "--", "true"},
                66,
                "No such file"},
        ExitRow{"StatusOfAMissingPath",
                {"status", "--prefs", "{prefs}", "{dir}/no-file"},
                66,
                "no-file"},
        ExitRow{"StatusShortDatabase", {"status", "--prefs", "{short}"}, 65, "shorter"},
        ExitRow{"CommandNotFound",
                {"hold", "--prefs", "{prefs}", "{other}", "--", "/nonexistent/command"},
                69,
                "cannot run /nonexistent/command"},
        ExitRow{"CommandNotExecutable",
                {"hold", "--prefs", "{prefs}", "{other}", "--", "{dir}/not-executable"},
                69,
                "Permission denied"},
        ExitRow{
            "CommandsOwnStatus", {"hold", "--prefs", "{prefs}", "{other}", "-c", "exit 7"}, 7, ""},
        ExitRow{"StatusRefusedPreferences",
                {"status", "--prefs", "{refused}"},
                78,
                "DB_INIT_SIZE is -5"},
        ExitRow{
            "CheckRefusedPreferences", {"check", "--prefs", "{refused}"}, 78, "DB_INIT_SIZE is -5"},
        ExitRow{"HoldRefusedPreferences",
                {"hold", "--prefs", "{refused}", "{other}"},
                78,
                "DB_INIT_SIZE is -5"},
        // The file a start-up read is the one named, wherever the name came from.
        ExitRow{"HoldNamesThePrefsFileOfXantPrefs",
                {"hold", "{other}", "-c", "true"},
                66,
                "cannot start the library with the preferences file {unopenable}: ",
                "/etc/",
                {"XANT_PREFS={unopenable}"}},
        ExitRow{"HoldNamesThePrefsFileOfPrefs",
                {"hold", "--prefs", "{unopenable}", "{other}", "-c", "true"},
                66,
                "with the preferences file {unopenable}: "},
        // "gave up after the -w time" only when -w was given and ran out.
        ExitRow{"ConflictNoWaitGaveUpNoTime",
                {"hold", "--prefs", "{prefs}", "-n", "--lock", "r:0:1", "{file}"},
                1,
                "XantLockConflict",
                "gave up"},
        ExitRow{"OpenFailureWithoutWaitGaveUpNoTime",
                {"hold", "--prefs", "{prefs}", "{dir}/no-folder/file", "--", "true"},
                66,
                "No such file",
                "gave up"},
        ExitRow{"OpenFailureWithTimeLeftGaveUpNoTime",
                {"hold", "--prefs", "{prefs}", "-w", "30", "{dir}/no-folder/file", "--", "true"},
                66,
                "No such file",
                "gave up"},
        // Numbers and words as -w takes them: no blanks, no empty words.
        ExitRow{"LockLengthWithABlank",
                {"hold", "--prefs", "{prefs}", "--lock", "w:0: 1", "{other}", "-c", "true"},
                64,
                "--lock w:0: 1"},
        ExitRow{"LockOffsetWithABlank",
                {"hold", "--prefs", "{prefs}", "--lock", "w: 0:1", "{other}", "-c", "true"},
                64,
                "--lock w: 0:1"},
        ExitRow{"LockOffsetWithASign",
                {"hold", "--prefs", "{prefs}", "--lock", "w:+0:1", "{other}", "-c", "true"},
                64,
                "--lock w:+0:1"},
        ExitRow{"EmptyPermission",
                {"hold", "--prefs", "{prefs}", "--perm", "", "{other}", "-c", "true"},
                64,
                "--perm takes"},
        ExitRow{"UnknownLostSignal",
                {"hold", "--prefs", "{prefs}", "--lost-signal", "SIGFOO", "{other}", "-c", "true"},
                64,
                "--lost-signal SIGFOO"},
        ExitRow{"MisspeltSubcommand", {"stauts"}, 64, "unknown subcommand stauts"},
        ExitRow{"MisspeltSubcommandAfterPrefs",
                {"--prefs", "{prefs}", "stauts"},
                64,
                "unknown subcommand stauts"}),
    [](const ::testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

}  // namespace
