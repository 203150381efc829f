#include "tools/controller/control_pipe_win32.h"

#include <sddl.h>

#include <vector>

#include "tools/controller/controller_session.h"

namespace tarvelo::controller {
namespace {

// A connected client that sends nothing for this long is let go, so that it cannot hold the
// one instance for ever.
constexpr DWORD kIdleClientMs = 30000;
constexpr DWORD kClientWaitMs = 3000;  // how long a client waits for a busy pipe

// The current user's SID, from the process token.
bool CurrentUserSid(std::vector<unsigned char>& buffer, PSID& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return IsValidSid(sid) != FALSE;
}

// A DACL with one entry: full access for the current user, nobody else.
struct UserOnlySecurity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  bool Build() {
    PSID sid = nullptr;
    if (!CurrentUserSid(user, sid)) return false;
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    PACL list = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE)) {
      return false;
    }
    attributes = {sizeof attributes, &descriptor, FALSE};
    return true;
  }
};

// Waits for an overlapped operation or the stop event; false on stop, time-out or failure.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD timeoutMs, DWORD& transferred) {
  const HANDLE waits[] = {overlapped.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  if (woke != WAIT_OBJECT_0) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != FALSE;
}

}  // namespace

std::string DefaultPipeName() {
  std::vector<unsigned char> buffer;
  PSID sid = nullptr;
  char* text = nullptr;
  if (!CurrentUserSid(buffer, sid) || !ConvertSidToStringSidA(sid, &text)) return {};
  std::string name = std::string("\\\\.\\pipe\\tarvelo-ctl.") + text;
  LocalFree(text);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  char desktop[256] = {};
  DWORD needed = 0;
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop - 1, &needed);
  return name + "." + std::to_string(session) + "." + desktop;
}

ControlPipeServer::~ControlPipeServer() { Stop(); }

bool ControlPipeServer::Start(const std::string& name, HWND window, std::string& error) {
  UserOnlySecurity security;
  if (!security.Build()) {
    error = "cannot build the control pipe's security descriptor (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // One instance, kept for the whole run (reconnected after each client), so the name never
  // lapses for someone else to take; FIRST_PIPE_INSTANCE refuses a pipe someone already made.
  pipe_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                           65536, 0, &security.attributes);
  if (pipe_ == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                ? "the control pipe " + name + " exists already: another controller is running"
                : "cannot create the control pipe " + name + " (error " + std::to_string(code) + ")";
    return false;
  }
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  io_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  window_ = window;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ControlPipeServer::Stop() {
  if (thread_.joinable()) {
    SetEvent(stop_);
    thread_.join();
  }
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  if (stop_ != nullptr) CloseHandle(stop_);
  if (io_ != nullptr) CloseHandle(io_);
  pipe_ = INVALID_HANDLE_VALUE;
  stop_ = io_ = nullptr;
}

void ControlPipeServer::Serve() {
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_;
    ResetEvent(io_);
    DWORD transferred = 0;
    bool connected = ConnectNamedPipe(pipe_, &overlapped) != FALSE;
    if (!connected) {
      const DWORD code = GetLastError();
      connected = code == ERROR_PIPE_CONNECTED ||
                  (code == ERROR_IO_PENDING && Finish(pipe_, overlapped, stop_, INFINITE, transferred));
    }
    if (connected) ServeClient();
    DisconnectNamedPipe(pipe_);
    if (!connected) Sleep(50);  // a failing pipe must not spin
  }
}

bool ControlPipeServer::ServeClient() {
  RequestLineReader reader;
  char buffer[4096];
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_;
    ResetEvent(io_);
    DWORD got = 0;
    if (!ReadFile(pipe_, buffer, sizeof buffer, &got, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING || !Finish(pipe_, overlapped, stop_, kIdleClientMs, got)) return false;
    } else {
      GetOverlappedResult(pipe_, &overlapped, &got, FALSE);
    }
    if (got == 0) continue;
    for (const RequestLineReader::Line& line : reader.Feed(buffer, got)) {
      std::string answer = line.oversized ? OversizedAnswer() : std::string();
      if (!line.oversized) {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(window_, kControlRequestMessage, reinterpret_cast<WPARAM>(&line.text),
                                 reinterpret_cast<LPARAM>(&answer), SMTO_NORMAL, 10000, &result) ||
            answer.empty()) {
          answer = "{\"ok\":false,\"error\":\"the controller did not answer\"}";
        }
      }
      answer += "\n";
      OVERLAPPED write{};
      write.hEvent = io_;
      ResetEvent(io_);
      DWORD written = 0;
      if (!WriteFile(pipe_, answer.data(), static_cast<DWORD>(answer.size()), &written, &write)) {
        if (GetLastError() != ERROR_IO_PENDING || !Finish(pipe_, write, stop_, kIdleClientMs, written)) return false;
      }
    }
  }
}

bool SendControlRequest(const std::string& name, const std::string& request, std::string& answer,
                        std::string& error) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Identification only: a server may learn who we are, never act as us.
    pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      error = "no controller is running (no control pipe " + name + ")";
      return false;
    }
    if (code != ERROR_PIPE_BUSY) {
      error = "cannot open the control pipe " + name + " (error " + std::to_string(code) + ")";
      return false;
    }
    if (attempt == 0 && !WaitNamedPipeA(name.c_str(), kClientWaitMs)) break;
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    error = "the controller's control pipe is busy with another client; try again";
    return false;
  }
  const std::string line = request + "\n";
  DWORD written = 0;
  bool ok = WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != FALSE;
  answer.clear();
  char buffer[4096];
  while (ok && answer.find('\n') == std::string::npos) {
    DWORD got = 0;
    ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0;
    answer.append(buffer, ok ? got : 0);
  }
  CloseHandle(pipe);
  if (!ok) {
    error = "the controller closed the control pipe without an answer";
    return false;
  }
  answer.resize(answer.find('\n'));
  return true;
}

}  // namespace tarvelo::controller
