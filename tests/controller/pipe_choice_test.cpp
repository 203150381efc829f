// The pipe set, status and stop reach without --pipe: their own session's first, else the
// user's one controller elsewhere, never another user's, and a refusal to guess among several.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/controller/pipe_choice.h"

namespace tarvelo::controller {
namespace {

TEST(ControlPipeChoice, OwnSessionFirstThenTheUsersOnlyOtherOne) {
  const std::string prefix = "tarvelo-ctl.S-1-5-21-7-7-7-1001.";
  const std::string own = prefix + "2.Default";  // a remote shell's session
  const std::string desktop = prefix + "1.Default";
  const std::string other = prefix + "3.Default";
  using Kind = PipeChoice::Kind;
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    Kind kind;
    std::string name;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"nothing listed (or no listing at all)", {}, Kind::kOwn, own, {}},
      {"only pipes of others", {"lsass", "tarvelo-ctl.S-1-5-21-7-7-7-1002.1.Default", "tarvelo-ctl"}, Kind::kOwn, own, {}},
      {"a SID that only begins like ours", {"tarvelo-ctl.S-1-5-21-7-7-7-10011.1.Default"}, Kind::kOwn, own, {}},
      {"the desktop's, once per instance", {"lsass", desktop, desktop, desktop}, Kind::kOther, desktop, {}},
      {"its own beside others", {desktop, "TARVELO-CTL.s-1-5-21-7-7-7-1001.2.default", other}, Kind::kOwn, own, {}},
      {"two elsewhere", {desktop, other, desktop}, Kind::kSeveral, own, {desktop, other}},
  };
  for (const Case& c : cases) {
    const PipeChoice choice = ChooseControlPipe(own, prefix, c.listed);
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    if (c.kind != Kind::kSeveral) {
      EXPECT_EQ(choice.name, c.name) << c.what;
    }
    EXPECT_EQ(choice.others, c.others) << c.what;
  }
}

}  // namespace
}  // namespace tarvelo::controller
