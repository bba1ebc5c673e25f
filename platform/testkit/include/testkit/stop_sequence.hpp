#pragma once
// The log lines a worker front end writes while it stops, as the suites of every front end
// expect them: "<Class> stop-0" to "<Class> stop-e".

#include <string>
#include <vector>

namespace testkit {

struct StopSteps {
  bool reader = false;     // a reader thread ended first ("<Class> _get - while - finished")
  int qsize = 0;           // packets still queued for the worker at "qOut.qsize: N"
  bool signalled = false;  // the worker was still alive at the signal steps (SIGTERM twice)
};

inline std::vector<std::string> stop_sequence(const std::string& cls, StopSteps s = {}) {
  std::vector<std::string> out{cls + " stop-0"};
  if (s.reader) out.push_back(cls + " _get - while - finished");
  out.insert(out.end(), {cls + " stop-1", "qOut.qsize: " + std::to_string(s.qsize), cls + " stop-2",
                         cls + " stop-3", cls + " stop-4"});
  if (s.signalled)
    out.insert(out.end(), {"stop-5-1 exitcode: -15/False", "stop-5-2 exitcode: -15/False"});
  else
    out.push_back(cls + " stop-5");
  out.push_back(cls + " stop-e");
  return out;
}

}  // namespace testkit
