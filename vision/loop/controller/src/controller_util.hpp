#pragma once
// Small helpers shared by the controller's sources, and the headers of the types the
// controller's header only names.

#include <memory>
#include <string>

#include "vision/conf_lookup.hpp"
#include "vision/controller.hpp"
#include "vision/dimwinker.hpp"
#include "vision/figure_gauger.hpp"
#include "vision/figure_mark.hpp"
#include "vision/figurer.hpp"
#include "vision/forms.hpp"
#include "vision/main_loop.hpp"
#include "vision/strip_gauger.hpp"
#include "vision/tracker.hpp"
#include "vision/trolleyinfo.hpp"
#include "vision/util.hpp"
#include "vision/waysider.hpp"
#include "vision/worker.hpp"

namespace vision {

// A top-level flag by its truth value; a missing one reads as false.
inline bool top_flag(const Conf& conf, const std::string& name) {
  const auto v = conf.get(name);
  return v && truthy(*v);
}

// The component a step uses without a presence test; an error (not a crash) when it is missing.
template <class T>
const std::shared_ptr<T>& present(const std::shared_ptr<T>& p, const char* name) {
  if (!p) throw std::runtime_error(fmt::format("'NoneType' object has no attribute 'stop' ({})", name));
  return p;
}

// The tuple form of a list: (1, 'a'), a 1-tuple (1,), the empty ().
inline std::string tuple_text(const json& list) {
  std::string s = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) s += ", ";
    s += repr(list[i]);
  }
  if (list.size() == 1) s += ",";
  return s + ")";
}

}  // namespace vision
