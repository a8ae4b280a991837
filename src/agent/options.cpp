/*
 * Builds the agent's Options from one table in which each row ties a command-line name and an
 * environment variable to a member of Options. ParseOptions starts from the built-in defaults,
 * applies the environment, then walks the arguments, so a later source overwrites an earlier one.
 * The type of the member behind a row chooses the conversion, which is lenient for the environment
 * and strict for the command line. The usage text comes from the same table and goes out with each
 * parse error as well as on a help request.
 */
#include "agent/options.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "platform/floats.hpp"

namespace agent::core {
namespace {

using Field = std::variant<std::string Options::*, double Options::*, bool Options::*, int32_t Options::*>;

struct Flag {
  std::string_view name;
  std::string_view env;  // empty: no environment variable
  std::string_view help;
  // The alternative held here selects the conversion and the type word in the usage text. A new
  // member type needs a branch in all three std::visit calls below, or they do not compile.
  Field field;
};

// Every option, in name order as the usage text lists them.
const Flag kOptions[] = {
    {"api", "API", "API address", &Options::api},
    {"cert", "AGENT_TLS_CERT", "path to TLS certificate file in PEM format", &Options::cert},
    {"db", "AGENT_DB", "path to database file", &Options::db},
    {"gps", "GPS", "enable GPS", &Options::gps},
    {"ini", "INI_FILE", "initialization file", &Options::ini},
    {"insecure", "INSECURE", "Skip TLS check if set to true", &Options::insecure},
    {"latitude", "LATITUDE", "GPS Latitude", &Options::latitude},
    {"logstdout", "LOG_STDOUT", "to log everything on std out", &Options::logstdout},
    {"longitude", "LONGITUDE", "GPS Longitude", &Options::longitude},
    {"no-tunnel", "AGENT_NO_TUNNEL", "don't support tunneling", &Options::no_tunnel},
    {"sn", "SERIAL_NUMBER", "serial number. If not specified the eth0 MAC Address is used", &Options::sn},
    {"tenant", "TENANT_ID", "the owner (account) ID for the device", &Options::tenant},
    {"tunnel-interface-port", "TUNNEL_PORT_FOR_DEVICES", "port to be used for tunneling",
     &Options::tunnel_interface_port},
    {"url", "AGENT_SERVER_URL", "gateway URL", &Options::url},
    {"version", "", "Agent Version Information", &Options::version},
    {"ws-timeout", "WS_TIMEOUT", "WebSocket send/receive timeout (seconds)", &Options::ws_timeout},
};

// Merges several lambdas into one callable, so that std::visit picks the branch by the member
// pointer's type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Exact, case-sensitive match. The pointer leads into the static table, so callers may keep it;
// null means the name is unknown.
const Flag* FindOption(std::string_view name) {
  for (const auto& flag : kOptions) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

bool IsBool(const Flag& flag) { return std::holds_alternative<bool Options::*>(flag.field); }

// Number conversions: the whole text must be the number; a leading "+" is allowed.
template <class T>
std::expected<T, std::string_view> ParseNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts a minus sign itself, so without this test "+-5" would pass as -5.
    if (text.starts_with('-')) return std::unexpected("parse error");
  }
  T value{};
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = platform::FromChars(text.data(), text.data() + text.size(), value);
  } else {
    r = std::from_chars(text.data(), text.data() + text.size(), value);
  }
  const auto [end, ec] = r;
  // Tested before the check for trailing characters, so "99999999999x" for an int32_t is reported
  // as out of range, not as a parse error.
  if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
  // Conversion stops at the first character that does not fit: "30s" leaves end at the "s", short
  // of the end of the text, and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected("parse error");
  }
  return value;
}

// Only these twelve spellings count; "yes" or "tRUE" gives nullopt, which the environment path
// turns into false and the command line into an error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// An environment value never fails: what does not convert counts as zero (false for booleans).
void SetFromEnvironment(Options& opts, const Flag& flag, const std::string& value) {
  // A failed conversion overwrites the default as well: WS_TIMEOUT=abc leaves ws_timeout at 0, not
  // at 30.
  std::visit(Overloaded{
                 [&](std::string Options::*f) { opts.*f = value; },
                 [&](double Options::*f) { opts.*f = ParseNumber<double>(value).value_or(0); },
                 [&](int32_t Options::*f) { opts.*f = ParseNumber<int32_t>(value).value_or(0); },
                 [&](bool Options::*f) { opts.*f = ParseBool(value).value_or(false); },
             },
             flag.field);
}

// A command-line value must convert; the result is the error text otherwise.
std::optional<std::string> SetFromCommandLine(Options& opts, const Flag& flag, const std::string& value) {
  auto invalid = [&](std::string_view why) {
    return fmt::format("invalid value \"{}\" for flag -{}: {}", value, flag.name, why);
  };
  // T is deduced from the member pointer, so one body serves double and int32_t. The member is
  // written only after the conversion has succeeded.
  auto number = [&]<class T>(T Options::*f) -> std::optional<std::string> {
    auto parsed = ParseNumber<T>(value);
    if (!parsed) return invalid(parsed.error());
    opts.*f = *parsed;
    return std::nullopt;
  };
  return std::visit(Overloaded{
                        [&](std::string Options::*f) -> std::optional<std::string> {
                          opts.*f = value;
                          return std::nullopt;
                        },
                        [&](double Options::*f) { return number(f); },
                        [&](int32_t Options::*f) { return number(f); },
                        [&](bool Options::*f) -> std::optional<std::string> {
                          auto parsed = ParseBool(value);
                          if (!parsed) {
                            return fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, flag.name);
                          }
                          opts.*f = *parsed;
                          return std::nullopt;
                        },
                    },
                    flag.field);
}

// The type word and the default shown in the usage text (nothing for zero defaults).
struct UsageParts {
  // Empty for booleans, which take no separate argument.
  std::string_view type;
  std::string default_text;
};

UsageParts DescribeOption(const Flag& flag) {
  // A default-constructed Options supplies the values, so the usage text follows the initializers
  // in the struct. Being static, it can be used by the lambdas without a capture.
  static const Options defaults;
  return std::visit(Overloaded{
                        [](std::string Options::*f) -> UsageParts {
                          const std::string& v = defaults.*f;
                          return {"string", v.empty() ? "" : fmt::format("\"{}\"", v)};
                        },
                        [](double Options::*f) -> UsageParts {
                          double v = defaults.*f;
                          return {"float", v == 0 ? "" : fmt::format("{}", v)};
                        },
                        [](int32_t Options::*f) -> UsageParts {
                          int32_t v = defaults.*f;
                          return {"int", v == 0 ? "" : fmt::format("{}", v)};
                        },
                        [](bool Options::*f) -> UsageParts {
                          return {"", defaults.*f ? "true" : ""};
                        },
                    },
                    flag.field);
}

}  // namespace

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Kept apart from a variable set to an empty string, though ParseOptions treats both as absent.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<Options, OptionsExit> ParseOptions(const std::vector<std::string>& args, const Getenv& getenv) {
  const std::string program = args.empty() ? "agent" : args[0];
  auto fail = [&](const std::string& message) {
    return std::unexpected(OptionsExit{message + "\n" + Usage(program), 2});
  };

  Options opts;
  for (const auto& flag : kOptions) {
    if (flag.env.empty()) continue;
    auto value = getenv(std::string(flag.env));
    if (value && !value->empty()) SetFromEnvironment(opts, flag, *value);
  }

  for (size_t i = 1; i < args.size();) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and ends the parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is not an option
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) {  // "--" ends the options
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Reached by "---x" and "-=x". The body has at least one character here, because an argument
    // made of dashes alone has already left the loop.
    if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    // From here on i is the index of the argument after the option, which may be its value.
    ++i;

    std::string name(body);
    std::optional<std::string> value;
    // Splits at the first "=" only: "-tenant=a=b" yields the value "a=b". "-db=" yields an empty
    // value that is present, so the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const Flag* flag = FindOption(name);
    if (flag == nullptr) {
      // Looked at only after the table, so an option of that name in the table would take
      // precedence.
      if (name == "h" || name == "help") return std::unexpected(OptionsExit{Usage(program), 0});
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (IsBool(*flag)) {
        // With "-gps false", gps becomes true, and "false" then ends the parsing as the first
        // argument that is not an option.
        value = "true";  // a boolean alone means true; it takes a value only after "="
      } else if (i < args.size()) {
        // Taken whatever it looks like, which lets "-latitude -33.5" work.
        value = args[i++];
      } else {
        return fail("flag needs an argument: -" + name);
      }
    }
    // A repeated option overwrites the earlier value, so the last one counts.
    if (auto error = SetFromCommandLine(opts, *flag, *value)) return fail(*error);
  }
  return opts;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& flag : kOptions) {
    UsageParts parts = DescribeOption(flag);
    out += fmt::format("  -{}", flag.name);
    if (!parts.type.empty()) out += fmt::format(" {}", parts.type);
    // The help text goes on its own line: ws-timeout appears as "-ws-timeout int", then its help
    // ending in "(default 30)".
    out += fmt::format("\n    \t{}", flag.help);
    if (!parts.default_text.empty()) out += fmt::format(" (default {})", parts.default_text);
    out += '\n';
  }
  return out;
}

}  // namespace agent::core
