#include "tools/installer/command_line.h"

namespace tarvelo::installer {
namespace {

Command Bad(std::wstring error) {
  Command command;
  command.error = std::move(error);
  return command;
}

}  // namespace

const wchar_t kUsageText[] =
    L"usage: tarvelo-install list\n"
    L"       tarvelo-install install [--dll PATH] [--udp-only]\n"
    L"       tarvelo-install remove\n"
    L"       tarvelo-install --help\n"
    L"\n"
    L"  list     show the whole Winsock catalog, one row per entry; Tarvelo's entries are\n"
    L"           marked with '*'\n"
    L"  install  put Tarvelo's layered provider into the catalog above every UDP and TCP\n"
    L"           base provider for IPv4 and IPv6, ahead of them in catalog order\n"
    L"           --dll PATH   the provider DLL (default: Tarvelo.DLL beside this program)\n"
    L"           --udp-only   layer over UDP only\n"
    L"  remove   take every Tarvelo entry out of the catalog\n"
    L"\n"
    L"install and remove change the catalog of this program's bitness (the 32-bit catalog,\n"
    L"which serves 32-bit processes) and need administrator rights.\n"
    L"Exit status: 0 success, 1 the system refused or a call failed, 2 bad usage or an\n"
    L"unusable DLL.";

Command ParseCommandLine(const std::vector<std::wstring>& arguments) {
  for (const std::wstring& argument : arguments) {
    if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
      Command command;
      command.kind = CommandKind::help;
      return command;
    }
  }
  if (arguments.empty()) return Bad(L"no command given");

  const std::wstring& verb = arguments[0];
  Command command;
  if (verb == L"list" || verb == L"remove") {
    if (arguments.size() > 1) return Bad(verb + L" takes no arguments, got '" + arguments[1] + L"'");
    command.kind = verb == L"list" ? CommandKind::list : CommandKind::remove;
    return command;
  }
  if (verb != L"install") return Bad(L"unknown command '" + verb + L"'");

  command.kind = CommandKind::install;
  bool dllGiven = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& option = arguments[i];
    if (option == L"--udp-only") {
      command.udpOnly = true;
    } else if (option == L"--dll") {
      if (dllGiven) return Bad(L"--dll given twice");
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        return Bad(L"--dll needs a path");
      }
      command.dllPath = arguments[++i];
      dllGiven = true;
    } else {
      return Bad(L"unknown option '" + option + L"' for install");
    }
  }
  return command;
}

}  // namespace tarvelo::installer
