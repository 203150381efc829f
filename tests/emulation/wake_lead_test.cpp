// The pump's wake lead against timers of different habits: it follows how late they end,
// stays near zero for exact ones, and stays bounded whatever they do.

#include "emulation/wake_lead.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvelo {
namespace {

struct Habit {
  const char* name;
  std::vector<TimeUs> lateness;  // repeated in turn
  TimeUs leastLead;
  TimeUs mostLead;
};

TEST(WakeLeadTest, FollowsHowLateTheTimerEndsWithinItsBound) {
  const Habit habits[] = {
      {"never observed", {}, 0, 0},
      {"exact timer", {0}, 0, 0},
      {"a few microseconds late", {20, 40, 60}, 20, 150},
      {"whole-millisecond timer", {300, 1000, 700, 1200, 500, 900}, 800, WakeLead::kMaxLeadUs},
      {"a busy machine's stalls", {30000, 50000}, WakeLead::kMaxLeadUs, WakeLead::kMaxLeadUs},
  };
  for (const Habit& habit : habits) {
    WakeLead lead;
    for (int i = 0; i < 200 && !habit.lateness.empty(); ++i) lead.Observe(habit.lateness[i % habit.lateness.size()]);
    EXPECT_GE(lead.LeadUs(), habit.leastLead) << habit.name;
    EXPECT_LE(lead.LeadUs(), habit.mostLead) << habit.name;
  }
}

TEST(WakeLeadTest, ComesBackDownWhenTheTimerTurnsExact) {
  WakeLead lead;
  for (int i = 0; i < 100; ++i) lead.Observe(1000);
  EXPECT_GE(lead.LeadUs(), TimeUs{900});
  for (int i = 0; i < 100; ++i) lead.Observe(0);
  EXPECT_LE(lead.LeadUs(), TimeUs{50}) << "a lead learnt once is not kept";
}

}  // namespace
}  // namespace tarvelo
