#include "rollhub/fifo.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/pipe/pipe.hpp"
#include "protocol/backlog.hpp"
#include "protocol/fifo_messages.hpp"
#include "protocol/printable.hpp"
#include "rollhub/hash.hpp"

namespace rollhub {

using namespace std::chrono_literals;

namespace {


std::string_view cutAtNul(std::string_view bytes) { return protocol::cut_at_nul(bytes); }

bool isPersonMessage(std::string_view text) { return protocol::parse_person_message(text).has_value(); }
bool isWheelTargets(std::string_view text) { return protocol::parse_wheel_targets(text).has_value(); }

int64_t steadyMs(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

}  // namespace

FifoSide::FifoSide(const HubContext& context, FifoHooks hooks)
    : segment_(context.segment),
      info_(*segment_->info()),
      config_(context.config),
      flags_(context.flags),
      logger_(context.logger),
      beeps_(context.beeps),
      hooks_(std::move(hooks)),
      clock_(*context.clock),
      personLines_(protocol::kMaxLineSize, isPersonMessage),
      lineLines_(protocol::kMaxLineSize, isWheelTargets) {}

FifoSide::~FifoSide() { stop(); }

void FifoSide::stop() {
  for (auto& t : readers_) t.request_stop();
  readers_.clear();  // joins
  // The writers look at the flags first, so they never reach a closed FIFO.
  flags_->visionInfoFifoOpen.store(false);
  flags_->visionModeFifoOpen.store(false);
  for (auto& p : pipes_) p.reset();
}

bool FifoSide::checkPipe(const std::string& path) {
  // The creation rule is platform's, shared with the vision side; these words are ours.
  // Whatever is there already is judged when it is opened.
  using Made = platform::Pipe::Made;
  switch (platform::Pipe::make_fifo(path).outcome) {
    case Made::existing:
    case Made::not_a_fifo:
    case Made::not_ours:
      return true;
    case Made::created:
      logger_->debug("Create the fifo pipe {}", path);
      return true;
    case Made::create_failed:
      logger_->debug("Create the fifo pipe {}", path);
      logger_->error("Could not create fifo : {}", path);
      return false;
    case Made::lookup_failed:
      break;
  }
  logger_->error("Could not create fifo : {}", path);
  return false;
}

void FifoSide::createPipe(bool startReaders) {
  const ConfigPtr cfg = config_->get();
  struct Entry {
    Pipe pipe;
    const std::string& path;
  };
  const Entry entries[] = {{Command, cfg->path.rollhubInputPipe},
                           {Person, cfg->path.visionPersonPipe},
                           {Line, cfg->path.visionLinePipe},
                           {Fault, cfg->path.visionErrorPipe},
                           {CartStatus, cfg->path.rollhubVisionInfo},
                           {VisionMode, cfg->path.visionInputPipe}};
  for (const auto& e : entries) {
    if (e.pipe == VisionMode) flags_->visionModeFifoOpen.store(false);
    if (!checkPipe(e.path)) {
      logger_->error("create {} fail", e.path);
      continue;
    }
    // Read-write so neither side's open waits and a writer never sees a broken pipe;
    // non-blocking for the writers too, so a full FIFO never stalls a loop. The endpoint logs
    // the channel's upkeep (a refusal, a FIFO made again) in the same words as the vision's.
    try {
      pipes_[e.pipe] = std::make_unique<platform::Pipe>(e.path, logger_);
    } catch (const platform::Pipe::Refused&) {
      continue;  // not ours: the endpoint's one line says why; rollhub runs on without it
    } catch (const std::exception&) {
      logger_->error("open {} fail", e.path);
      continue;
    }
    logger_->debug("open {} successed", e.path);
    if (e.pipe == CartStatus) flags_->visionInfoFifoOpen.store(true);
    if (e.pipe == VisionMode) flags_->visionModeFifoOpen.store(true);
    if (!startReaders) continue;
    switch (e.pipe) {
      case Command:
        readers_.emplace_back([this](std::stop_token s) {
          reader(s, Command, "readInputPipe", "readInputPipeSlot", 100ms);
        });
        break;
      case Person:
        readers_.emplace_back([this](std::stop_token s) {
          reader(s, Person, "readVisionPersonPipe", "readVisionPersonPipeThread", 50ms);
        });
        break;
      case Line:
        readers_.emplace_back([this](std::stop_token s) {
          reader(s, Line, "readVisionLinePipe", "readVisionLinePipeThread", 50ms);
        });
        break;
      case Fault:
        readers_.emplace_back([this](std::stop_token s) {
          reader(s, Fault, "readVisionErrorStatePipe", "readVisionErrorStatePipeThread", 100ms);
        });
        break;
      default:
        break;
    }
  }
}

void FifoSide::reader(std::stop_token stop, Pipe pipe, const char* threadName,
                      const char* selfName, std::chrono::milliseconds period) {
  name_thread(threadName);
  logger_->debug("enter {}", selfName);
  do {
    try {
      poll(pipe);
    } catch (const std::exception& e) {
      logger_->error("{} error: {}", selfName, e.what());
    }
  } while (pause_for(stop, period));
}

void FifoSide::poll(Pipe pipe) {
  if (!pipes_[pipe]) return;
  // Every reader drains its FIFO: a backlog never outlives a poll or two. Each call below
  // runs even when nothing came, so a burst of the command or fault FIFO ends there.
  platform::Pipe::Drained drained;
  drained.emptied = true;  // the drain emptied the FIFO: its bytes end where a write ended
  try {
    drained = pipes_[pipe]->drain(protocol::kLineDrainLimit);
  } catch (const std::system_error&) {
    // A failed read counts as no message; the next poll tries again.
  }
  const std::string& bytes = drained.bytes;
  const bool emptied = drained.emptied;
  switch (pipe) {
    case Command:
      takeCommands(bytes, emptied);
      break;
    case Person:
      if (!bytes.empty()) handlePerson(bytes, emptied);
      break;
    case Line:
      if (!bytes.empty()) handleLine(bytes, emptied);
      break;
    case Fault:
      takeFaults(bytes);
      break;
    default:
      break;
  }
  // After the read, so what the old FIFO still held has been taken. At most once a second, a
  // FIFO deleted or replaced is made again or taken by the endpoint's rule, which says so.
  const auto renewed = pipes_[pipe]->upkeep(clock_.now());
  // The rest of a command held from a cut poll was in the FIFO that went.
  if (pipe == Command && renewed.what != platform::Pipe::Renewal::same && renewed.what != platform::Pipe::Renewal::refused &&
      renewed.what != platform::Pipe::Renewal::failed)
    commandHeld_.clear();
}

void FifoSide::endBurst(Backlog& backlog, Pipe pipe) {
  if (!backlog.burst) return;
  if (backlog.dropped > 0)
    logger_->warn("fifo {} backlog: {} bytes dropped", pipes_[pipe] ? pipes_[pipe]->name : std::string(),
                  backlog.dropped);
  backlog = Backlog{};
}

namespace {

// A command that acts at once and changes no mode: the beep and the five commands without
// arguments. A poll carries out each of these words once.
bool actsOnce(uint64_t word) {
  switch (word) {
    case fnv1a(protocol::kBeepWord):
    case kCmdNoParm5:
    case kCmdNoParm6:
    case kCmdImuCali:
    case kCmdYawZero:
    case kCmdVisionInfo:
      return true;
    default:
      return false;
  }
}

// The words of the command FIFO, and where each may stand (protocol::split_commands).
protocol::CommandWord commandWord(std::string_view token) {
  const uint64_t word = fnv1a(token);
  switch (word) {
    case fnv1a("update"):
      return protocol::CommandWord::whole;  // junk ending in it must never start a burn
    case fnv1a(protocol::kModeChangeWord):
    case fnv1a(protocol::kWheelTargetsWord):
      return protocol::CommandWord::glued;
    default:
      return actsOnce(word) ? protocol::CommandWord::glued : protocol::CommandWord::none;
  }
}

// The hash of a command's first token (a found command starts with its word).
uint64_t firstWord(std::string_view command) {
  const auto end = command.find_first_of(protocol::kSeparators);
  return fnv1a(protocol::cut_at_nul(command.substr(0, end)));
}

}  // namespace

void FifoSide::takeCommands(std::string_view polled, bool endsAtWrite) {
  // Whatever the number of bytes, the same rule: every command in them is found by its word,
  // even right after junk or another command (writes that ran together, each a command
  // without a line end). Mode commands are carried out in order; a command that acts at once
  // (a beep, a command without arguments) only the first time its word comes in the poll, so
  // a burst of any size gives the box at most one frame of each a poll. A poll that may end
  // inside a command (stopped by its bound) leaves that end for the next one, which
  // completes it; a poll that brought nothing leaves it waiting too.
  std::string joined;
  std::string_view bytes = polled;
  const bool continued = !commandHeld_.empty();  // the burst that was cut goes on here
  if (continued) {
    joined = std::exchange(commandHeld_, {});
    joined += polled;
    bytes = joined;
  }
  const bool backlog = continued || bytes.size() > protocol::kCommandReadSize;
  if (backlog) {
    commandBacklog_.burst = true;
  } else {
    endBurst(commandBacklog_, Command);
  }
  auto found = protocol::split_commands(bytes, commandWord, endsAtWrite && !polled.empty());
  commandHeld_ = std::move(found.held);
  if (backlog) commandBacklog_.dropped += found.dropped;
  std::vector<uint64_t> done;  // the words that act once, carried out in this poll
  uint64_t repeats = 0;
  for (const auto& command : found.commands) {
    const uint64_t word = firstWord(command);
    if (actsOnce(word)) {
      if (std::find(done.begin(), done.end(), word) != done.end()) {
        ++repeats;
        continue;
      }
      done.push_back(word);
    }
    handleCommand(command);
  }
  noteRun(repeatDrops_, repeats, "input pipe",
          "{}: commands repeated in one poll are carried out once, {} repeats skipped in this poll",
          "{}: {} repeated commands skipped");
}

void FifoSide::takeFaults(std::string_view bytes) {
  if (bytes.size() <= protocol::kFaultReadSize) {
    endBurst(faultBacklog_, Fault);
    if (!bytes.empty()) handleFault(bytes);
    return;
  }
  // Junk is no report: only the newest real one counts, and junk no longer clears the bits.
  faultBacklog_.burst = true;
  const auto backlog = protocol::newest_fault_report(bytes);
  faultBacklog_.dropped += backlog.dropped;
  if (backlog.report) handleFault(*backlog.report);
}

void FifoSide::lrStep(const protocol::WheelTargets& targets) {
  if (targets.motor_release) {
    set_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
    info_.wheels.wheelTargetLeft.store(0);
    info_.wheels.wheelTargetRight.store(0);
  } else {
    clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
    info_.wheels.wheelTargetLeft.store(targets.left);
    info_.wheels.wheelTargetRight.store(targets.right);
  }
  flags_->lrStampMs.store(steadyMs(clock_));
  if (info_.settings.LR_log.load())
    logger_->debug("LR[{}]:{} {}", has_bits(info_.wheels.driveFlags, DriveBit::MotorRelease) ? 1 : 0,
                   info_.wheels.wheelTargetLeft.load(), info_.wheels.wheelTargetRight.load());
}

void FifoSide::handleCommand(std::string_view raw) {
  const std::string text(cutAtNul(raw));
  logger_->debug("inputPipe buffer:{}", protocol::printable(text));
  const auto tokens = protocol::split_tokens(text);
  if (tokens.empty()) return;
  executeCommand(fnv1a(tokens[0]), tokens);
}

void FifoSide::executeCommand(uint64_t word, const std::vector<std::string>& tokens) {
  switch (word) {
    case fnv1a(protocol::kModeChangeWord): {
      const auto state = protocol::parse_mode_change(tokens);
      if (!state) return;
      if (info_.mode.cartState.load() == CartState::Update && info_.mode.nextCartState.load() == CartState::Update &&
          !carrumRefused_)
        return;
      const bool idle = has_bits(info_.box.carrumStatus, CarrumBit::CartIdle);
      switch (fnv1a(*state)) {
        case fnv1a(protocol::kStateStandby):
          info_.mode.nextCartState.store(CartState::SB);
          logger_->info("InPipe ModeChange: SB");
          break;
        case fnv1a(protocol::kStateMotorRelease):
          info_.mode.nextCartState.store(CartState::MR);
          logger_->info("InPipe ModeChange: MR");
          break;
        case fnv1a(protocol::kStateRouteFollow):
          info_.mode.nextCartState.store(CartState::VTR);
          logger_->info("InPipe ModeChange: VTR");
          break;
        case fnv1a(protocol::kStatePersonFollow):
          if (idle) {
            info_.mode.nextCartState.store(CartState::VTK);
            logger_->info("InPipe ModeChange: VTK");
          } else {
            logger_->info("ModeChange VTK Failed");
          }
          break;
        case fnv1a(protocol::kStateMarch):
          if (idle) {
            info_.mode.nextCartState.store(CartState::VTM);
            logger_->info("InPipe ModeChange: VTM");
          } else {
            logger_->info("ModeChange VTM Failed");
          }
          break;
        default:
          break;
      }
      return;
    }
    case fnv1a(protocol::kBeepWord): {
      const auto b = protocol::parse_beep(tokens);
      if (!b) return;
      logger_->debug("beep:{} {}", b->count, b->pattern);
      beeps_->beep(b->count, b->pattern);
      return;
    }
    case fnv1a(protocol::kWheelTargetsWord): {
      if (info_.mode.cartState.load() != CartState::VTR) return;
      const auto targets = protocol::parse_wheel_targets(tokens);
      if (targets) lrStep(*targets);
      uint64_t refused = 0;
      if (!targets)
        for (const auto& t : tokens) refused += t.size();
      noteDropped(lrCommandDrops_, refused, "input pipe LR");
      return;
    }
    case fnv1a("update"): {
      if (tokens.size() < 2) return;
      auto& f = *flags_;
      switch (fnv1a(tokens[1])) {
        case fnv1a("Carrum"):
          info_.mode.nextCartState.store(CartState::Update);
          f.carrumUpdate.store(true);
          if (!has_bits(info_.mode.stateFlags, StateBit::Burning)) {
            // A refused request leaves the link as it was: heartbeats and commands go on.
            carrumRefused_ = hooks_.readyToBurn && !hooks_.readyToBurn();
            if (!carrumRefused_) set_bits(info_.mode.stateFlags, StateBit::Burning);
            logger_->info("InPipe update Carrum");
          }
          logger_->debug("pipe update Carrum");
          break;
        case fnv1a("ready"):
          info_.mode.nextCartState.store(CartState::Update);
          f.carrumUpdate.store(false);
          f.newUpdate.store(false);
          f.restoreUpdate.store(false);
          f.updateSuccess.store(false);
          f.updateFail.store(false);
          logger_->debug("pipe update ready");
          break;
        case fnv1a("start"):
          info_.mode.nextCartState.store(CartState::Update);
          f.newUpdate.store(true);
          f.carrumUpdate.store(false);
          f.restoreUpdate.store(false);
          f.updateSuccess.store(false);
          f.updateFail.store(false);
          logger_->debug("pipe update start");
          break;
        case fnv1a("restoreStart"):
          info_.mode.nextCartState.store(CartState::Update);
          f.restoreUpdate.store(true);
          f.carrumUpdate.store(false);
          f.newUpdate.store(false);
          f.updateSuccess.store(false);
          f.updateFail.store(false);
          logger_->debug("pipe update restoreStart");
          break;
        case fnv1a("success"):
          info_.mode.nextCartState.store(CartState::Update);
          f.updateSuccess.store(true);
          f.updateFail.store(false);
          logger_->debug("pipe update success");
          break;
        case fnv1a("fail"):
          info_.mode.nextCartState.store(CartState::Update);
          f.updateFail.store(true);
          logger_->debug("pipe update fail");
          break;
        default:
          break;
      }
      return;
    }
    case kCmdNoParm5:
      if (hooks_.noParm) hooks_.noParm(5);
      return;
    case kCmdNoParm6:
      if (hooks_.noParm) hooks_.noParm(6);
      return;
    case kCmdImuCali:
      if (hooks_.imuCaliBias) hooks_.imuCaliBias();
      return;
    case kCmdYawZero:
      if (hooks_.setYaw) hooks_.setYaw(0.0f);
      return;
    case kCmdVisionInfo:
      sendRollhubVisionInfo();
      return;
    default:
      return;
  }
}

void FifoSide::noteDropped(DropRun& run, uint64_t bytes, const char* what) {
  noteRun(run, bytes, what, "{}: dropping bytes that are no message, {} in this poll",
          "{}: {} bytes that were no message dropped");
}

void FifoSide::noteRun(DropRun& run, uint64_t count, const char* what, const char* startText, const char* endText) {
  const auto now = clock_.now();
  if (count == 0) {
    if (run.open && now - run.last >= std::chrono::seconds(1)) {
      logger_->info(fmt::runtime(endText), what, run.count);
      run.open = false;
    }
    return;
  }
  if (!run.open) {
    logger_->warn(fmt::runtime(startText), what, count);
    run.open = true;
    run.count = 0;
  }
  run.count += count;
  run.last = now;
}

std::vector<std::string> FifoSide::takeLines(protocol::LineAssembler& lines, std::string_view bytes, bool endsAtWrite,
                                             const char* bufferLog, const char* droppedLog, uint64_t& dropped) {
  const auto droppedBefore = lines.dropped();
  std::vector<std::string> complete = lines.feed(bytes, endsAtWrite);
  dropped = lines.dropped() - droppedBefore;
  if (info_.settings.vision_pipe_log.load()) {
    for (const auto& line : complete) logger_->debug(fmt::runtime(bufferLog), protocol::printable(cutAtNul(line)));
    if (dropped != 0) logger_->debug(fmt::runtime(droppedLog), dropped);
  }
  return complete;
}

void FifoSide::handlePerson(std::string_view bytes, bool endsAtWrite) {
  uint64_t dropped = 0;
  const auto lines = takeLines(personLines_, bytes, endsAtWrite, "vision person buffer:{}",
                               "vision person buffer dropped {} bytes", dropped);
  // Only the newest position counts: an older one would steer the cart where the person was.
  // A message for a frame that was not new carries no bearing (0 stands in for it): the
  // bearing stays the newest measured one, from an older line of this poll or else as
  // stored, since the control loop dead-reckons from it and the heading change since
  // (yawSum, kept until the next measurement). Taking the 0 would steer the cart straight
  // whenever the camera had no new frame.
  const ConfigPtr cfg = config_->get();
  std::optional<protocol::PersonFields> fields;
  std::optional<protocol::PersonFields> measured;  // the newest that is not a no-new-frame one
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto f = protocol::parse_person_message(*it);
    if (!f) {
      dropped += it->size();
      continue;
    }
    if (!fields) fields = f;
    if (!measured && f->distance != cfg->VTK.visionFaultValue) measured = f;
  }
  noteDropped(personDrops_, dropped, "vision person pipe");
  if (!fields) return;
  std::optional<int8_t> measuredAngle;
  if (measured) measuredAngle = measured->angle;
  const auto [angle, distance, width, forbidden, ssim, predict] = *fields;
  const CartState cart = info_.mode.cartState.load();
  if (cart == CartState::VTK) {
    if (measuredAngle) info_.vision.vtkAngle.store(*measuredAngle);
    info_.vision.vtkDist.store(distance);
    info_.vision.vtkWidth.store(width);
    info_.vision.vtkForbiddenDist.store(forbidden);
    info_.vision.vtkSsim.store(ssim);
    info_.vision.vtkPredict.store(predict);
    // The person-following loop watches this count; the values above are stored first.
    info_.vision.vtkFresh.fetch_add(1);
    if (distance <= cfg->VTK.visionValidValue) info_.vision.vtkInvalidTime.store(0);
    if (info_.vision.vtkSsim.load() == 1 && info_.vision.vtkDist.load() <= cfg->VTK.visionValidValue) {
      info_.box.odoSum.store(0);
      info_.inertial.yawSum.store(0);
    }
    if (info_.settings.vision_pipe_log.load()) {
      const auto now = clock_.now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastVtkLog_).count();
      lastVtkLog_ = now;
      const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              clock_.wall_now().time_since_epoch())
                              .count();
      logger_->info("VTK Info [{}]:{} {} {} | {}", ms > 0 ? 1000 / ms : 1000, int(info_.vision.vtkAngle.load()),
                    distance, forbidden, wallMs);
    }
  } else if (cart == CartState::VTM) {
    // The newest message counts, a no-new-frame one too: its distance is at or beyond the
    // march loop's stop distance, so the cart stops from the loop's next cycle rather than
    // drive on blind until the no-information time-out.
    info_.box.odoSum.store(0);
    info_.inertial.yawSum.store(0);
    info_.vision.vtmAngle.store(angle);
    info_.vision.vtmDist.store(distance);
    info_.vision.vtmForbiddenDist.store(forbidden);
    info_.vision.vtmInvalidTime.store(0);
    if (info_.settings.vision_pipe_log.load())
      logger_->info("VTM Info:{} {} {}", int(angle), distance, forbidden);
  }
}

void FifoSide::handleLine(std::string_view bytes, bool endsAtWrite) {
  uint64_t dropped = 0;
  const auto lines = takeLines(lineLines_, bytes, endsAtWrite, "vision line buffer:{}",
                               "vision line buffer dropped {} bytes", dropped);
  if (info_.settings.LR_log.load())
    for (const auto& line : lines) {
      const auto tokens = protocol::split_tokens(cutAtNul(line));
      for (size_t i = 0; i < tokens.size(); ++i) logger_->debug("bufferList[{}]:{}", i, protocol::printable(tokens[i]));
    }
  const auto newest = protocol::newest_wheel_targets(lines, &dropped);
  noteDropped(lineDrops_, dropped, "vision line pipe");
  if (info_.mode.cartState.load() != CartState::VTR) return;
  if (newest) lrStep(*newest);
}

void FifoSide::handleFault(std::string_view raw) {
  const auto report = protocol::parse_fault_report(raw);
  if (!report) return;
  const uint32_t value = *report;
  const bool window = has_bits(info_.mode.stateFlags, StateBit::ClearVisionFault);
  if (window) {
    info_.vision.visionFault.store(0);
  } else if ((value & bits(VisionBit::ImageNotLatest)) != 0) {
    // An image that is not the latest only counts from the fifth report in a row.
    if (bit9Count_ < 5) ++bit9Count_;
    if (bit9Count_ <= 4) {
      info_.vision.visionFault.store(static_cast<uint16_t>(value & ~uint32_t{bits(VisionBit::ImageNotLatest)}));
    } else {
      bit9Count_ = 5;
      info_.vision.visionFault.store(static_cast<uint16_t>(value));
    }
  } else {
    bit9Count_ = 0;
    info_.vision.visionFault.store(static_cast<uint16_t>(value));
  }
  if (info_.settings.vision_pipe_log.load())
    logger_->debug("vision error buffer [{}][{}]:{} | {} {}", window ? 1 : 0, raw.size(),
                   protocol::printable(cutAtNul(raw)), value, info_.vision.visionFault.load());
  if (!flags_->visionReady.load()) {
    if (!has_bits(info_.vision.visionFault, VisionBit::VisionInit)) {
      logger_->debug("vision init ok");
      if (has_bits(info_.mode.stateFlags, StateBit::CarrumReady)) {
        flags_->visionReady.store(true);
        beeps_->beep(1, 2);
        logger_->debug("X3 init ok");
      }
    }
  }
}

void FifoSide::writeOut(Pipe pipe, const std::string& text, const char* errorText,
                        RateLimit& limit) {
  // The endpoint follows its path first: a FIFO made again since the last write gets this one.
  try {
    if (pipes_[pipe]->write(text)) return;
  } catch (const std::exception&) {
    logger_->error(errorText);
    return;
  }
  // Full, nobody reads: the message is dropped; say so now and then rather than every cycle.
  unsigned dropped = 0;
  if (limit.allow(dropped)) logger_->error(errorText);
}

void FifoSide::sendRollhubState(const std::string& text) {
  if (flags_->modeDigitCount.load() > 9) return;
  flags_->modeDigitCount.fetch_add(1);
  if (!flags_->visionModeFifoOpen.load() || !pipes_[VisionMode]) return;
  if (info_.settings.tx_log.load()) logger_->debug("sendRollhubState:{}", text);
  writeOut(VisionMode, text, "sendRollhubState error", stateLimit_);
}

void FifoSide::sendRollhubVisionInfo() {
  const std::string text = protocol::build_cart_status_line(info_.vision.visionCartState.load(),
                                                           static_cast<int32_t>(info_.box.odo.load()));
  if (!flags_->visionInfoFifoOpen.load() || !pipes_[CartStatus]) return;
  if (info_.settings.tx_log.load()) logger_->debug("sendRollhubVisionInfo:{}", text);
  writeOut(CartStatus, text, "sendRollhubVisionInfo error", infoLimit_);
}

}  // namespace rollhub
