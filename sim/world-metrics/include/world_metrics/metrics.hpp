#pragma once
// How well the cart followed its person in one run of the simulated world: read from the
// world camera's truth CSV, the simulated box's pose log, rollhub's run log and the clock
// stamp of the run (rollhub logs wall-clock time, the CSVs CLOCK_MONOTONIC).

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace worldmetrics {

// One walker in one rendered frame (truth CSV: frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present;
// a file without "present" has every walker present).
struct TruthRow {
  int64_t frame = 0;
  double t = 0;
  std::string walker;
  bool followed = false;
  double x = 0, y = 0;
  bool visible = false;
  bool present = true;  // in the world (before it appears and after it vanishes x, y are parked)
};

// The cart (pose log: t,x,y,heading,v_left,v_right).
struct PoseRow {
  double t = 0, x = 0, y = 0, heading = 0, vLeft = 0, vRight = 0;
};

// What rollhub logged, on the wall clock (seconds since the epoch).
struct ModeEvent {
  double wall = 0;
  std::string mode;  // the word after "enter "
};
struct PersonMessage {
  double wall = 0;
  bool readable = false;  // rollhub's reader took it (5 to 8 fields)
  int angle = 0;          // degrees, positive to the right
  unsigned distance = 0;  // mm, or a null value
  bool predicted = false;  // the prediction flag: the vision's tracker predicted the box
};
// A standby (or motor release) that rollhub asked for and said why: "lost into sb", "near
// into sb", "near lost into sb", "fault into SB", ... (the words up to "into X").
struct StopEvent {
  double wall = 0;
  std::string reason;
};
struct RunLog {
  std::vector<ModeEvent> modes;
  std::vector<PersonMessage> messages;
  std::vector<StopEvent> stops;
};

// Readers; each throws std::runtime_error naming the line it cannot take.
std::vector<TruthRow> readTruth(std::istream& in);
std::vector<PoseRow> readPoses(std::istream& in);
// rollhub's run log lines "[YYYY-mm-dd HH:MM:SS:mmm][level]: text", local time.
RunLog readRunLog(std::istream& in);
// The clock stamp: "WALL MONOTONIC" (seconds, taken together); the offset wall - monotonic.
double readClockOffset(std::istream& in);
// Both clocks now, as the stamp file holds them.
std::string clockStamp();

struct Settings {
  double bandMin = 1.0, bandMax = 3.0;  // m: the distance the cart should keep
  unsigned validMax = 10000;            // mm: larger distances are null values
  unsigned lostValue = 65535;           // mm: the null value of a person lost
  double matchGate = 2.0;               // m: a message farther from every walker matches none
  double lostGap = 1.0;                 // s without a valid message: the person counts as lost
  double frontAngle = 30;               // deg: "behind" the walker means within this of dead ahead
  // The scenario's span on the truth's clock (CLOCK_MONOTONIC s): only what happens within it
  // is judged. Unset: the truth's first frame; its last frame (an earlier end of the truth wins).
  std::optional<double> start, end;
};

// Angles are degrees positive to the right, as in the person message.
struct Metrics {
  double runSeconds = 0;         // the judged span: the scenario's start to its end
  double followingSeconds = 0;   // in mode VTK within that span
  double firstFollowDelay = -1;  // s from the span's start to the first following in it (0: already); -1 never
  double visibleShare = 0;       // frames with the followed walker in view, of those it is present in, while following
  // Distance from the cart's centre to the followed walker while following.
  double distMean = 0, distP95 = 0;
  double bandErrMean = 0, bandErrP95 = 0;  // distance outside the band (0 inside)
  double inBandShare = 0;
  double minWalkerDist = -1;  // closest any present walker came to the cart in the whole span
  // Person messages while following.
  int messages = 0, unreadable = 0, valid = 0;
  double messageRate = 0;        // valid messages per second of following
  // Shares of the messages: valid and measured (not predicted), valid and predicted by the
  // vision's tracker, the person lost (lostValue).
  double measuredShare = 0, predictedShare = 0, lostShare = 0;
  double bearingErrMean = 0, bearingErrP95 = 0;  // |message bearing - true bearing|, deg
  double distErrMean = 0;        // message distance - true distance, m (signed mean)
  double targetShare = 0;        // valid messages matched to the followed walker
  int matchedNone = 0;           // valid messages near no walker
  int idSwitches = 0;
  int lost = 0;
  double refindMean = 0, refindMax = 0;
  // At the end of the span (the last pose in it).
  double endDist = -1, endBearing = 0;  // to the followed walker (-1, 0: not in the world)
  double cartTurn = 0;                  // heading change of the cart over the span
  bool endBehind = false;               // the followed walker ahead, nearest there, within the band
  // Why the first following that ended within the span ended: rollhub's stated reason
  // (StopEvent), else "enter X" (the mode it went to); "-" when following lasted to the
  // span's end or never began.
  std::string endReason = "-";
};

Metrics compute(const std::vector<TruthRow>& truth, const std::vector<PoseRow>& poses, const RunLog& log,
                double clockOffset, const Settings& settings);

// The metrics as (name, value text) pairs in table order; CSV header and row from the same.
std::vector<std::pair<std::string, std::string>> fields(const Metrics& m);
std::string table(const Metrics& m, const std::string& title);

}  // namespace worldmetrics
