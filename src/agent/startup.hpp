// The agent's entry point. Start-up runs in phases, in this order: options and log output; the
// I/O loop and the stop signals; the agent info file; the settings file and the device's
// identity; TLS settings and the configuration store; the local status API; the management
// connection and the services behind it; the streams; the request routes and the cloud-connect
// switch. Then it hands the calling thread to the connection's switch loop until a stop signal,
// and stops every part gracefully. Gives the process's exit status.
#pragma once

namespace agent::core {

int RunAgent(int argc, char** argv);

}  // namespace agent::core
