// The agent's entry point: options, log output, version query, settings file, required
// parameters, serial number, TLS settings, configuration store, local status API, and then
// every part in its start-up order. The last step hands the calling thread to the management
// connection's switch loop, which does not return.
#pragma once

namespace agent::core {

int RunAgent(int argc, char** argv);

}  // namespace agent::core
