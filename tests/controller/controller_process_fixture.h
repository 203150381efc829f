#pragma once
// tarvelo-ctl.exe as a separate process, on this test's private desktop, against stand-in
// providers (stand_in_provider.h).

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/stand_in_provider/stand_in_provider.h"

namespace tarvelo {
namespace {

using testing::ChildProcess;
using testing::Same;
using testing::WaitFor;
using RunResult = testing::ChildResult;

// Runs tarvelo-ctl.exe with `args` on the private desktop; Wait waits for it to end.
class ControllerProcess : public ChildProcess {
 public:
  explicit ControllerProcess(const std::string& args, DWORD creationFlags = 0)
      : ChildProcess("tarvelo-ctl.exe", args, creationFlags) {}
};

inline RunResult RunController(const std::string& args) { return ControllerProcess(args).Wait(); }

// These tests' stand-in provider: a steady 1000 bytes a second sent and nothing received in
// every report, so that what tarvelo-ctl prints of it holds still.
class StandInProvider : public testing::StandInProvider {
 public:
  StandInProvider(uint32_t claimedProcessId, const char* name, bool sendMalformedFirst = false)
      : testing::StandInProvider(claimedProcessId, name,
                                 {.sentPerSecond = 1000.0f,
                                  .receivedPerSecond = 0.0f,
                                  .steady = true,
                                  .sendMalformedFirst = sendMalformedFirst}) {}
};

// Another controller already running.
class StandInController : public testing::WindowThread {
 public:
  StandInController() { Start("StandInControllerWindow", kControllerWindowTitle, &DefWindowProcA); }
  ~StandInController() override { Stop(); }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  char folder[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, folder);
  const std::string path = std::string(folder) + name + "-" + std::to_string(GetCurrentProcessId());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string TestPipe(const char* what) {
  return "\\\\.\\pipe\\tarvelo-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// A client that talks to the pipe directly, as a script would.
class RawClient {
 public:
  explicit RawClient(const std::string& name) {
    WaitFor([&] {
      pipe_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return pipe_ != INVALID_HANDLE_VALUE;
    });
  }
  ~RawClient() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return pipe_; }
  std::string Ask(const std::string& bytes) {
    DWORD written = 0;
    for (size_t at = 0; at < bytes.size(); at += written) {
      if (!WriteFile(pipe_, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) return "";
    }
    while (pending_.find('\n') == std::string::npos) {
      char buffer[4096];
      DWORD got = 0;
      if (!ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) || got == 0) return "";
      pending_.append(buffer, got);
    }
    const std::string line = pending_.substr(0, pending_.find('\n'));
    pending_.erase(0, line.size() + 1);
    return line;
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::string pending_;
};

class ControllerProcessTest : public ::testing::Test {
 protected:
  // The test thread looks for the controller's window too.
  static void SetUpTestSuite() { ASSERT_TRUE(testing::EnterPrivateDesktop()); }
};

}  // namespace
}  // namespace tarvelo
