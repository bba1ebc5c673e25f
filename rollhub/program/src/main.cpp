// rollhub [--dir DIR] [--max-config-bytes N]: the cart-control program. Runs until SIGINT,
// SIGTERM or SIGHUP (its terminal closed), then stands the cart, stops its threads and
// removes its state record.

#include <signal.h>

#include <iostream>
#include <stop_token>
#include <thread>

#include "rollhub/hub.hpp"

int main(int argc, char** argv) {
  rollhub::HubOptions options;
  std::string error;
  if (!rollhub::parseArguments(argc, argv, options, error)) {
    std::cerr << error << std::endl;
    return 2;
  }

  // A reader that went away must not kill the process through a write.
  ::signal(SIGPIPE, SIG_IGN);
  // Started in the background by a shell, SIGINT arrives ignored; rollhub wants it.
  ::signal(SIGINT, SIG_DFL);
  // Every thread inherits this mask; one thread takes the signals. SIGUSR2 only wakes it
  // when the program ends on its own.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGHUP);
  sigaddset(&waited, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  std::stop_source stop;
  std::jthread signals([&stop, waited] {
    int sig = 0;
    sigwait(&waited, &sig);
    if (sig != SIGUSR2) stop.request_stop();
  });

  int status = 0;
  {
    rollhub::rollhubClass hub(options);
    if (!hub.ok())
      status = 1;
    else
      hub.run(stop.get_token());
  }
  spdlog::shutdown();
  if (!stop.stop_requested()) pthread_kill(signals.native_handle(), SIGUSR2);
  return status;
}
