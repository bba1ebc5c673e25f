#pragma once
// rollhub's side of the FIFOs: creating and opening the six FIFOs, the four readers with
// their acceptance rules, the command dispatch, and the two writers (mode digit, cart-status
// line). Each reader is a handler of one poll's bytes (tests call it directly) and a thin
// runner. The person and line readers drain their FIFO at every poll and rebuild its messages
// across polls; they act on the newest one that reads as their message.

#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "protocol/fifo_messages.hpp"
#include "rollhub/common.hpp"
#include "rollhub/context.hpp"

namespace platform {
class Pipe;
}

namespace rollhub {

// What the FIFO readers call in other classes (beeps go through the context's relay).
struct FifoHooks {
  std::function<void(uint8_t)> noParm;         // baseInfo_Thread::sendNoParmCmd
  std::function<bool()> readyToBurn;           // baseInfo_Thread::readyToBurnCarrum: false when refused
  std::function<void()> imuCaliBias;           // IMU_Thread::imuRequestCaliBias
  std::function<void(float)> setYaw;           // IMU_Thread::setYaw
};

// The five commands known by their hash alone.
inline constexpr uint64_t kCmdNoParm5 = 0x536CDFCCC568F1B2ull;
inline constexpr uint64_t kCmdNoParm6 = 0x2ABC3605D0A47660ull;
inline constexpr uint64_t kCmdImuCali = 0x21CD90BC586977F2ull;
inline constexpr uint64_t kCmdYawZero = 0xCE0245CD0B371A75ull;
inline constexpr uint64_t kCmdVisionInfo = 0xF9E6E6EF197C2B25ull;

class FifoSide {
 public:
  enum Pipe { Command, Person, Line, Fault, CartStatus, VisionMode, PipeCount };

  // The context must hold an attached record.
  FifoSide(const HubContext& context, FifoHooks hooks);
  ~FifoSide();
  FifoSide(const FifoSide&) = delete;
  FifoSide& operator=(const FifoSide&) = delete;

  // True when something is at path, a FIFO created 0660 when nothing was there (platform's
  // creation rule). What is there is judged when it is opened: anything but a FIFO of our own
  // user or root that no other user can write is refused with one line and left alone.
  bool checkPipe(const std::string& path);
  // Creates and opens the six FIFOs in order (once); starts the four readers when
  // startReaders.
  void createPipe(bool startReaders = true);
  // Stops and joins the readers; closes the FIFOs.
  void stop();

  // One pass of a reader, as its runner makes one every poll period: it drains the FIFO and
  // hands what came to its take/handle function below, and at most once a second (on the
  // context's clock) has the endpoint look after its path (platform::Pipe::upkeep): a FIFO
  // gone is made again as at start-up and reopened, another FIFO there is taken when the
  // owner rule lets it, each logged by the endpoint. Tests drive the readers pass by pass
  // through it.
  void poll(Pipe pipe);

  // What one poll of the command or fault reader does with the bytes it drained.
  // Commands, one rule for any number of bytes: every command in them is found by its word
  // (protocol::split_commands; "update" only as a whole token) and handed to handleCommand
  // in order, except that a beep or a command without arguments is carried out only the
  // first time its word comes in the poll (repeats are counted, told once a run).
  // `endsAtWrite` false (the poll stopped at its bound): a command, or a word's start, that
  // may go on is kept and read with the next poll's bytes, never carried out cut. Faults: at
  // most one read's worth (20 bytes) is one report, read as ever (handleFault); more is a
  // backlog whose newest usable report is stored. What a poll of more than one read's worth
  // (128 bytes, 20 bytes) drops is counted, and at the first poll without such a backlog one
  // warning tells how many bytes the burst dropped.
  void takeCommands(std::string_view bytes, bool endsAtWrite = true);
  void takeFaults(std::string_view bytes);

  // One message of each reader: `bytes` as read. handleCommand takes one command (its first
  // token selects it, further tokens beyond what it uses are ignored) and the fault reader
  // one read as one message (cut at the first NUL); the person and line readers take the
  // bytes as the next part of their FIFO's messages (protocol::LineAssembler), a partial line
  // kept for the next poll. `endsAtWrite`: the poll emptied the FIFO, so the bytes end where a
  // write ended.
  void handleCommand(std::string_view bytes);
  void handlePerson(std::string_view bytes, bool endsAtWrite = true);
  void handleLine(std::string_view bytes, bool endsAtWrite = true);
  void handleFault(std::string_view bytes);
  // Carries out one command whose first token has the hash `word`.
  void executeCommand(uint64_t word, const std::vector<std::string>& tokens);

  // The two writers. They never block: a full FIFO drops the message (rate-limited log).
  void sendRollhubState(const std::string& text);
  void sendRollhubVisionInfo();

  bool isOpen(Pipe p) const { return pipes_[p] != nullptr; }

 private:
  // What a reader cannot use (bytes, or commands it skips), told once a run: a warning when a
  // run starts, and its count once a second has gone by without any.
  struct DropRun {
    bool open = false;
    uint64_t count = 0;
    std::chrono::steady_clock::time_point last{};
  };
  void noteDropped(DropRun& run, uint64_t bytes, const char* what);
  // The same for any count, in the run's own words (`what` and the count fill each text).
  void noteRun(DropRun& run, uint64_t count, const char* what, const char* startText, const char* endText);

  void lrStep(const protocol::WheelTargets& targets);
  // The lines `bytes` complete, each logged with `bufferLog` when the pipe log is on; `dropped`
  // gets the bytes the assembler gave up.
  std::vector<std::string> takeLines(protocol::LineAssembler& lines, std::string_view bytes, bool endsAtWrite,
                                     const char* bufferLog, const char* droppedLog, uint64_t& dropped);
  void reader(std::stop_token stop, Pipe pipe, const char* threadName, const char* selfName,
              std::chrono::milliseconds period);
  void writeOut(Pipe pipe, const std::string& text, const char* errorText, RateLimit& limit);

  // Bytes a backlog dropped, summed over the polls of one burst (one reader's thread only).
  struct Backlog {
    bool burst = false;
    uint64_t dropped = 0;
  };
  void endBurst(Backlog& backlog, Pipe pipe);

  std::shared_ptr<StateSegment> segment_;
  CommonInfo& info_;
  std::shared_ptr<ConfigSlot> config_;
  std::shared_ptr<HubFlags> flags_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BeepRelay> beeps_;
  FifoHooks hooks_;
  platform::Clock& clock_;
  std::array<std::unique_ptr<platform::Pipe>, PipeCount> pipes_;
  std::vector<std::jthread> readers_;
  protocol::LineAssembler personLines_;  // person reader only
  protocol::LineAssembler lineLines_;    // line reader only
  DropRun personDrops_, lineDrops_;      // the person and line readers'
  DropRun lrCommandDrops_;               // command reader only
  DropRun repeatDrops_;                  // command reader only: repeats of commands that act once
  int bit9Count_ = 0;  // consecutive fault reports with bit 9 (fault reader only)
  // The last firmware update asked for was refused, so no burn holds the update mode: a mode
  // command may end it (command reader only).
  bool carrumRefused_ = false;
  Backlog commandBacklog_, faultBacklog_;
  std::string commandHeld_;  // the end of a poll cut by its bound (command reader only)
  std::chrono::steady_clock::time_point lastVtkLog_{};
  RateLimit stateLimit_{std::chrono::seconds(5)};
  RateLimit infoLimit_{std::chrono::seconds(5)};
};


}  // namespace rollhub
