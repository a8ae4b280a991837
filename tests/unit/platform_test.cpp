#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/paths.hpp"

namespace agent {

TEST(Paths, ResolveUnderSysroot) {
  paths::SetSysrootForTesting("/tmp/sim");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/tmp/sim/vtrl/bin/cfgModify");
  paths::SetSysrootForTesting("");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/vtrl/bin/cfgModify");
}

TEST(Error, WrapsCause) {
  Error e("outer", Error("inner"));
  EXPECT_EQ(e.text(), "outer: inner");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "inner");
  EXPECT_EQ(SysError("open", "/x", ENOENT).text(), "open /x: No such file or directory");
}

}  // namespace agent
