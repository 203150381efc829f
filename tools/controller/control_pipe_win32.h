#pragma once
// The controller's control pipe: a named pipe that only the current user may open, never from
// another machine, with a few instances each served on a thread of its own, so that a slow
// client never makes another wait; each request line is handed to the window thread (which
// owns the session) and its answer written back. The window thread itself never reads from a
// client. And the client side that `tarvelo-ctl set|status|stop` uses.

#include <windows.h>

#include <string>

namespace tarvelo::controller {

// Sent to the controller window by the pipe thread: wParam a const std::string* (the request
// line), lParam a std::string* for the answer line.
constexpr UINT kControlRequestMessage = WM_APP + 1;

// The default name: per user, logon session and desktop, as there is one controller per
// desktop. Empty when the user's SID cannot be read.
std::string DefaultPipeName();

// The pipe `set`, `status` and `stop` use without --pipe: this session's and desktop's
// default name when a controller serves it or none of this user's runs anywhere; else the one
// pipe of this user's controller in another session or desktop (commands over a remote shell
// run in a session of their own). kSeveral, with `error` naming them, when there is more than
// one to choose from; kNoName, with `error`, when the user's SID cannot be read.
enum class ClientPipe { kFound, kSeveral, kNoName };
ClientPipe FindClientPipe(std::string& name, std::string& error);

// Clients served at once; one more waits for a free instance (up to 3 s on our client side).
constexpr int kControlPipeInstances = 8;
// A connected client that sends nothing for this long is let go.
constexpr DWORD kIdleClientMs = 30000;
// A request line must arrive whole within this long of its first byte, and its answer be
// taken within this long, or the client is let go: a client trickling bytes cannot hold an
// instance.
constexpr DWORD kRequestMs = 5000;

class ControlPipeServer {
 public:
  ~ControlPipeServer();
  // Creates the pipe's instances (refusing a pipe that exists already) and starts serving them
  // to `window`.
  bool Start(const std::string& name, HWND window, std::string& error);
  // After a failed Start: whether the name was someone else's already (another controller),
  // rather than the system refusing the pipe.
  bool NameTaken() const { return nameTaken_; }
  // Ends every client and thread. Safe on the window's own thread: requests the threads send
  // meanwhile are answered.
  void Stop();

 private:
  struct Instance {
    ControlPipeServer* server = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE io = nullptr;
    HANDLE thread = nullptr;
  };
  static DWORD WINAPI ThreadMain(void* instance);
  void Serve(Instance& instance);
  void ServeClient(Instance& instance);

  Instance instances_[kControlPipeInstances];
  HANDLE stop_ = nullptr;
  HWND window_ = nullptr;
  bool nameTaken_ = false;
};

// One request line and its answer; false with `error` when no controller could be reached, or
// the pipe of that name is not the current user's own.
bool SendControlRequest(const std::string& name, const std::string& request, std::string& answer,
                        std::string& error);

}  // namespace tarvelo::controller
