// Stand-in worker program "<prog> boardcam --boot FD" until the shared worker program runs
// this kind.
#include "vision/boardcam_worker.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[2], "--boot") != 0) return 2;
  try {
    auto boot = platform::ipc::Boot::read(std::atoi(argv[3]));
    return vision::produce_frames_main(boot);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
