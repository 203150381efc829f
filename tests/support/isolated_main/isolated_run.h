#pragma once
// Runs a program on a desktop of its own, for programs whose providers and controllers meet by
// window title (tests running side by side in one Wine prefix, benchmarks).
//
// The provider finds its controller by window title across the whole desktop, and every
// process of a Wine prefix shares the default one. Under Wine a thread that a process starts
// later joins the desktop named "Default" of the process's window station, not the desktop the
// process was started on; so the run gets a window station of its own, whose "Default" desktop
// is private, and its main thread settles on that desktop before any other thread exists.

#include <string>

namespace tarvelo::testing {

// In the program as started: starts it again in its own window station with `arguments` after
// its quoted path, waits for that run (bounded below CTest's time-out) and answers its exit
// status. In that run: calls body(argc, argv) and answers its result.
int RunIsolated(int argc, char** argv, const std::string& arguments, int (*body)(int argc, char** argv));

// The program's own arguments, joined for RunIsolated.
std::string JoinArguments(int argc, char** argv);

}  // namespace tarvelo::testing
