#pragma once
// Which control pipe `set`, `status` and `stop` reach without --pipe. A controller's default
// pipe is named for its user, session and desktop; a command run over a remote shell is in a
// session of its own, so when nothing serves its own name it takes the user's one controller
// elsewhere.

#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::controller {

struct PipeChoice {
  enum class Kind { kOwn, kOther, kSeveral };
  Kind kind = Kind::kOwn;
  std::string name;                 // the pipe to open (kOwn, kOther)
  std::vector<std::string> others;  // kSeveral: the user's pipes to choose from, once each
};

// `own`: this session's and desktop's default name; `userPrefix`: how every default name of
// this user begins ("tarvelo-ctl.<SID>."); `listed`: the pipes the system lists, one entry
// per instance. Names are without the "\\.\pipe\" folder and compared ignoring case. kOwn when
// `own` is listed or none of the user's is (the open then says none runs).
PipeChoice ChooseControlPipe(std::string_view own, std::string_view userPrefix, const std::vector<std::string>& listed);

}  // namespace tarvelo::controller
