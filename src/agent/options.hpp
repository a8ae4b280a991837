// Options of the agent, taken from the command line and the environment. Each option has a long
// name, written "-name" or "--name", and all but --version an environment variable. In rising
// precedence a value comes from the built-in default, the environment variable (when set and not
// empty) and the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent::core {

struct Options {
  std::string sn;                                               // --sn, SERIAL_NUMBER
  std::string db;                                               // --db, AGENT_DB
  std::string url;                                              // --url, AGENT_SERVER_URL
  std::string cert;                                             // --cert, AGENT_TLS_CERT
  double latitude = 0;                                          // --latitude, LATITUDE
  double longitude = 0;                                         // --longitude, LONGITUDE
  std::string tenant;                                           // --tenant, TENANT_ID
  std::string api = "unix:///var/run/agent.sock";               // --api, API
  bool insecure = false;                                        // --insecure, INSECURE
  std::string ini = "/opt/vantrel/agent/bin/agent_config_test.ini";  // --ini, INI_FILE
  bool version = false;                                         // --version
  std::string tunnel_interface_port = "eth0";                   // --tunnel-interface-port, TUNNEL_PORT_FOR_DEVICES
  bool logstdout = false;                                       // --logstdout, LOG_STDOUT
  bool no_tunnel = false;                                       // --no-tunnel, AGENT_NO_TUNNEL
  bool gps = false;                                             // --gps, GPS
  int32_t ws_timeout = 30;                                      // --ws-timeout, WS_TIMEOUT (seconds)
};

// Why parsing ended the process: the text to write to standard error (the parser's message and
// the usage text, or the usage text alone for -h/--help) and the exit status (2, or 0 for help).
struct OptionsExit {
  std::string message;
  int status = 2;
};

// Looks an environment variable up; empty when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessGetenv(const std::string& name);

// args is the whole command line, args[0] the program name shown in the usage text. Parsing stops
// at the first argument that is not an option, or after "--"; the rest is ignored.
std::expected<Options, OptionsExit> ParseOptions(const std::vector<std::string>& args, const Getenv& getenv);

// "Usage of <program>:" followed by every option with its help text and built-in default.
std::string Usage(const std::string& program);

}  // namespace agent::core
