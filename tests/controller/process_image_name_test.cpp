// The image name the system gives for a process id: the file name alone, and nothing for an
// id that names no process.

#include <windows.h>

#include <gtest/gtest.h>

#include "tools/controller/process_image_name_win32.h"

namespace tarvelo::controller {
namespace {

TEST(ProcessImageName, IsTheFileNameOfTheProcessImage) {
  const std::string own = ProcessImageName(GetCurrentProcessId());
  EXPECT_EQ(own, "controller_process_test.exe");
  EXPECT_EQ(ProcessImageName(905555), "") << "ids are multiples of four: this one names no process";
}

}  // namespace
}  // namespace tarvelo::controller
