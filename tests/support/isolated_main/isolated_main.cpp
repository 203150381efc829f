// main() for test programs whose providers and controllers meet by window title: the program
// runs itself again on a desktop of its own (isolated_run.h) and reports that run's result.
// GoogleTest flags reach the run as GTEST_* environment variables, which keeps the run's
// command line a bare quoted path, the form whose executable name the report tests know.

#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <string>

#include "tests/support/isolated_main/isolated_run.h"

namespace {

// "--gtest_filter=A.*" becomes GTEST_FILTER=A.*; a bare flag becomes 1.
void PassFlagsThroughEnvironment(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--gtest_", 0) != 0) continue;
    const size_t equals = arg.find('=');
    std::string name = "GTEST_" + arg.substr(8, equals == std::string::npos ? std::string::npos : equals - 8);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetEnvironmentVariableA(name.c_str(), equals == std::string::npos ? "1" : arg.c_str() + equals + 1);
  }
}

int RunTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  PassFlagsThroughEnvironment(argc, argv);
  return tarvelo::testing::RunIsolated(argc, argv, "", &RunTests);
}
