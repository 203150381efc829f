#pragma once
// Where the built DLLs are: every target of the build lands in <build>/bin, beside the test
// executables.

#include <string>

namespace tarvelo::testhost {

std::string ExecutableDirectory();            // without a trailing separator
std::string BuiltFile(const char* fileName);  // ExecutableDirectory() + "\" + fileName
std::wstring Widen(const std::string& text);  // ANSI code page to UTF-16

}  // namespace tarvelo::testhost
