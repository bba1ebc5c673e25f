// carrum-frames: the frames the simulated box received, decoded, one line a frame.
//
//   carrum-frames DIR        DIR/carrum/frames.log of a run folder (or DIR/frames.log of the
//                            box's own folder, or the log file itself)
//   carrum-frames -          the log's lines from standard input (tail -f ... | carrum-frames -)
//
// Each line: the frame's CLOCK_MONOTONIC time, its kind and its fields (a heartbeat's mode,
// wheel targets and drive flags). A line that is not one of the log's is printed after "? ".

#include "carrum/frame_text.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

int usage(int status) {
  std::cerr << "usage: carrum-frames DIR | FRAMES_LOG | -\n"
               "  prints the simulated box's frame log (DIR/carrum/frames.log) decoded, one line a frame\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage(2);
  const std::string arg = argv[1];
  if (arg == "-h" || arg == "--help") return usage(0);
  // A word of options is none of ours ("./-x" names such a file).
  if (arg.size() > 1 && arg[0] == '-') {
    std::cerr << "carrum-frames: unknown option " << arg << "\n";
    return usage(2);
  }
  std::ifstream file;
  if (arg != "-") {
    fs::path path = arg;
    std::error_code ec;
    if (fs::is_directory(path, ec)) path = fs::exists(path / "carrum" / "frames.log", ec) ? path / "carrum" / "frames.log" : path / "frames.log";
    file.open(path);
    if (!file) {
      std::cerr << "carrum-frames: cannot read " << path.string() << "\n";
      return 1;
    }
  }
  std::istream& in = arg == "-" ? std::cin : file;
  std::string line;
  while (std::getline(in, line)) {
    if (const auto text = carrum::framesLogLineText(line))
      std::cout << *text << '\n';
    else if (!line.empty())
      std::cout << "? " << line << '\n';
    // Line by line when fed from a pipe, so a follower sees each frame as it comes.
    if (arg == "-") std::cout.flush();
  }
  return 0;
}
