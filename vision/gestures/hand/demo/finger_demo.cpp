// finger-demo: the hand-gesture front end and its worker on the synthetic hand scene (or
// another camera backend), without the rest of the vision service. The front end's callback
// prints every mode command and, with --command-fifo, writes its text there (rollhub's
// command FIFO); the demo then takes the mode the command asks for as the cart's mode, as
// the cart would answer.
//   finger-demo --conf config/vision.json [--seconds N] [--command-fifo PATH]
// The camera is the finger section's "demo_camera" backend when there is one, else the hand
// scene ({"type": "hand"}).

#include "platform/camera/camera.hpp"
#include "platform/camera/hand_scene.hpp"
#include "vision/finger.hpp"

#include <fcntl.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>

namespace {

std::atomic<bool> interrupted{false};

void write_fifo(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::cout << "not a FIFO, command not sent: " << path << std::endl;
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "nobody reads " << path << ", command not sent" << std::endl;
    return;
  }
  if (::write(fd, text.data(), text.size()) < 0) std::cout << "write to " << path << " failed" << std::endl;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path, fifo;
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--conf") conf_path = argv[i + 1];
    else if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (a == "--command-fifo") fifo = argv[i + 1];
  }
  if (conf_path.empty()) {
    std::cerr << "usage: finger-demo --conf PATH [--seconds N] [--command-fifo PATH]" << std::endl;
    return 2;
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::ifstream in(conf_path);
    vision::json doc = vision::json::parse(in, nullptr, true, true);
    const vision::json camera_desc = doc.at("finger").value("demo_camera", vision::json{{"type", "hand"}});
    auto conf = vision::Conf::from_json(doc);
    auto logger = spdlog::stdout_logger_mt("finger");
    logger->set_pattern("[%Y-%m-%d %T.%e][%l]: %v");
    std::atomic<std::int64_t> cart_mode{0};
    auto front = std::make_shared<vision::Finger>(logger, conf, 0, std::nullopt, [&](const vision::json& event) {
      const std::string text = event.at(1).get<std::string>();
      std::cout << "callback " << event.dump() << std::endl;
      if (!fifo.empty()) write_fifo(fifo, text);
      if (text == "ModeChange:VTK") cart_mode = 2;
      else if (text == "ModeChange:VTM") cart_mode = 7;
      else if (text == "ModeChange:SB") cart_mode = 0;
    });
    front = front->start();
    auto camera = platform::camera::make_camera(camera_desc);
    if (camera->open_cam(0, 0, 15, {640}, {480}) != 0) throw std::runtime_error("the demo camera did not open");
    const auto t_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto next_report = std::chrono::steady_clock::now();
    while (!interrupted && (seconds <= 0 || std::chrono::steady_clock::now() < t_end)) {
      auto nv12 = camera->get_img(2, 640, 480);
      if (!nv12) continue;
      cv::Mat yuv(480 * 3 / 2, 640, CV_8UC1, nv12->data()), bgr;
      cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
      front->update_cart_mode(cart_mode.load());
      if (front->is_ready()) front->put_photo(bgr);
      if (std::chrono::steady_clock::now() >= next_report) {
        const auto e = (*front)["hand"];
        std::cout << "ready " << vision::bool_text(front->is_ready()) << ", cart mode " << cart_mode.load()
                  << ", status " << (e ? e->data.dump() : "None") << std::endl;
        next_report += std::chrono::seconds(1);
      }
    }
    camera->close_cam();
    front->stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "finger-demo: " << e.what() << std::endl;
    return 1;
  }
}
