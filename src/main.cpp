#include "agent/startup.hpp"

int main(int argc, char** argv) { return agent::core::RunAgent(argc, argv); }
