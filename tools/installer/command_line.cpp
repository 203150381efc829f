/*
 * Turns the arguments into a Command, or into one that carries an error text. ParseCommandLine
 * looks for a help request first, then reads the verb, then the options from left to right, and
 * last checks combinations that can be judged only once everything is read. The tool's width
 * decides which catalogs and DLLs may be named, and the usage texts are split the same way.
 */
#include "tools/installer/command_line.h"

namespace tarvelo::installer {
namespace {

// Starts from a fresh Command, so nothing parsed before the mistake travels along with the error.
Command Bad(std::wstring error) {
  Command command;
  command.error = std::move(error);
  return command;
}

// Reads the value of an option that takes one; false when it is missing.
bool Value(const std::vector<std::wstring>& arguments, size_t* i, std::wstring* value) {
  // An empty value counts as missing. The index moves only on success, and then onto the value, so
  // the caller's loop carries on behind it: for install --dll a.dll it goes from 1 to 2 here and
  // to 3 in the loop.
  if (*i + 1 >= arguments.size() || arguments[*i + 1].empty()) return false;
  *value = arguments[++*i];
  return true;
}

}  // namespace

// Both texts must be kept in step with ParseCommandLine. The 32-bit one leaves out some spellings
// the parser takes there as well, namely --catalog 32 and --dll32.
std::wstring UsageText(CatalogWidth toolWidth) {
  if (toolWidth == CatalogWidth::bits32) {
    return L"usage: tarvelo-install list\n"
           L"       tarvelo-install install [--dll PATH] [--udp-only]\n"
           L"       tarvelo-install remove\n"
           L"       tarvelo-install --help\n"
           L"\n"
           L"  list     show the whole Winsock catalog, one row per entry; Tarvelo's entries\n"
           L"           are marked with '*'\n"
           L"  install  put Tarvelo's layered provider into the catalog above every UDP and\n"
           L"           TCP base provider for IPv4 and IPv6, ahead of them in catalog order\n"
           L"           --dll PATH   the provider DLL (default: Tarvelo.DLL beside this program)\n"
           L"           --udp-only   layer over UDP alone (stream sockets bypass Tarvelo)\n"
           L"           --tcp        layer over TCP as well: the default, still accepted\n"
           L"  remove   take every Tarvelo entry out of the catalog\n"
           L"\n"
           L"This program changes the 32-bit catalog, which serves 32-bit programs; the 64-bit\n"
           L"tarvelo-install manages both catalogs of 64-bit Windows. install and remove need\n"
           L"administrator rights.\n"
           L"Exit status: 0 success, 1 the system refused or a call failed, 2 bad usage or an\n"
           L"unusable DLL.";
  }
  return L"usage: tarvelo-install list [--catalog 32|64]\n"
         L"       tarvelo-install install [--dll64 PATH] [--dll32 PATH] [--udp-only]\n"
         L"                               [--catalog 32|64]\n"
         L"       tarvelo-install remove [--catalog 32|64]\n"
         L"       tarvelo-install --help\n"
         L"\n"
         L"  list     show both Winsock catalogs, one row per entry; Tarvelo's entries are\n"
         L"           marked with '*'\n"
         L"  install  put Tarvelo's layered provider into both catalogs above every UDP and\n"
         L"           TCP base provider for IPv4 and IPv6, ahead of them in catalog order: the\n"
         L"           64-bit DLL into the 64-bit catalog, the 32-bit DLL into the 32-bit one\n"
         L"           --dll64 PATH  the 64-bit DLL (default: Tarvelo.DLL beside this program;\n"
         L"                         --dll is the same option)\n"
         L"           --dll32 PATH  the 32-bit DLL (default: x86\\Tarvelo.DLL beside this\n"
         L"                         program)\n"
         L"           --udp-only    layer over UDP alone (stream sockets bypass Tarvelo)\n"
         L"           --tcp         layer over TCP as well: the default, still accepted\n"
         L"  remove   take every Tarvelo entry out of both catalogs\n"
         L"  --catalog 32|64   work on that catalog only\n"
         L"\n"
         L"The 64-bit catalog serves 64-bit programs, the 32-bit catalog 32-bit ones. install\n"
         L"and remove need administrator rights.\n"
         L"Exit status: 0 success, 1 the system refused or a call failed, 2 bad usage or an\n"
         L"unusable DLL.";
}

// Follows the same split by width as UsageText, so a changed option has to be changed in both.
std::wstring ShortUsage(CatalogWidth toolWidth) {
  return toolWidth == CatalogWidth::bits32
             ? L"usage: tarvelo-install list | install [--dll PATH] [--udp-only] | remove "
               L"(tarvelo-install --help tells more)"
             : L"usage: tarvelo-install list | install [--dll64 PATH] [--dll32 PATH] [--udp-only] | "
               L"remove, each [--catalog 32|64] (tarvelo-install --help tells more)";
}

Command ParseCommandLine(const std::vector<std::wstring>& arguments, CatalogWidth toolWidth) {
  // Help wins wherever it stands, even after something invalid: remove --bogus --help is a request
  // for help, not an error. That is why this scan comes before any other check.
  for (const std::wstring& argument : arguments) {
    if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
      Command command;
      command.kind = CommandKind::help;
      return command;
    }
  }
  if (arguments.empty()) return Bad(L"no command given");

  const bool wideTool = toolWidth == CatalogWidth::bits64;
  // The empty list was turned away above, so there is a first argument.
  const std::wstring& verb = arguments[0];
  Command command;
  if (verb == L"list") {
    command.kind = CommandKind::list;
  } else if (verb == L"remove") {
    command.kind = CommandKind::remove;
  } else if (verb == L"install") {
    command.kind = CommandKind::install;
  } else {
    return Bad(L"unknown command '" + verb + L"'");
  }
  const bool install = command.kind == CommandKind::install;

  // Only noted during the loop and judged after it, so the order of the options makes no
  // difference.
  bool catalogGiven = false, udpOnly = false, tcp = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& option = arguments[i];
    if (option == L"--catalog") {
      std::wstring value;
      // Tested before the value is read, so a second --catalog is refused even when it repeats the
      // first one's value.
      if (catalogGiven) return Bad(L"--catalog given twice");
      if (!Value(arguments, &i, &value)) return Bad(L"--catalog needs 32 or 64");
      if (value == L"32") {
        command.catalogs = CatalogChoice::only32;
      } else if (value == L"64" && wideTool) {
        command.catalogs = CatalogChoice::only64;
      } else if (value == L"64") {
        // Kept apart from the general refusal below because 64 is a proper value that merely this
        // tool cannot serve, and the user is told which one can.
        return Bad(L"the 32-bit tarvelo-install reaches only the 32-bit catalog; use the "
                   L"64-bit one for the 64-bit catalog");
      } else {
        return Bad(L"--catalog needs 32 or 64, got '" + value + L"'");
      }
      catalogGiven = true;
    } else if (!install) {
      // --catalog was dealt with above, so it is the one option list and remove accept.
      return Bad(verb + L" takes no argument '" + option + L"'");
    } else if (option == L"--tcp") {
      tcp = true;  // the default; still accepted
    } else if (option == L"--udp-only") {
      udpOnly = true;
    } else if (option == L"--dll" || option == L"--dll32" || option == L"--dll64") {
      // --dll names the DLL of the tool's own width.
      const bool for64 = option == L"--dll64" || (option == L"--dll" && wideTool);
      // In the 32-bit tool only a literal --dll64 gets here, since --dll there means the 32-bit
      // DLL.
      if (for64 && !wideTool) {
        return Bad(L"--dll64 needs the 64-bit tarvelo-install; this one reaches only the "
                   L"32-bit catalog");
      }
      // A reference into the command, so the checks below serve both DLLs and Value stores the
      // path directly.
      std::wstring& path = for64 ? command.dll64 : command.dll32;
      // Value refuses empty text, so a path that is not empty was given before. In the 64-bit tool
      // --dll a.dll --dll64 b.dll therefore counts as given twice, as both name the same DLL.
      if (!path.empty()) {
        return Bad(std::wstring(L"the ") + WidthText(for64 ? CatalogWidth::bits64 : CatalogWidth::bits32) +
                   L" DLL is given twice");
      }
      if (!Value(arguments, &i, &path)) return Bad(option + L" needs a path");
    } else {
      return Bad(L"unknown option '" + option + L"' for install");
    }
  }
  if (udpOnly && tcp) return Bad(L"--udp-only and --tcp contradict each other");
  // TCP is included unless --udp-only was given; --tcp matters only for the contradiction check
  // above.
  command.includeTcp = !udpOnly;
  // These two checks wait until the loop is done because --catalog may follow the DLL option, as
  // in install --dll32 a.dll --catalog 64. Refusing tells the user that the DLL would have gone
  // unused.
  if (command.catalogs == CatalogChoice::only64 && !command.dll32.empty()) {
    return Bad(L"--dll32 names a DLL for the 32-bit catalog, but --catalog 64 leaves it out");
  }
  if (command.catalogs == CatalogChoice::only32 && !command.dll64.empty()) {
    return Bad(L"--dll64 names a DLL for the 64-bit catalog, but --catalog 32 leaves it out");
  }
  return command;
}

}  // namespace tarvelo::installer
