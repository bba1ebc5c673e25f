/*
 * Hands the command line to worker_main, with ProbeProcess as the one registered kind.
 */
#include "probe.hpp"

int main(int argc, char** argv) {
  return vision::worker_main(argc, argv, {{"ProbeProcess", vision::worker_factory<vision::test::ProbeProcess>()}});
}
