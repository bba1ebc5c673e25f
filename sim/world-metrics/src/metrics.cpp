/*
 * Joins three text logs of a run on one time axis and reduces them to a set of metrics. The
 * readers turn the truth, pose and run logs into rows. The run log carries wall-clock times, so
 * compute subtracts the clock offset from them before comparing them with the monotonic times of
 * the other two. It then cuts everything to the judged span, finds the windows spent in mode VTK,
 * and derives the distance, message, loss and end metrics from those. fields formats the result
 * once, and table prints exactly what fields returns.
 */
#include "world_metrics/metrics.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "platform/csv.hpp"
#include "protocol/fifo_messages.hpp"

namespace worldmetrics {

namespace {

// Degrees per radian: multiply by it to get degrees, divide by it to get radians.
constexpr double kDeg = 180.0 / std::numbers::pi;

// Strips the end only. Without it a file with CR LF line ends would keep the CR in its last column
// name, and the lookup by name would fail.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The whole cell has to be a number: for "1.5x" stod reads 3 of 4 characters, so the cell is
// refused. An empty cell makes stod throw, and that becomes the same error with the row in its
// text. "nan" and "inf" parse but are refused too, which keeps them out of the sorts and
// interpolations later on.
double number(const std::string& cell, const std::string& line) {
  try {
    std::size_t used = 0;
    const double v = std::stod(cell, &used);
    if (used == cell.size() && std::isfinite(v)) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("not a number: '" + cell + "' in: " + line);
}

// Rows of a CSV with a header, as cells by column name (`need`, then `optional`, whose cells
// are empty when the file has no such column); a short last line (a writer caught mid-row) is
// dropped.
template <class F>
void readCsv(std::istream& in, const std::vector<std::string>& need, const std::vector<std::string>& optional,
             F&& row) {
  constexpr auto kNone = static_cast<std::size_t>(-1);
  std::string line;
  // An empty file yields no rows and no error; the check for missing columns needs a header line.
  if (!std::getline(in, line)) return;
  const auto header = platform::split_csv_line(trimmed(line));
  std::vector<std::size_t> at;
  for (const auto& name : need) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw std::runtime_error("no column " + name + " in: " + line);
    at.push_back(static_cast<std::size_t>(it - header.begin()));
  }
  for (const auto& name : optional) {
    const auto it = std::find(header.begin(), header.end(), name);
    at.push_back(it == header.end() ? kNone : static_cast<std::size_t>(it - header.begin()));
  }
  std::vector<std::string> cells;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty()) continue;
    const auto all = platform::split_csv_line(line);
    // Longer rows are accepted and their extra cells ignored. A short row is forgiven only when
    // nothing at all follows it; anywhere else it means a damaged file and throws.
    if (all.size() < header.size()) {
      if (in.peek() == std::char_traits<char>::eof()) break;
      throw std::runtime_error("short row: " + line);
    }
    // Cells are handed over in the order of `need` and then `optional`, not in file order, so
    // callers index them by their own name lists. The length check above keeps all[i] in range.
    cells.clear();
    for (auto i : at) cells.push_back(i == kNone ? std::string() : all[i]);
    row(cells, line);
  }
}

// The result lies in [-180, 180): 190 becomes -170, -190 becomes 170, and 180 itself becomes -180.
// fmod keeps the sign of its argument, hence the correction for negative values.
double wrapDeg(double a) {
  a = std::fmod(a + 180.0, 360.0);
  if (a < 0) a += 360.0;
  return a - 180.0;
}

// Takes its own copy because it sorts. No values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  // For p = 95 and 20 values the rank is 19, so index 18; for 3 values it is ceil(2.85) = 3, the
  // largest. The clamp keeps p = 0 from giving rank 0 and an index below the array.
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// No values give 0, so a reader of the metrics cannot tell "no samples" from a true zero by this
// number alone.
double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

struct Point {
  double x = 0, y = 0;
};

// One walker's frames as parallel arrays: index i is the same frame in all four, so they must grow
// together. The times must ascend, because at() searches them by bisection and nothing here sorts
// them.
struct Track {
  std::vector<double> t;
  std::vector<Point> p;
  std::vector<bool> visible, present;
  // Where the walker is, while it is in the world: linear between frames; held at the ends
  // for at most half a second. The frame nearer in time says whether it is in the world (its
  // position when not is a parked point, not where it is).
  std::optional<Point> at(double when) const {
    if (t.empty() || when < t.front() - 0.5 || when > t.back() + 0.5) return std::nullopt;
    const auto hi = std::lower_bound(t.begin(), t.end(), when);
    if (hi == t.begin()) return present.front() ? std::optional(p.front()) : std::nullopt;
    if (hi == t.end()) return present.back() ? std::optional(p.back()) : std::nullopt;
    const auto i = static_cast<std::size_t>(hi - t.begin());
    // A time exactly midway goes to the later frame.
    const std::size_t nearer = when - t[i - 1] < t[i] - when ? i - 1 : i;
    if (!present[nearer]) return std::nullopt;
    // With only one neighbour in the world, its point is used as it is; interpolating would pull
    // the walker towards the parked point. With a frame at 10.0 s present and one at 10.1 s not,
    // 10.04 s gives the first frame's point and 10.06 s gives nothing.
    if (!present[i - 1] || !present[i]) return p[nearer];
    const double f = t[i] == t[i - 1] ? 1.0 : (when - t[i - 1]) / (t[i] - t[i - 1]);
    return Point{p[i - 1].x + f * (p[i].x - p[i - 1].x), p[i - 1].y + f * (p[i].y - p[i - 1].y)};
  }
};

struct Cart {
  double x = 0, y = 0, heading = 0;
};

// The cart's pose at a time, with the same half-second hold at the ends as Track::at. Poses must
// ascend in time.
std::optional<Cart> cartAt(const std::vector<PoseRow>& poses, double when) {
  if (poses.empty() || when < poses.front().t - 0.5 || when > poses.back().t + 0.5) return std::nullopt;
  const auto hi = std::lower_bound(poses.begin(), poses.end(), when, [](const PoseRow& r, double v) { return r.t < v; });
  if (hi == poses.begin()) return Cart{hi->x, hi->y, hi->heading};
  if (hi == poses.end()) return Cart{poses.back().x, poses.back().y, poses.back().heading};
  const auto& a = *(hi - 1);
  const auto& b = *hi;
  const double f = b.t == a.t ? 1.0 : (when - a.t) / (b.t - a.t);
  // The short way round: from 3.1 to -3.1 rad the plain difference is -6.2, the remainder about
  // +0.083, so the cart turns slightly instead of spinning almost a full circle. The interpolated
  // heading may pass pi; its users take it through wrapDeg or sine and cosine.
  const double dh = std::remainder(b.heading - a.heading, 2 * std::numbers::pi);
  return Cart{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.heading + f * dh};
}

// Bearing (deg, positive to the right, as the person message) and range (m) of a point seen
// from the cart. The pose log's heading and the world's y count to the left.
std::pair<double, double> seen(const Cart& c, const Point& p) {
  // A cart at (10, -2) with heading 90 degrees sees (12, 0) at atan2(2, 2) = 45 degrees in the
  // world, so the bearing is 90 - 45 = 45, to the right.
  const double dx = p.x - c.x, dy = p.y - c.y;
  return {wrapDeg(c.heading * kDeg - std::atan2(dy, dx) * kDeg), std::hypot(dx, dy)};
}

// rollhub's words for a standby (or motor release) it asks for: "lost into sb", "near into
// sb", "near lost into sb", "fault into SB:32 0" ... up to the mode's word.
std::optional<std::string> stopReason(const std::string& text) {
  for (const char* mode : {" into sb", " into SB", " into MR"}) {
    const auto at = text.find(mode);
    // A match at position 0 has no reason in front of it and does not count.
    if (at == std::string::npos || at == 0) continue;
    const auto stop = at + std::string(mode).size();
    // The mode must end as a word: "fault into SB:32 0" is cut to "fault into SB", while "into
    // SBX" is no match.
    if (stop < text.size() && text[stop] != ' ' && text[stop] != ':') continue;
    return text.substr(0, stop);
  }
  return std::nullopt;
}

std::string fixed(double v, int digits) {
  // The limit is half of the last printed digit: with 2 digits, -0.004 would round to "-0.00" and
  // is set to 0 first.
  if (std::abs(v) < 0.5 * std::pow(10.0, -digits)) v = 0;  // no "-0.0"
  char b[64];
  std::snprintf(b, sizeof(b), "%.*f", digits, v);
  return b;
}

}  // namespace

std::vector<TruthRow> readTruth(std::istream& in) {
  std::vector<TruthRow> out;
  readCsv(in, {"frame", "t", "walker", "followed", "x", "y", "visible"}, {"present"},
          [&](const auto& c, const std::string& line) {
            TruthRow r;
            r.frame = static_cast<int64_t>(number(c[0], line));
            r.t = number(c[1], line);
            r.walker = c[2];
            r.followed = number(c[3], line) != 0;
            r.x = number(c[4], line);
            r.y = number(c[5], line);
            r.visible = number(c[6], line) != 0;
            // An empty cell means present, which also covers files without the column.
            r.present = c[7].empty() || number(c[7], line) != 0;
            out.push_back(r);
          });
  return out;
}

std::vector<PoseRow> readPoses(std::istream& in) {
  std::vector<PoseRow> out;
  readCsv(in, {"t", "x", "y", "heading", "v_left", "v_right"}, {}, [&](const auto& c, const std::string& line) {
    // Filled by position, so the column list above and the order of PoseRow's members have to
    // agree.
    out.push_back({number(c[0], line), number(c[1], line), number(c[2], line), number(c[3], line),
                   number(c[4], line), number(c[5], line)});
  });
  return out;
}

// Lines that do not have the log prefix are skipped silently, unlike bad CSV rows, which throw.
// Entries keep file order, and compute relies on it to find the mode that follows each one.
RunLog readRunLog(std::istream& in) {
  RunLog log;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    int Y, M, D, h, m, s, ms;
    char level[16];
    // %n is not counted in sscanf's return value, so all 8 conversions can succeed while the
    // closing "]: " is missing. `used` still being 0 is what reveals that.
    int used = 0;
    // The milliseconds follow a colon ("%T:%e"); a dot is taken too.
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d%*1[:.]%d][%15[^]]]: %n", &Y, &M, &D, &h, &m, &s, &ms, level, &used) < 8 ||
        used == 0)
      continue;
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applied. The conversion uses this process's
    // time zone, so it must be the one the log was written in.
    tm.tm_isdst = -1;  // rollhub logs local time
    // The milliseconds are read as a whole number, so "045" is 45 and adds 0.045 s; this depends
    // on the log padding them to three digits.
    const double wall = static_cast<double>(std::mktime(&tm)) + ms / 1000.0;
    const std::string text = line.substr(static_cast<std::size_t>(used));
    static const std::string kEnter = "enter ", kPerson = "vision person buffer:";
    // The mode name must be the rest of the line; a further space makes it some other message that
    // merely starts with the same word.
    if (text.rfind(kEnter, 0) == 0 && text.find(' ', kEnter.size()) == std::string::npos) {
      log.modes.push_back({wall, text.substr(kEnter.size())});
    } else if (const auto into = stopReason(text)) {
      log.stops.push_back({wall, *into});
    } else if (text.rfind(kPerson, 0) == 0) {
      PersonMessage msg;
      msg.wall = wall;
      // Read the way rollhub's person reader reads it.
      if (const auto f = protocol::parse_person_message(text.substr(kPerson.size()))) {
        msg.readable = true;
        msg.angle = f->angle;
        msg.distance = f->distance;
        msg.predicted = f->predict != 0;
      }
      // A message that does not parse is kept with readable unset, so that compute can count it.
      log.messages.push_back(msg);
    }
  }
  return log;
}

// Subtracting the result from a wall time gives monotonic time: a stamp of "1000 100" gives 900,
// and a log line at wall time 905 happened at 5. One offset serves the whole run, so it holds only
// while the wall clock is not stepped.
double readClockOffset(std::istream& in) {
  double wall = 0, mono = 0;
  if (!(in >> wall >> mono)) throw std::runtime_error("the clock stamp is not 'WALL MONOTONIC'");
  return wall - mono;
}

// The clocks are read back to back so that their difference is close to the true offset. Wall
// comes first, as readClockOffset expects. The nanoseconds are padded to nine digits: unpadded, 5
// ns would read as half a second.
std::string clockStamp() {
  timespec w{}, m{};
  clock_gettime(CLOCK_REALTIME, &w);
  clock_gettime(CLOCK_MONOTONIC, &m);
  char b[96];
  std::snprintf(b, sizeof(b), "%lld.%09ld %lld.%09ld\n", static_cast<long long>(w.tv_sec), w.tv_nsec,
                static_cast<long long>(m.tv_sec), m.tv_nsec);
  return b;
}

Metrics compute(const std::vector<TruthRow>& truth, const std::vector<PoseRow>& poses, const RunLog& log,
                double clockOffset, const Settings& st) {
  Metrics m;
  std::map<std::string, Track> walkers;
  std::string followed;
  double t0 = 0, t1 = 0;
  for (const auto& r : truth) {
    auto& w = walkers[r.walker];
    w.t.push_back(r.t);
    w.p.push_back({r.x, r.y});
    w.visible.push_back(r.visible);
    w.present.push_back(r.present);
    // The first walker marked as followed is the person for the whole run; later marks on others
    // change nothing.
    if (r.followed && followed.empty()) followed = r.walker;
  }
  // Takes the extremes over all rows, since rows of different walkers need not be in time order.
  for (const auto& r : truth) {
    t0 = &r == &truth.front() ? r.t : std::min(t0, r.t);
    t1 = &r == &truth.front() ? r.t : std::max(t1, r.t);
  }
  // Null when no walker is marked; the metrics about the person are then skipped. The map is not
  // changed after this, so the pointer stays valid.
  const Track* person = walkers.contains(followed) ? &walkers.at(followed) : nullptr;
  // The judged span: the scenario's, ending early with the truth. The world's camera renders
  // before the scenario starts (the walkers wait) and on while the programs stop after its
  // end; the cart's pose log goes on too.
  const double truthEnd = !truth.empty() ? t1 : !poses.empty() ? poses.back().t : 0.0;
  const double begin = st.start.value_or(!truth.empty() ? t0 : !poses.empty() ? poses.front().t : 0.0);
  // A scenario from 100 to 112.5 s whose truth stops at 110 s is judged for 10 s. Should the end
  // fall before the begin, the length is 0 and no time is in the span.
  const double end = std::min(st.end.value_or(truthEnd), truthEnd);
  m.runSeconds = std::max(0.0, end - begin);
  auto inSpan = [&](double t) { return begin <= t && t <= end; };
  std::vector<PoseRow> inRun;
  for (const auto& p : poses)
    if (inSpan(p.t)) inRun.push_back(p);

  // Following: from each "enter VTK" to the next mode entry, within the span.
  std::vector<std::pair<double, double>> windows;
  for (std::size_t i = 0; i < log.modes.size(); ++i) {
    if (log.modes[i].mode != "VTK") continue;
    // Entering VTK before the span is clipped to its begin, which makes the follow delay 0. With
    // no later mode entry the window runs to the end of the span. Windows left with no length are
    // dropped.
    const double from = std::max(begin, log.modes[i].wall - clockOffset);
    const double to = std::min(end, i + 1 < log.modes.size() ? log.modes[i + 1].wall - clockOffset : end);
    if (to > from) windows.emplace_back(from, to);
  }
  if (!windows.empty()) m.firstFollowDelay = windows.front().first - begin;
  auto following = [&](double t) {
    return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.first <= t && t <= w.second; });
  };
  for (const auto& [from, to] : windows) m.followingSeconds += to - from;
  // Why the first following that ended within the span ended.
  for (std::size_t i = 0; i + 1 < log.modes.size(); ++i) {
    if (log.modes[i].mode != "VTK") continue;
    const double left = log.modes[i + 1].wall - clockOffset;
    // Compares the moment following ended, not when it began, so a following entered before the
    // span still counts if it ended inside it.
    if (left < begin || left > end) continue;
    // The mode name is the fallback. A stop line logged between the two mode entries replaces it,
    // and the last such line wins. Those comparisons stay in wall time on both sides, so they need
    // no offset.
    m.endReason = "enter " + log.modes[i + 1].mode;
    for (const auto& stop : log.stops)
      if (log.modes[i].wall <= stop.wall && stop.wall <= log.modes[i + 1].wall) m.endReason = stop.reason;
    break;
  }

  // Counts truth frames, leaving out those where the person is not in the world: being out of view
  // then says nothing about the cart's following. The local `seen` hides the function of that name
  // inside this block.
  if (person) {
    int seen = 0, in = 0;
    for (std::size_t i = 0; i < person->t.size(); ++i)
      if (person->present[i] && following(person->t[i])) {
        ++seen;
        in += person->visible[i] ? 1 : 0;
      }
    m.visibleShare = seen ? static_cast<double>(in) / seen : 0;
  }

  // Distances along the cart's path.
  std::vector<double> dist, bandErr;
  int inBand = 0;
  // Every pose row is one sample, so the means weigh rows, not seconds.
  for (const auto& pr : inRun) {
    const Cart c{pr.x, pr.y, pr.heading};
    for (const auto& [id, w] : walkers)
      if (const auto p = w.at(pr.t)) {
        const double d = std::hypot(p->x - c.x, p->y - c.y);
        // Covers every walker, the person included, over the whole span and not just while
        // following. A negative value stands for "none measured yet".
        if (m.minWalkerDist < 0 || d < m.minWalkerDist) m.minWalkerDist = d;
      }
    if (!person || !following(pr.t)) continue;
    const auto p = person->at(pr.t);
    if (!p) continue;
    const double d = std::hypot(p->x - c.x, p->y - c.y);
    dist.push_back(d);
    // Distance outside the band: with a band of 1.5 to 2.5 m, 1.2 m gives 0.3, 3.0 m gives 0.5,
    // and anything inside gives exactly 0, which the count below tests for.
    const double e = d < st.bandMin ? st.bandMin - d : d > st.bandMax ? d - st.bandMax : 0.0;
    bandErr.push_back(e);
    inBand += e == 0 ? 1 : 0;
  }
  m.distMean = mean(dist);
  m.distP95 = percentile(dist, 95);
  m.bandErrMean = mean(bandErr);
  m.bandErrP95 = percentile(bandErr, 95);
  m.inBandShare = dist.empty() ? 0 : static_cast<double>(inBand) / static_cast<double>(dist.size());

  // Person messages while following.
  std::vector<double> bearingErr, distErr, validTimes;
  std::string lastMatch;
  int onTarget = 0, measured = 0, lostMessages = 0;
  for (const auto& msg : log.messages) {
    const double t = msg.wall - clockOffset;
    if (!following(t)) continue;
    ++m.messages;
    if (!msg.readable) {
      ++m.unreadable;
      continue;
    }
    // Only lostValue counts as lost; other distances above validMax are neither valid nor lost.
    // With unreadable messages also in the total, the three shares need not add up to 1.
    if (msg.distance == st.lostValue) ++lostMessages;
    if (msg.distance > st.validMax) continue;
    ++m.valid;
    measured += msg.predicted ? 0 : 1;
    // Recorded before the pose lookup, so a hole in the pose log is not mistaken for a lost
    // person.
    validTimes.push_back(t);
    // Searches the full pose log, not just the span's rows, so a message at the edge of the span
    // still has neighbours to interpolate between.
    const auto c = cartAt(poses, t);
    if (!c) continue;
    const double bearing = msg.angle;
    // The message gives millimetres.
    const double range = msg.distance / 1000.0;
    if (person)
      if (const auto p = person->at(t)) {
        const auto [b, r] = seen(*c, *p);
        // The difference is wrapped before its size is taken: 179 against -179 degrees is an error
        // of 2, not 358.
        bearingErr.push_back(std::abs(wrapDeg(bearing - b)));
        // Signed, positive when the message puts the person too far away, so opposite errors
        // cancel in the mean.
        distErr.push_back(range - r);
      }
    // The walker the message points at: the nearest to where the message puts the person
    // (the heading counts to the left, the bearing to the right).
    const double a = c->heading - bearing / kDeg;
    const Point at{c->x + range * std::cos(a), c->y + range * std::sin(a)};
    std::string best;
    // Starting from the gate means a walker farther than matchGate from the point is not
    // considered.
    double bestD = st.matchGate;
    for (const auto& [id, w] : walkers)
      if (const auto p = w.at(t)) {
        const double d = std::hypot(p->x - at.x, p->y - at.y);
        if (d <= bestD) {
          bestD = d;
          best = id;
        }
      }
    if (best.empty()) {
      ++m.matchedNone;
      continue;
    }
    onTarget += best == followed ? 1 : 0;
    // Messages that match nobody leave lastMatch alone, so "a", nobody, "b" is one switch and "a",
    // nobody, "a" is none.
    if (!lastMatch.empty() && best != lastMatch) ++m.idSwitches;
    lastMatch = best;
  }
  m.messageRate = m.followingSeconds > 0 ? m.valid / m.followingSeconds : 0;
  if (m.messages > 0) {
    m.measuredShare = static_cast<double>(measured) / m.messages;
    m.predictedShare = static_cast<double>(m.valid - measured) / m.messages;
    m.lostShare = static_cast<double>(lostMessages) / m.messages;
  }
  m.bearingErrMean = mean(bearingErr);
  m.bearingErrP95 = percentile(bearingErr, 95);
  m.distErrMean = mean(distErr);
  // Divides by all valid messages, including those that matched nobody or had no cart pose.
  m.targetShare = m.valid ? static_cast<double>(onTarget) / m.valid : 0;

  // Lost: a gap without valid messages longer than lostGap; found again at the next one.
  std::vector<double> refind;
  // Each window is examined on its own, so the pause between two followings is not a loss. The
  // wait from a window's start to its first valid message is not counted either.
  for (const auto& [from, to] : windows) {
    std::vector<double> ts;
    for (double t : validTimes)
      if (from <= t && t <= to) ts.push_back(t);
    for (std::size_t i = 1; i < ts.size(); ++i)
      if (ts[i] - ts[i - 1] > st.lostGap) {
        ++m.lost;
        refind.push_back(ts[i] - ts[i - 1]);
      }
    // A loss without an end adds to the count but not to the times for finding the person again.
    if (!ts.empty() && to - ts.back() > st.lostGap) ++m.lost;  // lost and never found again
  }
  m.refindMean = mean(refind);
  m.refindMax = refind.empty() ? 0 : *std::max_element(refind.begin(), refind.end());

  // The end of the span.
  if (!inRun.empty()) {
    // Summing the small steps keeps full circles: two turns to the left end up as -720, where
    // comparing first and last heading would give 0. It needs less than half a turn between
    // neighbouring rows.
    double turn = 0;
    for (std::size_t i = 1; i < inRun.size(); ++i)
      turn += std::remainder(inRun[i].heading - inRun[i - 1].heading, 2 * std::numbers::pi);
    m.cartTurn = -turn * kDeg;  // the pose log's heading counts to the left
    // The end is judged at the last pose row inside the span, which may lie slightly before the
    // span's end.
    const auto& last = inRun.back();
    const Cart c{last.x, last.y, last.heading};
    if (person)
      if (const auto p = person->at(last.t)) {
        const auto [b, r] = seen(c, *p);
        m.endDist = r;
        m.endBearing = b;
        bool nearest = true;
        for (const auto& [id, w] : walkers) {
          if (id == followed) continue;
          if (const auto q = w.at(last.t)) {
            const auto [qb, qr] = seen(c, *q);
            // Another walker spoils the result only when it is both inside the front angle and
            // closer than the person; one beside the cart does not.
            if (std::abs(qb) <= st.frontAngle && qr < r) nearest = false;
          }
        }
        // Needs all of it: no closer walker in front, the person inside the front angle, and the
        // range within the band, limits included.
        m.endBehind = nearest && std::abs(b) <= st.frontAngle && st.bandMin <= r && r <= st.bandMax;
      }
  }
  return m;
}

// This order is also the column order of the CSV. The program writes the header only into a new or
// empty file, so inserting or moving an entry puts new rows out of step with the header of an
// existing file.
std::vector<std::pair<std::string, std::string>> fields(const Metrics& m) {
  return {
      {"run_s", fixed(m.runSeconds, 1)},
      {"following_s", fixed(m.followingSeconds, 1)},
      {"follow_delay_s", fixed(m.firstFollowDelay, 1)},
      {"visible_share", fixed(m.visibleShare, 2)},
      {"dist_mean_m", fixed(m.distMean, 2)},
      {"dist_p95_m", fixed(m.distP95, 2)},
      {"band_err_mean_m", fixed(m.bandErrMean, 2)},
      {"band_err_p95_m", fixed(m.bandErrP95, 2)},
      {"in_band_share", fixed(m.inBandShare, 2)},
      {"min_walker_dist_m", fixed(m.minWalkerDist, 2)},
      {"messages", std::to_string(m.messages)},
      {"unreadable", std::to_string(m.unreadable)},
      {"valid", std::to_string(m.valid)},
      {"valid_per_s", fixed(m.messageRate, 1)},
      {"measured_share", fixed(m.measuredShare, 2)},
      {"predicted_share", fixed(m.predictedShare, 2)},
      {"lost_share", fixed(m.lostShare, 2)},
      {"bearing_err_mean_deg", fixed(m.bearingErrMean, 1)},
      {"bearing_err_p95_deg", fixed(m.bearingErrP95, 1)},
      {"msg_dist_err_mean_m", fixed(m.distErrMean, 2)},
      {"target_share", fixed(m.targetShare, 2)},
      {"matched_none", std::to_string(m.matchedNone)},
      {"id_switches", std::to_string(m.idSwitches)},
      {"lost", std::to_string(m.lost)},
      {"refind_mean_s", fixed(m.refindMean, 1)},
      {"refind_max_s", fixed(m.refindMax, 1)},
      {"end_dist_m", fixed(m.endDist, 2)},
      {"end_bearing_deg", fixed(m.endBearing, 1)},
      {"cart_turn_deg", fixed(m.cartTurn, 1)},
      {"end_behind", m.endBehind ? "yes" : "no"},
      {"end_reason", m.endReason},
  };
}

// Names are padded to 22 characters so that the values line up; a longer name would push its value
// out of the column.
std::string table(const Metrics& m, const std::string& title) {
  std::string out = title + "\n";
  for (const auto& [name, value] : fields(m)) {
    char b[128];
    std::snprintf(b, sizeof(b), "  %-22s %s\n", name.c_str(), value.c_str());
    out += b;
  }
  return out;
}

}  // namespace worldmetrics
