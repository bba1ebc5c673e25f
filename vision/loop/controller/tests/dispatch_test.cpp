// The input dispatcher's tables and the gesture callback, on a set-up controller with a
// scripted FIFO reader and real output FIFOs.

#include "fakes.hpp"
#include "platform/pipe/pipe.hpp"

using fakes::ControllerTest;
using fakes::json;
using vision::Controller;
using vision::MODE;

namespace {

class DispatchTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    document = fakes::sample_document(dir.path(), true);
  }
  void start(json doc) {
    c = std::make_unique<Controller>(load(doc), built->builder);
    c->_initialize();
    built->rec->clear();
    sink->clear();
  }
  void start() { start(document); }
  // Puts a message on a channel and runs one dispatch.
  void pass(const std::string& channel, const std::string& text) {
    built->feed->put(channel, text);
    c->read_input_pipe_data();
  }
  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (auto& l : sink->lines())
      if (l.logger == "oculo3.controller") out.push_back(l.text);
    return out;
  }
  platform::Pipe reader(const char* name) { return platform::Pipe(json{{"file", (dir / name).string()}}); }

  json document;
  std::unique_ptr<Controller> c;
};

}  // namespace

TEST_F(DispatchTest, ModeDigitsAndTheirEntryActions) {
  start();
  struct Case {
    const char* text;
    std::int64_t mode;                    // the cart mode afterwards
    std::vector<std::string> logged;      // the controller's lines
    std::vector<std::string> events;      // what the components were asked, in order
  };
  const std::vector<Case> cases = {
      {"2", 2, {"update current_cart_mode to 2"},
       {"dimwinker.mode 2", "finger.mode 2", "stop_vncrecord"}},
      {"2", 2, {}, {}},  // the current mode again: nothing
      {"07", 7, {"update current_cart_mode to 07"}, {"dimwinker.mode 7", "finger.mode 7", "stop_vncrecord"}},
      {"22", 22, {"update current_cart_mode to 22"}, {"dimwinker.mode 22", "finger.mode 22", "stop_vncrecord"}},
      {"2\n3", 22, {}, {}},  // two texts read together: neither a number nor a word
      {"2q", 22, {}, {}},    // a mode digit and a display key read together
      {"q\n2", 22, {}, {}},
      {"+2", 22, {}, {}},
      {"a1", 22, {}, {}},
      {"99999999999999999999999", 22, {}, {}},
      {"0", 0, {"update current_cart_mode to 0"}, {"dimwinker.mode 0", "finger.mode 0", "stop_vncrecord"}},
  };
  for (const auto& k : cases) {
    built->rec->clear();
    sink->clear();
    pass("vision", k.text);
    EXPECT_EQ(c->current_cart_mode, k.mode) << k.text;
    EXPECT_EQ(infos(), k.logged) << k.text;
    EXPECT_EQ(built->rec->events(), k.events) << k.text;
  }
  // Following entry: flags, and the tracker and person calibration start afresh.
  c->current_vision_follow_lost = false;
  pass("vision", "7");
  EXPECT_TRUE(c->current_vision_follow_first_trigger && c->current_vision_follow_lost);
  EXPECT_TRUE(sink->contains("--------------- Tracker:reset ---------------"));
  EXPECT_TRUE(sink->contains("--------------- PersonCalibrationer:reset ---------------"));
  // A tape calibration mode resets the tape calibration only.
  sink->clear();
  pass("vision", "4");
  EXPECT_TRUE(sink->contains("--------------- TapeCalibrationer:reset ---------------"));
  EXPECT_FALSE(sink->contains("--------------- Tracker:reset ---------------"));
}

TEST_F(DispatchTest, RouteFollowingAsksRollhubAndMotorReleaseCanReleaseTheCamera) {
  document["motor_release_camera_release"] = true;
  start();
  auto rollhub = reader("mode_change");
  pass("vision", "3");
  EXPECT_EQ(rollhub.read(), "ModeChange:VTR");
  pass("vision", "1");
  EXPECT_FALSE(c->vs);
  EXPECT_EQ(built->rec->matching("vs"), (std::vector<std::string>{"vs.stop"}));
  pass("vision", "22");  // released twice over a mode without a row: nothing to stop
  pass("vision", "1");
  built->rec->clear();
  pass("vision", "0");
  EXPECT_TRUE(c->vs);
  EXPECT_EQ(built->rec->matching("vs"), (std::vector<std::string>{"vs", "vs.start"}));
  EXPECT_EQ(rollhub.read(), "");  // only route following writes to rollhub

  // A camera that cannot be made: logged, no request, the mode stays, and it is not retried.
  pass("vision", "1");
  built->rec->fail("vs");
  sink->clear();
  pass("vision", "3");
  EXPECT_EQ(c->current_cart_mode, 3);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "vs failed"));
  EXPECT_EQ(rollhub.read(), "");
  sink->clear();
  c->read_input_pipe_data();
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(DispatchTest, CommandWords) {
  start();
  pass("vision", "r");
  EXPECT_EQ(c->current_cartroad_mode, "r");
  EXPECT_EQ(infos(), (std::vector<std::string>{"update cartroad_mode to r"}));
  // A reload keeps what the set-up wrote into "settings".
  EXPECT_EQ((*c->conf->get("settings"))["records_subfolder"], json(c->records_subfolder()));

  // RESET_ALL outside standby: stored, nothing more, and not acted on later.
  pass("vision", "2");
  built->rec->clear();
  pass("vision", "y");
  EXPECT_EQ(c->current_cartroad_mode, "y");
  pass("vision", "0");
  EXPECT_TRUE(built->rec->matching("cpu_temp").empty());

  // In standby: stop everything, reload, set up again with fresh state.
  auto old_feed = built->feed;
  c->read_input_pipe_data_cart_status_vision_timestamp = "x";
  built->rec->clear();
  pass("vision", "y");  // puts on the old feed: the reset replaces it
  const auto events = built->rec->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "dimwinker.stop");
  EXPECT_NE(std::find(events.begin(), events.end(), "input_pipes_procstream.stop"), events.end());
  EXPECT_EQ(events.back(), "dev_get_buf_timeout.start");
  EXPECT_NE(built->feed, old_feed);
  EXPECT_EQ(c->current_cart_mode, 0);
  EXPECT_EQ(c->current_cartroad_mode, "");
  EXPECT_FALSE(c->read_input_pipe_data_vision_timestamp || c->read_input_pipe_data_cart_status_vision_timestamp);
  built->rec->clear();
  c->read_input_pipe_data();  // the new reader has no message: the reset is not seen again
  EXPECT_TRUE(built->rec->events().empty());

  pass("vision", "q");
  EXPECT_TRUE(c->stopped);
}

// A reset that fails on the way leaves exactly one FIFO reader running: a new one when the
// stop sequence had stopped the old one and the set-up failed before making its own, none
// when the set-up made one or the stop sequence failed before the reader's stop. The next
// reset word on that reader then rebuilds everything.
TEST_F(DispatchTest, AResetThatFailsLeavesOneReaderRunningForTheNextReset) {
  struct Case {
    const char* failing;
    std::size_t reader_stops, reader_starts;
  };
  const Case cases[] = {
      {"vs.start", 1, 1},         // the set-up fails before its reader: one is made after it
      {"exhibitor.start", 1, 1},  // after its reader: that one runs
      {"exhibitor.stop", 0, 0},   // the stop sequence fails before the reader's stop: it runs on
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.failing);
    start();
    const auto old_feed = built->feed;
    built->rec->fail(k.failing);
    pass("vision", "y");
    EXPECT_TRUE(sink->contains(spdlog::level::err, std::string(k.failing) + " failed")) << k.failing;
    EXPECT_EQ(built->rec->matching("input_pipes_procstream.stop").size(), k.reader_stops);
    EXPECT_EQ(built->rec->matching("input_pipes_procstream.start").size(), k.reader_starts);
    EXPECT_EQ(c->input_pipes_procstream, built->feed);
    EXPECT_EQ(built->feed != old_feed, k.reader_starts == 1);

    {
      std::lock_guard lk(built->rec->mutex);
      built->rec->failing.clear();
    }
    built->rec->clear();
    pass("vision", "y");
    ASSERT_FALSE(built->rec->events().empty());
    EXPECT_EQ(built->rec->events().back(), "dev_get_buf_timeout.start");
    EXPECT_EQ(built->rec->matching("input_pipes_procstream.start").size(), 1u);
  }
}

TEST_F(DispatchTest, CartStatusIsRetriedUntilItApplies) {
  start();
  built->rec->fail("dimwinker.pause 1");
  pass("cart_status_vision", "3,1,0,0,0,0,0,1234,0\r\n");
  EXPECT_TRUE(sink->contains(spdlog::level::err, "dimwinker.pause 1 failed"));
  EXPECT_TRUE(built->rec->matching("finger.pause").empty());  // the failure skips the next hand-over
  EXPECT_FALSE(c->read_input_pipe_data_cart_status_vision_timestamp);
  EXPECT_EQ((*c->current_cart_status)[vision::CART_STATUS::ODO], std::optional<std::string>("1234"));

  {
    std::lock_guard lk(built->rec->mutex);
    built->rec->failing.clear();
  }
  built->rec->clear();
  c->read_input_pipe_data();  // the same message again, now applied
  EXPECT_EQ(built->rec->events(), (std::vector<std::string>{"dimwinker.pause 1", "finger.pause 1"}));
  EXPECT_TRUE(c->read_input_pipe_data_cart_status_vision_timestamp);
  built->rec->clear();
  c->read_input_pipe_data();
  EXPECT_TRUE(built->rec->events().empty());

  // A text without a complete line keeps the record and hands the same pause on.
  pass("cart_status_vision", "garbage");
  EXPECT_EQ(built->rec->events(), (std::vector<std::string>{"dimwinker.pause 1", "finger.pause 1"}));
}

TEST_F(DispatchTest, CalibrationRequestsWaitForTheirMode) {
  start();
  pass("person_calibration", "150");
  pass("person_calibration", "-1");
  EXPECT_FALSE(c->person_calibration_persondistance);
  sink->clear();
  built->feed->put("vision", "8");
  c->read_input_pipe_data();  // the mode and the request in one pass
  EXPECT_EQ(c->person_calibration_persondistance, std::optional<std::string>("-1"));
  EXPECT_EQ(infos(), (std::vector<std::string>{"update current_cart_mode to 8", "update person_calibration to -1"}));
  c->person_calibration_persondistance.reset();
  pass("vision", "0");
  pass("vision", "8");
  EXPECT_FALSE(c->person_calibration_persondistance);  // applied once only

  pass("vision", "4");
  pass("tape_calibration", "120:350");
  pass("vision", "5");
  EXPECT_EQ(c->tape_calibration_pixeldistance, std::optional<std::string>("120:350"));  // still pending
  sink->clear();
  pass("tape_calibration", "35,40");
  EXPECT_EQ(infos(), (std::vector<std::string>{"update tape_calibration to 35,40"}));
}

// What another program wrote reaches the log escaped: one line each, no control sequences.
TEST_F(DispatchTest, ReceivedTextsAreLoggedWithControlBytesEscaped) {
  start();
  pass("vision", "8");
  sink->clear();
  pass("person_calibration", "12\x1b[2J\x07\\n");
  pass("cart_status_vision", "1,0,0,0,0,0,0,5,0\x1b]0;x\x07");
  EXPECT_TRUE(sink->contains("update person_calibration to 12\\x1b[2J\\x07\\\\n"));
  EXPECT_TRUE(sink->contains("update current_cart_status to 1,0,0,0,0,0,0,5,0\\x1b]0;x\\x07"));
  for (const auto& line : sink->texts())
    for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << line;
}

TEST_F(DispatchTest, GestureCommandsReachRollhubOnlyInTheModesWhereTheyCount) {
  start();
  auto rollhub = reader("mode_change");
  const json event = {static_cast<int>(vision::PROCESS_CMD::CALLBACK), "ModeChange:VTK"};
  for (std::int64_t mode : {0, 1, 2, 7}) {
    c->current_cart_mode = mode;
    c->on_callback(event);
    EXPECT_EQ(rollhub.read(), "ModeChange:VTK") << mode;
  }
  sink->clear();
  for (std::int64_t mode : {3, 4, 8, 22}) {
    c->current_cart_mode = mode;
    c->on_callback(event);
    EXPECT_EQ(rollhub.read(), "") << mode;
  }
  EXPECT_EQ(infos().size(), 4u);
  EXPECT_EQ(infos()[0], "[3]: (101, 'ModeChange:VTK')");

  c->current_cart_mode = 0;
  sink->clear();
  c->on_callback(json("ModeChange:SB"));  // not a pair: not even logged
  c->on_callback(json{100, "ModeChange:SB"});
  c->on_callback(json{101});
  EXPECT_EQ(infos(), (std::vector<std::string>{"[0]: (100, 'ModeChange:SB')", "[0]: (101,)"}));
  EXPECT_EQ(rollhub.read(), "");

  // The front ends call from their own threads while the dispatcher changes the mode.
  pass("vision", "3");
  sink->clear();
  std::thread gestures([&] {
    for (int i = 0; i < 200; ++i) c->on_callback(event);
  });
  for (int i = 0; i < 200; ++i) pass("vision", i % 2 ? "2" : "3");
  gestures.join();
  // Every callback was logged once, with a mode the dispatcher set, and only whole commands
  // reached rollhub.
  std::size_t logged = 0;
  for (const auto& line : infos())
    if (line == "[2]: (101, 'ModeChange:VTK')" || line == "[3]: (101, 'ModeChange:VTK')") ++logged;
  EXPECT_EQ(logged, 200u);
  // Entering route following asks rollhub for it too: the FIFO holds whole commands of both.
  std::string sent;
  for (std::string more = rollhub.read(); !more.empty(); more = rollhub.read()) sent += more;
  ASSERT_EQ(sent.size() % 14, 0u) << sent;
  std::size_t routes = 0;
  for (std::size_t at = 0; at < sent.size(); at += 14) {
    const std::string command = sent.substr(at, 14);
    if (command == "ModeChange:VTR") ++routes;
    else if (command != "ModeChange:VTK") ADD_FAILURE() << "torn or stray command: " << command;
  }
  EXPECT_EQ(routes, 100u);
  EXPECT_EQ(c->current_cart_mode.load(), 2);

  Controller fresh(load(document), built->builder);
  EXPECT_THROW(fresh.on_callback(event), std::runtime_error);  // no set-up yet: the front end logs it
}

TEST_F(DispatchTest, EveryModeChangeRestartsTheScreenRecordingByItsRule) {
  document = fakes::sample_document(dir.path(), false);
  document["debug"] = true;
  document["vnc2flv"]["enable"] = true;
  start();
  const std::string folder = "./tmp/vnc/" + c->records_subfolder();
  pass("vision", "2");  // the person rule: recorded, the recorder pinned to its CPUs
  EXPECT_EQ(built->rec->matching("s"),
            (std::vector<std::string>{"stop_vncrecord", "start_vncrecord " + folder + " 2 \"640x480+0+0\"",
                                      "set_affinity 4242 1"}));
  built->rec->clear();
  pass("vision", "8");  // no rule for person calibration: only the stop
  EXPECT_EQ(built->rec->matching("s"), (std::vector<std::string>{"stop_vncrecord"}));
  built->rec->clear();
  pass("vision", "0");  // the standby rule is on but has no clipping
  EXPECT_EQ(built->rec->matching("s"), (std::vector<std::string>{"stop_vncrecord"}));

  // Recording on but debug off: the stop still runs on every change, nothing starts.
  document["debug"] = false;
  start();
  pass("vision", "7");
  EXPECT_EQ(built->rec->matching("s"), (std::vector<std::string>{"stop_vncrecord"}));
}
