#include <gtest/gtest.h>

#include "avro/codec.hpp"
#include "avro/message.hpp"
#include "avro/registry.hpp"
#include "avro/schemas.hpp"

TEST(AvroSchemas, Load) { ASSERT_TRUE(agent::avro::InitializeSchemas()); }
