#include "platform/process.hpp"
// Placeholder until the runner lands.
namespace agent::platform {
Finished Run(const Command&) { return {"", "", Fail("not implemented")}; }
Result<pid_t> Spawn(const Command&) { return Fail("not implemented"); }
std::string DescribeWaitStatus(int) { return ""; }
std::vector<std::string> EnvironWith(const std::string&, const std::string&) { return {}; }
Result<std::string> LookPath(const std::string&) { return Fail("not implemented"); }
}  // namespace agent::platform
