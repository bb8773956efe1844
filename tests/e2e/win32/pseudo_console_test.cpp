// kvcheck.exe in a console, as a user at a console meets it: a pseudo-console
// stands for the console window, its input pipe for the keyboard and its
// output pipe for the screen. Escape stops the run with the summaries shown;
// other keys, an arrow key among them, do not; Ctrl-C ends the run at once
// and leaves no lock file behind.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The pseudo-console's declarations: Windows 10 1809 and later. The test
// looks the calls up when it runs, so it starts on any system.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON);

// What the console showed: its output with the terminal control sequences
// (CSI, OSC and two-byte escapes) taken out and CR LF made LF.
std::string shownText(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size()) {
      const char kind = raw[++i];
      if (kind == '[') {  // parameters, then one final byte from @ to ~
        while (i + 1 < raw.size() && !(raw[i + 1] >= '@' && raw[i + 1] <= '~')) ++i;
        ++i;
      } else if (kind == ']') {  // up to BEL or ESC backslash
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') ++i;
        ++i;
        if (i < raw.size() && raw[i] == '\x1b') ++i;
      }
      continue;
    }
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(c);
  }
  return text;
}

std::string quotedArgument(const std::string& arg) {
  return arg.find_first_of(" \t") == std::string::npos ? arg : "\"" + arg + "\"";
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// kvcheck.exe attached to a pseudo-console of its own; its standard output
// goes to a file (the console channel alone reaches the console).
class ConsoleRun {
 public:
  ConsoleRun(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdout_path) {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    create_ = reinterpret_cast<CreatePseudoConsoleFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "CreatePseudoConsole")));
    close_ = reinterpret_cast<ClosePseudoConsoleFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "ClosePseudoConsole")));
    if (create_ == nullptr || close_ == nullptr) {
      unavailable_ = "this system has no pseudo-console (CreatePseudoConsole not in kernel32)";
      return;
    }
    HANDLE keys_read = nullptr, keys_write = nullptr, screen_read = nullptr, screen_write = nullptr;
    if (!CreatePipe(&keys_read, &keys_write, nullptr, 0) || !CreatePipe(&screen_read, &screen_write, nullptr, 0))
      throw std::runtime_error("cannot make the console's pipes");
    Handle console_keys(keys_read), console_screen(screen_write);
    keys_.reset(keys_write);
    screen_.reset(screen_read);
    const HRESULT made = create_(COORD{120, 40}, keys_read, screen_write, 0, &console_);
    if (FAILED(made)) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "CreatePseudoConsole failed with 0x%08lx", static_cast<unsigned long>(made));
      unavailable_ = reason;
      console_ = nullptr;
      return;
    }
    // The console owns its ends of the pipes now.
    console_keys.reset();
    console_screen.reset();
    reader_ = std::thread([this] { readScreen(); });

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_, sizeof console_, nullptr,
                                   nullptr))
      throw std::runtime_error("cannot attach the pseudo-console");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out(CreateFileA(stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle in(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOEXA start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // Standard input is not the console: keys are read from the console
    // itself. Standard error shares the output file.
    start.StartupInfo.hStdInput = in.get();
    start.StartupInfo.hStdOutput = out.get();
    start.StartupInfo.hStdError = out.get();
    start.lpAttributeList = list;
    std::string command = quotedArgument(KVCHECK_BINARY);
    for (const auto& a : args) command += " " + quotedArgument(a);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(KVCHECK_BINARY, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        cwd.c_str(), &start.StartupInfo, &process))
      throw std::runtime_error("cannot start kvcheck.exe in the pseudo-console");
    process_.reset(process.hProcess);
    process_id_ = process.dwProcessId;
    CloseHandle(process.hThread);
  }

  ~ConsoleRun() {
    if (process_ && status_ < 0) {
      TerminateProcess(process_.get(), 137);
      WaitForSingleObject(process_.get(), 10000);
    }
    // Closing the console ends its output, which ends the reader.
    if (console_ != nullptr) close_(console_);
    if (reader_.joinable()) reader_.join();
    if (!attributes_.empty()) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data()));
  }
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;

  // Empty when the console was made; else why it could not be.
  const std::string& unavailable() const { return unavailable_; }

  // Types `keys` on the console's keyboard: the bytes a terminal sends.
  void type(const std::string& keys) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(keys_.get(), keys.data(), DWORD(keys.size()), &written, nullptr));
    ASSERT_EQ(written, keys.size());
  }
  // Presses Ctrl-C in the console and waits for the end; false when this
  // process cannot join the console to do so. (A Ctrl-C byte on the
  // console's input pipe is not turned into the event by every system.)
  // This process ignores the event while it is attached.
  bool pressCtrlC(int seconds = 60) {
    FreeConsole();
    if (!AttachConsole(process_id_)) return false;
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    if (sent) wait(seconds);
    FreeConsole();
    Sleep(200);  // its own copy of the event has come and gone
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
  }
  // Waits until the console has shown `text`; false after the timeout.
  bool waitFor(const std::string& text, int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (screen().find(text) == std::string::npos) {
      if (Clock::now() > deadline || (finished() && screen().find(text) == std::string::npos && settled())) return false;
      Sleep(20);
    }
    return true;
  }
  // Waits for the end; the exit status, or -1 on timeout.
  int wait(int seconds = 120) {
    if (WaitForSingleObject(process_.get(), DWORD(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    status_ = static_cast<int>(code);
    return status_;
  }
  // What the console showed so far.
  std::string screen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return shownText(raw_);
  }

  bool finished() const { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

 private:
  // After the end, the console gets a moment to show the last of it.
  bool settled() {
    if (finished_at_ == Clock::time_point{}) finished_at_ = Clock::now();
    return Clock::now() - finished_at_ > std::chrono::seconds(2);
  }
  void readScreen() {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(screen_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      raw_.append(buffer, n);
    }
  }

  CreatePseudoConsoleFn create_ = nullptr;
  ClosePseudoConsoleFn close_ = nullptr;
  std::string unavailable_;
  HPCON console_ = nullptr;
  Handle keys_, screen_, process_;
  std::vector<char> attributes_;
  std::thread reader_;
  std::mutex mutex_;
  std::string raw_;
  DWORD process_id_ = 0;
  int status_ = -1;
  Clock::time_point finished_at_{};
};

bool hasLine(const std::string& text, const std::string& line) {
  const auto lines = kvtest::splitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Windows programs started with a worker count: one process, and several.
class PseudoConsoleTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<kvtest::TempDir>();
    // Clean: a run that is not stopped ends with status 0 and no error.
    const auto made = kvtest::runKvwrite({"bureau", data_->file("bureau"), "--companies", "6", "--years",
                                          "99,101,110,112", "--employees", "60", "--archives", "3"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { data_.reset(); }

  // -l2 and -v2: the console and standard output both show the stop line
  // and the summaries; -x: every check, so the run takes a while.
  std::vector<std::string> args() const { return {"-x", "-l2", "-v2", data_->file("bureau")}; }

  static std::unique_ptr<kvtest::TempDir> data_;
  kvtest::TempDir cwd_;
  std::string stdout_path_ = cwd_.file("stdout.txt");
};

std::unique_ptr<kvtest::TempDir> PseudoConsoleTest::data_;

TEST_P(PseudoConsoleTest, EscapeStopsTheRunWithTheSummariesShown) {
  kvtest::ScopedEnvironment workers("KVCHECK_WORKERS", GetParam());
  ConsoleRun run(args(), cwd_.path(), stdout_path_);
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  ASSERT_TRUE(run.waitFor("Checking ")) << run.screen();
  run.type("\x1b");
  ASSERT_EQ(run.wait(), 2) << run.screen();  // no error found before the stop, not every file checked
  ASSERT_TRUE(run.waitFor("No errors found.")) << run.screen();
  const std::string shown = run.screen();
  const size_t stop = shown.find("**** Program stopped by user ****");
  ASSERT_NE(stop, std::string::npos) << shown;
  EXPECT_NE(shown.find("Checked ", stop), std::string::npos) << shown;

  const std::string out = kvtest::readFileText(stdout_path_);
  const auto lines = kvtest::splitLines(out);
  const auto stop_line = std::find(lines.begin(), lines.end(), "**** Program stopped by user ****");
  ASSERT_NE(stop_line, lines.end()) << out;
  const auto checked = std::find_if(stop_line, lines.end(), [](const std::string& l) { return l.rfind("Checked ", 0) == 0; });
  ASSERT_NE(checked, lines.end()) << out;
  const unsigned files = static_cast<unsigned>(std::stoul(checked->substr(8)));
  EXPECT_GE(files, 1u);
  EXPECT_NE(std::find(checked, lines.end(), "No errors found."), lines.end()) << out;

  // The whole run, for the count of files it would have checked.
  kvtest::ScopedEnvironment one("KVCHECK_WORKERS", "1");
  const auto whole = kvtest::runKvcheck(args(), cwd_.path());
  ASSERT_EQ(whole.status, 0) << whole.out;
  EXPECT_FALSE(hasLine(whole.out, "**** Program stopped by user ****"));
  const auto all_lines = kvtest::splitLines(whole.out);
  const auto all_checked =
      std::find_if(all_lines.begin(), all_lines.end(), [](const std::string& l) { return l.rfind("Checked ", 0) == 0; });
  ASSERT_NE(all_checked, all_lines.end()) << whole.out;
  EXPECT_LT(files, static_cast<unsigned>(std::stoul(all_checked->substr(8)))) << "the run was not stopped";
}

TEST_P(PseudoConsoleTest, AnArrowKeyAndALetterDoNotStopTheRun) {
  kvtest::ScopedEnvironment workers("KVCHECK_WORKERS", GetParam());
  ConsoleRun run(args(), cwd_.path(), stdout_path_);
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  ASSERT_TRUE(run.waitFor("Checking ")) << run.screen();
  // An arrow key sends Escape followed by more bytes: one key, not Escape.
  run.type("\x1b[A");
  run.type("q");
  ASSERT_FALSE(run.finished()) << "the run ended before the keys were typed";
  ASSERT_EQ(run.wait(), 0) << run.screen();
  ASSERT_TRUE(run.waitFor("No errors found.")) << run.screen();
  EXPECT_EQ(run.screen().find("stopped by user"), std::string::npos) << run.screen();
  const std::string out = kvtest::readFileText(stdout_path_);
  EXPECT_FALSE(hasLine(out, "**** Program stopped by user ****")) << out;
  EXPECT_TRUE(hasLine(out, "No errors found.")) << out;
}

// Lock files anywhere under `dir`.
std::vector<std::string> lockFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::toupper);
    if (ext == ".LKF") found.push_back(entry.path().string());
  }
  return found;
}

TEST_P(PseudoConsoleTest, CtrlCInTheMiddleOfACompanyLeavesNoLockFile) {
  kvtest::ScopedEnvironment workers("KVCHECK_WORKERS", GetParam());
  ConsoleRun run({"-x", "-l3", "-v3", data_->file("bureau")}, cwd_.path(), stdout_path_);
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  // Company 2 is being checked: its lock is held.
  ASSERT_TRUE(run.waitFor("Company 2: ")) << run.screen();
  ASSERT_FALSE(lockFilesUnder(data_->path()).empty()) << "no lock held when the key was typed";
  ASSERT_TRUE(run.pressCtrlC()) << "cannot send Ctrl-C to the console";
  ASSERT_NE(run.wait(), -1) << run.screen();
  // Ended by the key, not at the end of its run.
  EXPECT_FALSE(hasLine(kvtest::readFileText(stdout_path_), "No errors found."));
  EXPECT_EQ(lockFilesUnder(data_->path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Workers, PseudoConsoleTest, ::testing::Values("1", "4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Workers") + info.param;
                         });

}  // namespace
