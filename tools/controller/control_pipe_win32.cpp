/*
 * Both ends of a per-user named pipe on which one-line requests get one-line answers. On the
 * server side Start makes the pipe instances and gives each a thread, which accepts a client, cuts
 * its bytes into lines and sends each line to the window for an answer, then takes the next
 * client. The threads' pipe waits also watch one stop event, which Stop sets before it joins the
 * threads and closes the handles. On the client side FindClientPipe settles the name, and
 * SendControlRequest opens it, checks the owner and trades one line for another.
 */
#include "tools/controller/control_pipe_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "tools/controller/pipe_choice.h"
#include "tools/controller/request_lines.h"

namespace tarvelo::controller {
namespace {

constexpr DWORD kClientWaitMs = 3000;  // how long a client waits for a busy pipe
constexpr char kPipeFolder[] = "\\\\.\\pipe\\";

// The current user's SID, from the process token.
bool CurrentUserSid(std::vector<unsigned char>& buffer, PSID& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // With no buffer this call can only fail, but it writes the size needed; a size still 0
  // afterwards counts as failure below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  // The SID lies inside `buffer`, so it is good only while the caller keeps that vector alive and
  // unchanged.
  sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return IsValidSid(sid) != FALSE;
}

// A DACL with one entry: full access for the current user, nobody else.
struct UserOnlySecurity {
  // The descriptor holds pointers into `acl` and `user`, and `attributes` points to the
  // descriptor, so a built object must stay in place, uncopied, until the last pipe is created
  // with it.
  std::vector<unsigned char> user;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  bool Build() {
    PSID sid = nullptr;
    if (!CurrentUserSid(user, sid)) return false;
    // ACCESS_ALLOWED_ACE already counts the SID's first DWORD, hence the subtraction. A 28-byte
    // SID gives 8 + 12 - 4 + 28 = 44 bytes.
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    PACL list = reinterpret_cast<PACL>(acl.data());
    // The order matters: the list is initialised before its entry is added, and the descriptor
    // before its DACL and owner are set. The owner is set outright because an elevated process may
    // otherwise create objects owned by the Administrators group, which OwnedByCurrentUser would
    // refuse.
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
  // The operation comes first because the lowest signalled index is returned: one that has
  // completed still counts when stop is set at the same moment.
  const HANDLE waits[] = {overlapped.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  if (woke != WAIT_OBJECT_0) {
    // CancelIo reaches only operations started by the calling thread, so Finish must run on the
    // thread that began the operation.
    CancelIo(pipe);
    // Waits until the cancelled operation is really over, as the system may write to the caller's
    // OVERLAPPED and buffer until then, and both live on the caller's stack.
    GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != FALSE;
}

// "tarvelo-ctl.<user SID>.": how every default pipe of this user begins after \\.\pipe\.
std::string UserPipePrefix() {
  std::vector<unsigned char> buffer;
  PSID sid = nullptr;
  char* text = nullptr;
  // The text is allocated by the system and freed with LocalFree below. On failure the prefix is
  // empty, which callers test for.
  if (!CurrentUserSid(buffer, sid) || !ConvertSidToStringSidA(sid, &text)) return {};
  std::string prefix = std::string("tarvelo-ctl.") + text + ".";
  LocalFree(text);
  return prefix;
}

// Whether the pipe's owner is the current user: a name is no proof, as anyone may create a
// pipe of any name that is free.
bool OwnedByCurrentUser(HANDLE pipe) {
  std::vector<unsigned char> buffer;
  PSID user = nullptr;
  if (!CurrentUserSid(buffer, user)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // `owner` points into `descriptor`, so the comparison has to come before the LocalFree.
  const bool same = owner != nullptr && EqualSid(owner, user) != FALSE;
  LocalFree(descriptor);
  return same;
}

}  // namespace

std::string DefaultPipeName() {
  const std::string prefix = UserPipePrefix();
  if (prefix.empty()) return {};
  // Drops the prefix's last dot, as the return line puts its own before the session. For SID
  // S-1-5-18, session 1 and desktop Default the name ends in tarvelo-ctl.S-1-5-18.1.Default.
  std::string name = kPipeFolder + prefix.substr(0, prefix.size() - 1);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  char desktop[256] = {};
  DWORD needed = 0;
  // The desktop is part of the name, so controllers on different desktops of one session do not
  // collide. The zeroed array and the size less one keep the text terminated.
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop - 1, &needed);
  return name + "." + std::to_string(session) + "." + desktop;
}

ClientPipe FindClientPipe(std::string& name, std::string& error) {
  name = DefaultPipeName();
  const std::string prefix = UserPipePrefix();
  if (name.empty() || prefix.empty()) {
    error = "cannot read this user's SID to name the control pipe (error " + std::to_string(GetLastError()) + ")";
    return ClientPipe::kNoName;
  }
  // Where the system cannot list pipes, only this session's name is tried.
  std::vector<std::string> listed;
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA((std::string(kPipeFolder) + "*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      listed.emplace_back(entry.cFileName);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  // Listed entries are bare names, so the folder is cut from ours too: sizeof counts the closing
  // NUL, leaving 10 - 1 = 9 characters to skip.
  const PipeChoice choice = ChooseControlPipe(name.substr(sizeof kPipeFolder - 1), prefix, listed);
  if (choice.kind == PipeChoice::Kind::kSeveral) {
    error = "this user runs " + std::to_string(choice.others.size()) +
            " controllers in other sessions or desktops and none in this one: name one with --pipe (";
    for (size_t i = 0; i < choice.others.size(); ++i) error += (i == 0 ? "" : ", ") + (kPipeFolder + choice.others[i]);
    error += ")";
    return ClientPipe::kSeveral;
  }
  name = kPipeFolder + choice.name;
  return ClientPipe::kFound;
}

ControlPipeServer::~ControlPipeServer() { Stop(); }

bool ControlPipeServer::Start(const std::string& name, HWND window, std::string& error) {
  UserOnlySecurity security;
  if (!security.Build()) {
    error = "cannot build the control pipe's security descriptor (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Manual-reset, so a single SetEvent wakes every thread and stays set for each later check.
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr) {
    error = "cannot create an event for the control pipe (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  window_ = window;
  // Every instance is made now and kept for the whole run (reconnected after each client), so
  // the name never lapses for someone else to take; FIRST_PIPE_INSTANCE refuses a pipe someone
  // already made.
  for (int i = 0; i < kControlPipeInstances; ++i) {
    Instance& instance = instances_[i];
    instance.server = this;
    instance.pipe = CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kControlPipeInstances, 65536,
        65536, 0, &security.attributes);
    if (instance.pipe == INVALID_HANDLE_VALUE) {
      // Read before the strings are built and Stop closes handles, since either could change the
      // last error.
      const DWORD code = GetLastError();
      nameTaken_ = i == 0 && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY);
      error = nameTaken_ ? "the control pipe " + name + " exists already: another controller is running"
                 : "cannot create the control pipe " + name + " (error " + std::to_string(code) + ")";
      Stop();
      return false;
    }
    // One event serves an instance's connects, reads and writes, because its thread has only one
    // of them under way at a time.
    instance.io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (instance.io == nullptr) {
      error = "cannot create an event for the control pipe (error " + std::to_string(GetLastError()) + ")";
      Stop();
      return false;
    }
  }
  // Threads start only once every pipe and event exists. Each keeps a pointer to its instance, so
  // the server must not move while they run.
  for (Instance& instance : instances_) {
    instance.thread = CreateThread(nullptr, 0, ThreadMain, &instance, 0, nullptr);
    if (instance.thread == nullptr) {
      error = "cannot start the control pipe's threads (error " + std::to_string(GetLastError()) + ")";
      Stop();
      return false;
    }
  }
  return true;
}

void ControlPipeServer::Stop() {
  if (stop_ != nullptr) SetEvent(stop_);
  for (Instance& instance : instances_) {
    if (instance.thread == nullptr) continue;
    // A thread may be handing a request to the window at this moment; when this is the
    // window's thread, that request is answered here instead of waiting out its time-out.
    for (;;) {
      const DWORD woke = MsgWaitForMultipleObjects(1, &instance.thread, FALSE, INFINITE, QS_SENDMESSAGE);
      if (woke != WAIT_OBJECT_0 + 1) break;
      MSG message;
      // Nothing is taken from the queue: the call matters for its side effect of delivering
      // waiting sent messages to the window procedure, which must therefore still be able to
      // answer during Stop.
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    CloseHandle(instance.thread);
    instance.thread = nullptr;
  }
  // Only after every thread has ended, as Serve uses these handles until it returns. Resetting
  // them lets a second Stop, such as the destructor's, find nothing to do.
  for (Instance& instance : instances_) {
    if (instance.pipe != INVALID_HANDLE_VALUE) CloseHandle(instance.pipe);
    if (instance.io != nullptr) CloseHandle(instance.io);
    instance.pipe = INVALID_HANDLE_VALUE;
    instance.io = nullptr;
  }
  if (stop_ != nullptr) CloseHandle(stop_);
  stop_ = nullptr;
}

DWORD WINAPI ControlPipeServer::ThreadMain(void* instance) {
  Instance& self = *static_cast<Instance*>(instance);
  self.server->Serve(self);
  return 0;
}

void ControlPipeServer::Serve(Instance& instance) {
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = instance.io;
    ResetEvent(instance.io);
    DWORD transferred = 0;
    bool connected = ConnectNamedPipe(instance.pipe, &overlapped) != FALSE;
    if (!connected) {
      const DWORD code = GetLastError();
      // ERROR_PIPE_CONNECTED means a client got in before the call; it is connected already and
      // there is nothing to wait for.
      connected = code == ERROR_PIPE_CONNECTED ||
                  (code == ERROR_IO_PENDING && Finish(instance.pipe, overlapped, stop_, INFINITE, transferred));
    }
    if (connected) ServeClient(instance);
    // Needed before the instance can take another client. It discards whatever the client has not
    // read yet.
    DisconnectNamedPipe(instance.pipe);
    if (!connected) Sleep(50);  // a failing pipe must not spin
  }
}

void ControlPipeServer::ServeClient(Instance& instance) {
  RequestLineReader reader;
  char buffer[4096];
  // Until the first byte of a request: kIdleClientMs; from it to its newline: kRequestMs,
  // however the bytes come.
  ULONGLONG deadline = GetTickCount64() + kIdleClientMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = instance.io;
    ResetEvent(instance.io);
    DWORD got = 0;
    if (!ReadFile(instance.pipe, buffer, sizeof buffer, &got, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING ||
          !Finish(instance.pipe, overlapped, stop_, static_cast<DWORD>(deadline - now), got)) {
        return;
      }
    } else {
      GetOverlappedResult(instance.pipe, &overlapped, &got, FALSE);
    }
    // A client can write zero bytes; the deadline stays as it was, so this buys no time.
    if (got == 0) continue;
    const bool wasInLine = reader.InLine();
    const std::vector<RequestLineReader::Line> lines = reader.Feed(buffer, got);
    for (const RequestLineReader::Line& line : lines) {
      std::string answer = line.oversized ? OversizedAnswer() : std::string();
      if (!line.oversized) {
        DWORD_PTR result = 0;
        // Requests run on the window's thread, whichever pipe thread they came from, and the
        // window fills `answer` through lParam. A failed or timed-out send and an answer left
        // empty both become the error line below.
        if (!SendMessageTimeoutA(window_, kControlRequestMessage, reinterpret_cast<WPARAM>(&line.text),
                                 reinterpret_cast<LPARAM>(&answer), SMTO_NORMAL, 10000, &result) ||
            answer.empty()) {
          answer = "{\"ok\":false,\"error\":\"the controller did not answer\"}";
        }
      }
      // The newline ends the answer for the client, which drops anything after the first one, so
      // an answer must not contain its own.
      answer += "\n";
      OVERLAPPED write{};
      write.hEvent = instance.io;
      ResetEvent(instance.io);
      DWORD written = 0;
      if (!WriteFile(instance.pipe, answer.data(), static_cast<DWORD>(answer.size()), &written, &write)) {
        if (GetLastError() != ERROR_IO_PENDING || !Finish(instance.pipe, write, stop_, kRequestMs, written)) return;
      }
    }
    // The deadline moves only when a line was completed or a new one begun; more bytes of an
    // unfinished line leave it alone. After "a\nb" one line is done and b is open, so b gets
    // kRequestMs.
    if (!lines.empty() || !wasInLine) deadline = GetTickCount64() + (reader.InLine() ? kRequestMs : kIdleClientMs);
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
    // A free instance may go to another client before the second attempt, which then ends the loop
    // with no pipe and the busy error.
    if (attempt == 0 && !WaitNamedPipeA(name.c_str(), kClientWaitMs)) break;
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    error = "the controller's control pipe is busy with other clients; try again";
    return false;
  }
  // Checked before anything is written, so a pipe of another owner never receives the request.
  if (!OwnedByCurrentUser(pipe)) {
    CloseHandle(pipe);
    error = "the control pipe " + name + " is not this user's: not used";
    return false;
  }
  const std::string line = request + "\n";
  DWORD written = 0;
  bool ok = WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != FALSE;
  answer.clear();
  char buffer[4096];
  // The answer may arrive in pieces. The handle is not overlapped, so each read blocks until bytes
  // come or the server closes the pipe.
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
