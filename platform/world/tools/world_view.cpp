// Shows the simulated world: the cart's camera view and the map from above.
//
//   world-view SCENARIO [--pose PATH] [--at SECONDS --out PNG]
//
// With --pose the cart stands where the pose record says (the simulated motor box writes
// it), otherwise at the scenario's start. Windows show the view (walkers' true boxes drawn,
// the followed one in red) and the map, the scenario clock running from the program's start;
// Esc or q ends. With --out one picture (view and map side by side) at scenario time --at is
// written instead, no window opened.

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "world/pose_io.hpp"
#include "world/render.hpp"
#include "world/scenario.hpp"

namespace {

cv::Mat compose(const world::Renderer& renderer, const world::Pose2& cart, double t) {
  const auto& s = renderer.scenario();
  cv::Mat view;
  const auto truth = renderer.render(cart, t, s.camera.width, s.camera.height, view);
  for (const auto& w : truth)
    if (w.visible)
      cv::rectangle(view, w.box, w.followed ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 200, 255), 1);
  cv::Mat map = world::render_map(s, cart, t, view.rows);
  cv::Mat both;
  cv::hconcat(view, map, both);
  return both;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: world-view SCENARIO [--pose PATH] [--at SECONDS --out PNG]\n");
    return 2;
  }
  std::string pose_path, out;
  double at = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pose")) pose_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--at")) at = std::stod(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
  }
  try {
    const world::Renderer renderer(world::load_scenario(argv[1]));
    const auto& s = renderer.scenario();
    std::optional<world::PoseReader> reader;
    if (!pose_path.empty()) reader.emplace(pose_path);
    auto cart = [&] {
      if (reader)
        if (auto p = reader->read()) return world::compose(s.cart_start, {p->x, p->y, p->heading});
      return s.cart_start;
    };
    if (!out.empty()) return cv::imwrite(out, compose(renderer, cart(), at)) ? 0 : 1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cv::imshow("world", compose(renderer, cart(), t));
      const int key = cv::waitKey(1000 / s.camera.fps);
      if (key == 27 || key == 'q') break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "world-view: %s\n", e.what());
    return 1;
  }
  return 0;
}
