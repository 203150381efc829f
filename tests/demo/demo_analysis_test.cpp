/*
 * Feeds synthetic traffic to the analysis that judges demo runs and compares its figures with
 * answers worked out by hand. Small builders make datagram arrivals or stream records with known
 * sequence numbers, send times, delays and gaps, and a phase supplies the time window and the
 * conditions asked for. Analyse takes datagrams with a baseline delay as an argument, while
 * AnalyseStream takes a run that carries its own baseline; both give figures, a pass flag and a
 * verdict text. Phases and their results then go, in matching order, to the table and HTML
 * writers, whose output is searched for fragments. No clock or network is involved, so the numbers
 * repeat exactly.
 */
#include "tools/demo/demo_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tarvelo::demo {
namespace {

constexpr int WSAECONNRESET_ = 10054;  // as the receiver logs it (the test runs natively too)

// 100 datagrams a second of 125 bytes (1 kbps per datagram a second) from t = 0.
std::vector<Arrival> Stream(int count, double delayMs, int everyNthLost = 0) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) {
    // Zero means no loss and must be tested first, since i % 0 is undefined. Sequence 0 and its
    // multiples are dropped, but i still advances, so the gap shows in both the sequence numbers
    // and the send times.
    if (everyNthLost != 0 && i % everyNthLost == 0) continue;
    const double sent = i * 10.0;
    arrivals.push_back({static_cast<uint32_t>(i), sent, sent + delayMs, 125});
  }
  return arrivals;
}

// Fields not set here keep the defaults of Phase, so a test states only the conditions it is
// about. The window takes in its start and leaves out its end: from 1000 to 2000, Stream's
// sequences 100 (sent at 1000 ms) to 199 (1990 ms) count and 200 does not.
Phase Window(double from, double to) {
  Phase p;
  p.name = "p";
  p.condition = "c";
  p.startMs = from;
  p.endMs = to;
  return p;
}

TEST(DemoAnalysis, MeasuresAddedDelayLossAndRate) {
  // Within the window the lost ones are 100, 110, up to 190: 10 of 100. Sequence 100 is the very
  // first of the window, so the count of sent datagrams must reach beyond the first one received.
  const std::vector<Arrival> arrivals = Stream(300, 51, 10);  // every 10th lost
  Phase phase = Window(1000, 2000);
  phase.expectedDelayMs = 50;
  phase.expectedLoss = 0.10;
  // The baseline of 1 ms is taken off each delay, so 51 ms measured becomes the 50 ms of added
  // delay that the phase asks for.
  const PhaseResult r = Analyse(phase, arrivals, 1.0);
  EXPECT_EQ(r.sent, 100);
  EXPECT_EQ(r.received, 90);
  EXPECT_NEAR(r.loss, 0.10, 1e-9);
  EXPECT_DOUBLE_EQ(r.medianDelayMs, 50);
  EXPECT_DOUBLE_EQ(r.maxDelayMs, 50);
  EXPECT_NEAR(r.rateKbps, 90.0, 1e-9) << "90 datagrams of 1000 bits in one second";
  EXPECT_TRUE(r.ok) << r.verdict;
}

TEST(DemoAnalysis, CountsReorderingAndFailsFarFromTheCondition) {
  std::vector<Arrival> arrivals = Stream(300, 5);
  // The receive times are exchanged first and the whole entries second, so the list stays sorted
  // by receive time while the sequence numbers read 151, 150. Exchanging the entries alone would
  // leave the times out of step with the list. Sequence 150 ends up 15 ms late, one value in 100
  // and so beyond the p95.
  std::swap(arrivals[150].receivedMs, arrivals[151].receivedMs);
  std::swap(arrivals[150], arrivals[151]);  // 151 arrives before 150
  Phase phase = Window(1000, 2000);
  phase.expectReordering = true;
  PhaseResult r = Analyse(phase, arrivals, 0);
  EXPECT_EQ(r.reordered, 1);
  EXPECT_TRUE(r.ok) << r.verdict;

  // The same arrivals are judged again under another condition: the figures come from the traffic,
  // the verdict from comparing them with the phase.
  phase.expectReordering = false;
  phase.expectedDelayMs = 200;  // asked for 200, got 5
  r = Analyse(phase, arrivals, 0);
  EXPECT_FALSE(r.ok);

  Phase capped = Window(1000, 2000);
  capped.capKbps = 256;  // 100 kbps arrive: far below the cap's pace, which the demo exceeds
  r = Analyse(capped, arrivals, 0);
  EXPECT_FALSE(r.ok);
  // A failed result must still render: the table has to name the failure and the report has to
  // draw its plot.
  EXPECT_NE(FormatTable({capped}, {r}).find("FAILED"), std::string::npos);
  EXPECT_NE(HtmlReport({capped}, {r}, arrivals, 0).find("<svg"), std::string::npos);
}

TEST(DemoAnalysis, TheTableSaysWhichSideIsOfWhichWidth) {
  // A width of 0 stands for one that could not be told and is printed as unknown, not as 0-bit.
  // The names are padded to the ten letters of the longest, which is why the expected strings hold
  // five spaces after sender and three after receiver.
  const std::vector<Participant> who = {{"sender", 64, "C:\\w64\\tarvelo-demo-peer.exe"},
                                        {"receiver", 32, "C:\\w32\\tarvelo-demo-peer.exe"},
                                        {"controller", 0, "C:\\w64\\tarvelo-ctl.exe"}};
  // A default result is enough here, as only the participant lines are looked at.
  const std::string table = FormatTable({Window(0, 1000)}, {PhaseResult{}}, who);
  EXPECT_NE(table.find("sender     64-bit, with the Tarvelo.DLL of its width: C:\\w64\\tarvelo-demo-peer.exe"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("receiver   32-bit, with the Tarvelo.DLL of its width: C:\\w32\\"), std::string::npos) << table;
  EXPECT_NE(table.find("controller width unknown: C:\\w64\\tarvelo-ctl.exe"), std::string::npos) << table;
  EXPECT_LT(table.find("controller"), table.find("phase")) << "above the phases";
  // The participants are an optional argument: without them the table has no such lines.
  EXPECT_EQ(FormatTable({Window(0, 1000)}, {PhaseResult{}}).find("sender"), std::string::npos);
}

TEST(DemoAnalysis, CountsSentFromSequenceNumbersNotFromTheSendRate) {
  // A sender that runs slow (a datagram every 10.4 ms, not 10): a count from the nominal rate
  // would see loss where there is none.
  std::vector<Arrival> arrivals;
  for (uint32_t i = 0; i < 400; ++i) arrivals.push_back({i, i * 10.4, i * 10.4 + 2, 125});
  // Sequences 97 (1008.8 ms) to 288 (2995.2 ms) fall in this window, 192 in all. The nominal 100 a
  // second would give 200 over two seconds and so report 8 lost, or 4 percent.
  Phase phase = Window(1000, 3000);
  PhaseResult r = Analyse(phase, arrivals, 0);
  EXPECT_EQ(r.received, r.sent);
  EXPECT_DOUBLE_EQ(r.loss, 0);

  // Lost datagrams at the window's edges are counted from their neighbours' send times.
  std::vector<Arrival> gaps;
  // With 96 and 97 gone, the neighbours are 95 at 988.0 ms and 98 at 1019.2 ms. Spacing the gap
  // evenly puts 96 at 998.4 ms, outside the window, and 97 at 1008.8 ms, inside it. So 97 and 288
  // count as lost and 96 does not.
  for (const Arrival& a : arrivals) {
    if (a.sequence != 97 && a.sequence != 96 && a.sequence != 288) gaps.push_back(a);  // 96 at 998.4 ms, 97 at 1008.8 ms
  }
  r = Analyse(phase, gaps, 0);
  EXPECT_EQ(r.sent, 192) << "sequence numbers 97 to 288";
  EXPECT_EQ(r.received, 190);
}

TEST(DemoAnalysis, DuplicatesLiftedConditionAndAFailedController) {
  std::vector<Arrival> arrivals = Stream(300, 5);
  // The second copies are appended after all the originals, so they stand far from them in the
  // list. A duplicate has to be recognised by its sequence number, not by being next to its twin.
  for (uint32_t s : {120u, 130u, 140u}) arrivals.push_back({s, s * 10.0, s * 10.0 + 9, 125});
  Phase phase = Window(1000, 2000);
  PhaseResult r = Analyse(phase, arrivals, 0);
  // Received counts distinct sequence numbers: 103 arrivals in the window make 100 received and 3
  // duplicates, so duplicates cannot hide a loss.
  EXPECT_EQ(r.received, 100);
  EXPECT_EQ(r.duplicates, 3);
  EXPECT_FALSE(r.ok) << "duplicates where none were asked for";
  // 3 extra copies of 100 sent make the rate of 0.03 that is now asked for, and the same traffic
  // passes.
  phase.expectedDuplicates = 0.03;
  EXPECT_TRUE(Analyse(phase, arrivals, 0).ok);

  // Under a queue that drains when the controller stops, the last datagrams arrive early:
  // they are left out of the delay figures.
  std::vector<Arrival> queued;
  // The first 180 arrive between 500 and 2290 ms, each exactly 500 ms after it was sent. The last
  // 20 arrive between 2480 and 2499 ms.
  for (uint32_t i = 0; i < 200; ++i) queued.push_back({i, i * 10.0, i < 180 ? i * 10.0 + 500 : 2300.0 + i, 125});
  Phase capped = Window(0, 2000);
  // The condition ends at 2300 ms, and it is the receive time that is compared with it: the last
  // 20 were sent inside the window but received after the lift.
  capped.liftedMs = 2300;
  capped.expectedDelayMs = 500;
  r = Analyse(capped, queued, 0);
  EXPECT_EQ(r.afterLift, 20);
  EXPECT_DOUBLE_EQ(r.medianDelayMs, 500);

  Phase refused = Window(1000, 2000);
  // A status other than 0 means that the condition was not applied, so the verdict gives the exit
  // status as the reason. The arrivals are empty as well, which takes the analysis and the plot
  // through their path without data.
  refused.controllerStatus = 2;
  r = Analyse(refused, {}, 0);
  EXPECT_NE(r.verdict.find("tarvelo-ctl exited with status 2"), std::string::npos) << r.verdict;
  const std::string html = HtmlReport({refused}, {r}, {}, 0);
  EXPECT_NE(html.find("another controller is running"), std::string::npos) << "the empty plot says why";
}

// The z of the normal's quantile q (bisection on the distribution function).
double NormalQuantile(double q) {
  // The bounds lie far outside the quantiles asked for here, which run from 0.005 to 0.995, or
  // about 2.6 deviations either way. A hundred halvings of a range of 20 go well past the
  // precision of a double.
  double low = -10, high = 10;
  for (int i = 0; i < 100; ++i) {
    // The conditional picks which bound to assign: if the distribution function at mid is still
    // below q, the quantile lies higher and low moves up, otherwise high comes down. For q = 0.5
    // the first mid is 0, where the function gives exactly 0.5, so high becomes 0 and low closes
    // in from below.
    const double mid = (low + high) / 2;
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < q ? low : high) = mid;
  }
  return low;
}

// A datagram every 10 ms from 0 to 3 s, sequence i with the added delay delay(i); lost(i) drops it.
std::vector<Arrival> Shaped(const std::function<double(int)>& delay, const std::function<bool(int)>& lost = {},
                            int count = 300) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) {
    // An empty function tests false, so leaving out the argument loses nothing. Calling it without
    // this check would throw std::bad_function_call.
    if (lost && lost(i)) continue;
    arrivals.push_back({static_cast<uint32_t>(i), i * 10.0, i * 10.0 + delay(i), 125});
  }
  return arrivals;
}

TEST(DemoAnalysis, VerdictsHoldThePhaseToWhatItsConditionImplies) {
  // The window is 1 s to 2 s: 100 datagrams, its p95 the 95th smallest delay.
  struct Case {
    // Names the case in failure messages, as all the cases share one loop.
    const char* what;
    double latency, loss, duplicates, jitter;
    std::vector<Arrival> arrivals;
    // Otherwise a fragment that the verdict must contain; the verdict may say more than that.
    const char* failure;  // nullptr: the verdict is ok
  };
  // Every nth datagram is late by the given amount and the rest have the base delay; an amount of
  // 0 makes all delays equal. The share decides the p95: one in 25 gives 4 late of 100, so the
  // 95th smallest is still on time, while one in 8 gives 12 (104 to 192) and the p95 is a late
  // one.
  auto late = [](int every, double by, double base) {
    // Captured by value, because the returned function outlives the parameters of this call.
    return [=](int i) { return i % every == 0 ? base + by : base; };
  };
  auto normal = [](double latency, double sd) {  // the window's 100 delays are the normal's quantiles, shuffled
    // As 37 and 100 share no factor, i * 37 % 100 takes each value from 0 to 99 once over the
    // window. That gives an exact normal sample without randomness, in mixed order. The 95th
    // smallest is the quantile 0.945, about 1.6 deviations: for 50 and 20 that is near 82.0 ms,
    // close to the 82.9 expected.
    return [=](int i) { return latency + sd * NormalQuantile(((i * 37) % 100 + 0.5) / 100); };
  };
  // The remainder 3 keeps the losses away from both ends of the window, so sequences 100 and 199
  // arrive.
  auto everyTenth = [](int i) { return i % 10 == 3; };
  std::vector<Arrival> duplicated = Shaped(late(10, 0, 0.4));
  // Every fifth of the window's 100 gets a second copy: 20 copies, the 0.20 that the cases ask
  // for.
  for (uint32_t s = 100; s < 200; s += 5) duplicated.push_back({s, s * 10.0, s * 10.0 + 0.4, 125});
  std::vector<Arrival> duplicatedLate = Shaped(late(8, 47, 0.4));
  for (uint32_t s = 100; s < 200; s += 5) duplicatedLate.push_back({s, s * 10.0, s * 10.0 + 0.4, 125});
  // The delay slack is 5 ms and counts both ways: 105 against 100 passes, 94 fails for being
  // early. With jitter the p95 is held to latency + 1.645 deviations, 50 + 32.9 = 82.9, so too
  // little spread fails like too much, and the median is checked on its own. With 180 datagrams
  // the last is sent at 1790 ms and the silence is tolerated; with 150 it is sent at 1490 ms and
  // is not.
  const Case cases[] = {
      {"latency on time", 100, 0, 0, 0, Shaped(late(10, 0, 100.5)), nullptr},
      {"a few late beyond p95", 100, 0, 0, 0, Shaped(late(25, 60, 100.5)), nullptr},
      {"p95 exactly at the slack", 100, 0, 0, 0, Shaped(late(10, 5, 100)), nullptr},
      {"one in eight 40 ms late (a stalled pump)", 100, 0, 0, 0, Shaped(late(8, 40, 100.5)), "p95 added delay 140.5 ms"},
      {"all 6 ms early", 100, 0, 0, 0, Shaped(late(10, 0, 94)), "p95 added delay 94.0 ms"},
      {"loss on time", 0, 0.10, 0, 0, Shaped(late(10, 0, 0.4), everyTenth), nullptr},
      {"loss with a late tail", 0, 0.10, 0, 0, Shaped(late(8, 43, 0.4), everyTenth), "p95 added delay 43.4 ms"},
      {"duplicate on time", 0, 0, 0.20, 0, duplicated, nullptr},
      {"duplicate with a late tail", 0, 0, 0.20, 0, duplicatedLate, "p95 added delay 47.4 ms"},
      {"jitter as asked", 50, 0, 0, 20, Shaped(normal(50, 20)), nullptr},
      {"jitter twice as wide", 50, 0, 0, 20, Shaped(normal(50, 40)), "expected about 82.9 (latency + 1.645 sd of 20)"},
      {"jitter without spread", 50, 0, 0, 20, Shaped(late(10, 0, 50)), "p95 added delay 50.0 ms, expected about 82.9"},
      {"jitter about the wrong latency", 50, 0, 0, 20, Shaped(normal(60, 20)), "median added delay"},
      {"traffic stops 0.2 s early", 0, 0, 0, 0, Shaped(late(10, 0, 1), {}, 180), nullptr},
      {"traffic stops 0.5 s early", 0, 0, 0, 0, Shaped(late(10, 0, 1), {}, 150), "traffic stopped 0.5 s before the phase's end"},
      {"traffic begins 0.5 s late", 0, 0, 0, 0, Shaped(late(10, 0, 1), [](int i) { return i >= 100 && i < 150; }),
       "traffic began 0.5 s after the phase's start"},
  };
  for (const Case& c : cases) {
    Phase phase = Window(1000, 2000);
    phase.expectedDelayMs = c.latency;
    phase.expectedLoss = c.loss;
    phase.expectedDuplicates = c.duplicates;
    phase.jitterMs = c.jitter;
    // The baseline is 0, so the delays built above are the added delays as they stand.
    const PhaseResult r = Analyse(phase, c.arrivals, 0);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.verdict;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(r.verdict.find(c.failure), std::string::npos) << c.what << ": " << r.verdict;
    }
  }
}

// The stream pair: a record of 100 bytes every 5 ms (160 kbps) from 0 to 4 s, sequence i with
// the added delay delay(i); dropped(i) never arrives.
StreamRun Records(const std::function<double(int)>& delay, const std::function<bool(int)>& dropped = {}) {
  // Only the records are filled in; the baseline and the list of connection ends keep their
  // defaults until a test sets them.
  StreamRun run;
  for (int i = 0; i < 800; ++i) {
    if (dropped && dropped(i)) continue;
    run.records.push_back({static_cast<uint32_t>(i), i * 5.0, i * 5.0 + delay(i), 100});
  }
  return run;
}

TEST(DemoAnalysis, StreamVerdictsHoldEveryRecordInOrderAndTheResetsAsked) {
  // The window is 1 s to 3 s.
  struct Case {
    const char* what;
    double latency, cap;
    bool reset;
    StreamRun run;
    const char* failure;  // nullptr: the verdict is ok
    // Last and with a default, so that cases without a connection end can leave it out.
    int resets = 0;
  };
  auto constant = [](double ms) { return [=](int) { return ms; }; };
  // Goes by the send time, start included and end excluded: 1900 to 2250 takes out records 380 to
  // 449.
  auto sentBetween = [](double from, double to) { return [=](int i) { return i * 5.0 >= from && i * 5.0 < to; }; };
  StreamRun reordered = Records(constant(100.4));
  // Each record keeps its own times here, unlike in the datagram test. The receive times therefore
  // still rise with the sequence numbers, and only the position in the list, which is the order of
  // reading, shows the fault.
  std::swap(reordered.records[300], reordered.records[301]);  // read 301 before 300
  // Under a cap of 128 kbps the queue grows: record i is read 1.25 i ms late, 100 bytes every 6.25 ms.
  StreamRun held = Records([](int i) { return 1.25 * i; });
  // The run is taken by value, so a case can pass a temporary and get it back with its ends
  // attached.
  auto withEnds = [](StreamRun run, std::vector<StreamEnd> ends) {
    run.ends = std::move(ends);
    return run;
  };
  // An end is a time and an error code, and one with code 0 counts too. The end at 500 ms lies
  // before the window and is not counted. Missing records are excused only near an end: 250, sent
  // at 1250 ms, is far from the end at 2800. Resumption is due within 1.5 s: after 1300 ms that
  // falls at 2800, inside the window, so silence fails; after 2700 ms the window closes first. The
  // held run passes although its delays grow from 250 to about 749 ms with no latency asked.
  const Case cases[] = {
      {"latency on time", 100, 0, false, Records(constant(100.4)), nullptr},
      {"one in eight 40 ms late", 100, 0, false, Records([](int i) { return i % 8 == 0 ? 140.0 : 100.4; }),
       "p95 added delay 140.0 ms"},
      {"a missing record", 0, 0, false, Records(constant(0.3), [](int i) { return i == 333; }),
       "records missing: 1 (one sent at 1.67 s): a stream loses nothing"},
      {"records out of order", 100, 0, false, reordered, "1 records arrived out of order"},
      {"held to the cap", 0, 128, false, held, nullptr},
      {"a rate over the cap", 0, 100, false, Records(constant(0.3)), "rate 160 kbps against a cap of 100"},
      {"a reset where none was asked", 0, 0, false, withEnds(Records(constant(0.3)), {{2000, WSAECONNRESET_}}),
       "the connection ended 1 times where no reset was asked for", 1},
      {"no reset seen", 0, 0, true, Records(constant(0.3)), "no reset seen: the connection never ended"},
      // The receiver's side was reset first: what the sender sent until it learnt of it is lost too.
      {"reset, the records in flight lost, then resumed", 0, 0, true,
       withEnds(Records(constant(0.3), sentBetween(1900, 2250)), {{2000, WSAECONNRESET_}, {500, 0}}), nullptr, 1},
      {"a reset at the window's end", 0, 0, true,
       withEnds(Records(constant(0.3), sentBetween(2600, 4000)), {{2700, WSAECONNRESET_}}), nullptr, 1},
      {"a record lost away from the reset", 0, 0, true,
       withEnds(Records(constant(0.3), [](int i) { return i == 250 || i == 555; }), {{2800, 0}}),
       "records missing: 2 (one sent at 1.25 s, not at a reset)", 1},
      {"records never resume", 0, 0, true,
       withEnds(Records(constant(0.3), sentBetween(1280, 4000)), {{1300, WSAECONNRESET_}}),
       "no record within 1.5 s of the reset at 1.30 s", 1},
  };
  for (const Case& c : cases) {
    Phase phase = Window(1000, 3000);
    phase.traffic = Traffic::stream;
    phase.expectedDelayMs = c.latency;
    phase.capKbps = c.cap;
    phase.expectReset = c.reset;
    const PhaseResult r = AnalyseStream(phase, c.run);
    // Checked for failing cases as well: the count of ends must be right whatever the verdict is.
    EXPECT_EQ(r.resets, c.resets) << c.what;
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.verdict;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(r.verdict.find(c.failure), std::string::npos) << c.what << ": " << r.verdict;
    }
  }
}

TEST(DemoAnalysis, StreamPhasesReportTheirOwnRecords) {
  // The datagrams are 50 ms late, the stream's records on time over a baseline of its own.
  const std::vector<Arrival> datagrams = Stream(300, 51);
  StreamRun stream = Records([](int) { return 2.0; });
  // The stream is measured against this baseline and not the 1 ms given for the datagrams: 2 - 2
  // leaves a median of 0, where the other baseline would leave 1.
  stream.baselineDelayMs = 2;
  stream.ends = {{1500, WSAECONNRESET_}};
  Phase datagramPhase = Window(1000, 2000);
  datagramPhase.expectedDelayMs = 50;
  Phase streamPhase = Window(1000, 2000);
  streamPhase.name = "tcpreset";
  streamPhase.traffic = Traffic::stream;
  streamPhase.expectReset = true;
  const std::vector<PhaseResult> results = {Analyse(datagramPhase, datagrams, 1), AnalyseStream(streamPhase, stream)};
  EXPECT_TRUE(results[0].ok) << results[0].verdict;
  EXPECT_TRUE(results[1].ok) << results[1].verdict;
  EXPECT_DOUBLE_EQ(results[1].medianDelayMs, 0);
  // One second at a record every 5 ms, against 100 for the datagram phase over the same window.
  EXPECT_EQ(results[1].sent, 200);

  const std::string table = FormatTable({datagramPhase, streamPhase}, results);
  EXPECT_NE(table.find("reset"), std::string::npos) << table;
  // The search starts at the stream's row, so the datagram row above it cannot supply the match.
  const std::string streamRow = table.substr(table.find("tcpreset"));
  EXPECT_NE(streamRow.find("    1  ok"), std::string::npos) << "one reset seen: " << table;
  // The empty braces are the participants, which have to be passed to reach the stream argument
  // after them.
  const std::string html = HtmlReport({datagramPhase, streamPhase}, results, datagrams, 1, {}, stream);
  EXPECT_NE(html.find("reset (" + std::to_string(WSAECONNRESET_) + ")"), std::string::npos) << "the end is marked";
  EXPECT_NE(html.find("delay of a record"), std::string::npos);
  EXPECT_NE(html.find("delay of a datagram"), std::string::npos);
}

TEST(DemoAnalysis, MedianDelayOfAWindow) {
  // No baseline is taken off here: the result is the plain delay, the kind of figure that can
  // serve as a baseline itself.
  EXPECT_DOUBLE_EQ(MedianDelay(Stream(100, 3), 0, 1000), 3);
  // An empty window gives 0 and not NaN or a read past the end of an empty list.
  EXPECT_DOUBLE_EQ(MedianDelay({}, 0, 1000), 0);
}

}  // namespace
}  // namespace tarvelo::demo
