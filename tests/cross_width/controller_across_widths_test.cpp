// This width's Tarvelo.DLL, loaded by the test host over the fake next provider, and the other
// width's tarvelo-ctl.exe as a process of its own on this run's desktop. Nothing in the two
// message records is pointer-sized (the report is 544 bytes and the settings 28 on both
// widths), and the hidden window's handle in WM_COPYDATA's wParam names the same window in a
// 32-bit and a 64-bit process, so one controller serves providers of both widths.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "winsock_host/module_paths.h"
#include "tests/support/provider_dll_fixture.h"

namespace tarvelo::cross_width {
namespace {

using testhost::FakeSlot;

#ifdef _WIN64
constexpr DWORD kOtherBinaryType = SCS_32BIT_BINARY;
#else
constexpr DWORD kOtherBinaryType = SCS_64BIT_BINARY;
#endif

std::string OtherWidthController() {
  return testhost::ExecutableDirectory() + "\\" OTHER_WIDTH_BIN "\\tarvelo-ctl.exe";
}

// The run's own desktop as "station\desktop": a child started there meets this process's
// windows, and only those.
std::string ThisDesktop() {
  char station[128] = {}, desktop[128] = {};
  DWORD needed = 0;
  GetUserObjectInformationA(GetProcessWindowStation(), UOI_NAME, station, sizeof station, &needed);
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop, &needed);
  return std::string(station) + "\\" + desktop;
}

// The name a provider reports for this process: the executable's file name without extension.
std::string ThisProgramName() {
  char own[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, own, MAX_PATH);
  std::string name(own);
  name = name.substr(name.find_last_of("\\/") + 1);
  return name.substr(0, name.rfind('.'));
}

// A program on this desktop whose standard output goes to a file, read once it has ended (a
// file never fills and stalls the child the way an unread pipe would).
class ChildProgram {
 public:
  explicit ChildProgram(const std::string& commandLine) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "tcw", 0, outputPath_);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outputPath_, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    std::string desktop = ThisDesktop();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = commandLine;
    started_ = out != INVALID_HANDLE_VALUE &&
               CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  }
  ~ChildProgram() {
    if (started_) {
      TerminateProcess(process_.hProcess, 99);  // only if the test gave up on it
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    DeleteFileA(outputPath_);
  }

  bool started() const { return started_; }

  // Its exit status once it has ended within the wait; false otherwise.
  bool Wait(DWORD timeoutMs, DWORD* exitCode) {
    if (!started_ || WaitForSingleObject(process_.hProcess, timeoutMs) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(process_.hProcess, exitCode) != FALSE;
  }

  std::vector<std::string> OutputLines() const {
    std::vector<std::string> lines;
    HANDLE in = CreateFileA(outputPath_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(in);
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

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_ = {};
  char outputPath_[MAX_PATH] = {};
};

// The number after "key": in a JSON line of tarvelo-ctl, or -1 when the key is missing.
double JsonNumber(const std::string& line, const char* key) {
  const std::string pattern = std::string("\"") + key + "\":";
  const size_t at = line.find(pattern);
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + pattern.size(), nullptr);
}

class ControllerAcrossWidthsTest : public testhost::ProviderDllTest {
 protected:
  SOCKET Socket() {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    const SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    return s;
  }

  // One 100-byte WSPSendTo; true when it reached the next provider inside the call (straight
  // through, no emulation in force), false when the provider captured it.
  bool SendPassesStraightThrough(SOCKET s) {
    char data[100] = {};
    WSABUF buffer{sizeof data, data};
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DWORD sent = 0;
    int error = 0;
    const int before = fake_.Calls(FakeSlot::SendTo);
    EXPECT_EQ(table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                                 nullptr, nullptr, &thread_, &error),
              0)
        << error;
    EXPECT_EQ(sent, sizeof data);
    return fake_.Calls(FakeSlot::SendTo) == before + 1;
  }

  // One WSPRecvFrom of the fake's 1000 bytes: the provider meters it for its reports.
  void Receive(SOCKET s) {
    char data[1500];
    WSABUF buffer{sizeof data, data};
    DWORD got = 0, flags = 0;
    sockaddr_in from = {};
    int fromLength = sizeof from;
    int error = 0;
    EXPECT_EQ(table_.lpWSPRecvFrom(s, &buffer, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                                   nullptr, nullptr, &thread_, &error),
              0)
        << error;
    EXPECT_EQ(got, 1000u);
  }

  WSATHREADID thread_ = {};
};

TEST_F(ControllerAcrossWidthsTest, ReportsReachTheOtherWidthsControllerAndItsSettingsAreTaken) {
  const std::string controller = OtherWidthController();
  DWORD binaryType = 0;
  ASSERT_TRUE(GetBinaryTypeA(controller.c_str(), &binaryType))
      << controller << " is missing: build the " OTHER_WIDTH_NAME " preset too (scripts/dev.sh build)";
  ASSERT_EQ(binaryType, kOtherBinaryType) << controller << " is not of the other width";

  const std::vector<char> payload(1000, 'r');
  fake_.SetReceiveData(payload.data(), payload.size());
  ASSERT_EQ(StartChain(), 0);
  int error = 0;
  ASSERT_EQ(host_.UpcallTable().lpWPUOpenCurrentThread(&thread_, &error), 0);
  const SOCKET s = Socket();
  ASSERT_TRUE(SendPassesStraightThrough(s)) << "no controller yet: nothing is emulated";

  // --only: the controller takes this process for its own only when it read the report's name.
  ChildProgram ctl("\"" + controller + "\" --json --duration 4 --loss 100 --only " + ThisProgramName());
  ASSERT_TRUE(ctl.started()) << controller << " (error " << GetLastError() << ")";

  // Until its settings arrive a send goes straight through; once they are in force the send is
  // captured and, at 100 % loss, never reaches the next provider.
  bool captured = false;
  const DWORD start = GetTickCount();
  while (!captured && GetTickCount() - start < 3500) {
    Receive(s);
    captured = !SendPassesStraightThrough(s);
    SleepEx(50, TRUE);
  }
  ASSERT_TRUE(captured) << "the " OTHER_WIDTH_NAME " controller's settings never took effect";
  const int deliveredAtCapture = fake_.Calls(FakeSlot::SendTo);
  for (int i = 0; i < 6; ++i) {
    Receive(s);
    EXPECT_FALSE(SendPassesStraightThrough(s));
    SleepEx(50, TRUE);
  }
  SleepEx(300, TRUE);  // several pump passes: what was captured is lost, never delivered
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), deliveredAtCapture) << "captured datagrams reached the next provider";

  DWORD exitCode = 99;
  ASSERT_TRUE(ctl.Wait(20000, &exitCode)) << "tarvelo-ctl did not end after --duration";
  EXPECT_EQ(exitCode, 0u);

  // At its stop the controller sent zero settings: sends go straight through again.
  bool straight = false;
  const DWORD stopped = GetTickCount();
  while (!straight && GetTickCount() - stopped < 3000) {
    straight = SendPassesStraightThrough(s);
    if (!straight) SleepEx(80, TRUE);
  }
  EXPECT_TRUE(straight) << "the zero settings at the controller's stop were not taken";

  // Its report lines for this process: the right id and name, emulated, and the received
  // bytes (a float near the record's end) read as this process metered them.
  const std::string pid = "\"pid\":" + std::to_string(GetCurrentProcessId()) + ",";
  int reports = 0;
  bool emulated = false;
  double mostReceived = 0;
  for (const std::string& line : ctl.OutputLines()) {
    if (line.find(pid) == std::string::npos) continue;
    ++reports;
    // The image name from the system, or the reported one where the lookup across widths
    // gives none (a 32-bit controller asking about a 64-bit process, under Wine).
    EXPECT_TRUE(line.find("\"name\":\"" + ThisProgramName() + ".exe\"") != std::string::npos ||
                line.find("\"name\":\"" + ThisProgramName() + "\"") != std::string::npos)
        << line;
    emulated = emulated || line.find("\"emulated\":true") != std::string::npos;
    const double received = JsonNumber(line, "receivedBytesPerSecond");
    EXPECT_LE(received, 40000) << line;  // never more than this test receives in a second
    if (received > mostReceived) mostReceived = received;
  }
  EXPECT_GE(reports, 4) << "a report every 250 ms while the controller ran";
  EXPECT_TRUE(emulated) << "--only did not match this process's reported name";
  EXPECT_GE(mostReceived, 1000) << "the received meter did not arrive";

  int closeError = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &closeError), 0);
  EXPECT_EQ(table_.lpWSPCleanup(&closeError), 0);
  host_.UpcallTable().lpWPUCloseThread(&thread_, &closeError);
}

}  // namespace
}  // namespace tarvelo::cross_width
