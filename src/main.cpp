#include <malloc.h>

#include "agent/startup.hpp"

int main(int argc, char** argv) {
  // One heap for every thread: the agent's threads mostly wait, so contention is rare, while a
  // heap arena per thread costs resident memory on a gateway that has little.
  mallopt(M_ARENA_MAX, 1);
  return agent::core::RunAgent(argc, argv);
}
