#pragma once
// The controller's control pipe: a named pipe that only the current user may open, never from
// another machine, one client at a time; each request line is handed to the window thread
// (which owns the session) and its answer written back. And the client side that
// `tarvelo-ctl set|status|stop` uses.

#include <windows.h>

#include <string>
#include <thread>

namespace tarvelo::controller {

// Sent to the controller window by the pipe thread: wParam a const std::string* (the request
// line), lParam a std::string* for the answer line.
constexpr UINT kControlRequestMessage = WM_APP + 1;

// The default name: per user, logon session and desktop, as there is one controller per
// desktop. Empty when the user's SID cannot be read.
std::string DefaultPipeName();

class ControlPipeServer {
 public:
  ~ControlPipeServer();
  // Creates the pipe (refusing one that exists already) and starts serving it to `window`.
  bool Start(const std::string& name, HWND window, std::string& error);
  void Stop();

 private:
  void Serve();
  bool ServeClient();

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  HANDLE io_ = nullptr;
  HWND window_ = nullptr;
  std::thread thread_;
};

// One request line and its answer; false with `error` when no controller could be reached.
bool SendControlRequest(const std::string& name, const std::string& request, std::string& answer,
                        std::string& error);

}  // namespace tarvelo::controller
