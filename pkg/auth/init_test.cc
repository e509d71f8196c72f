#include "pkg/auth/init.h"

#include <gtest/gtest.h>

#include "pkg/auth/model/model.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/store.h"
#include "platform/metrics/metrics.h"

namespace vexmor::auth {
namespace {

TEST(Init, RegistersTheAuthPartitionWithTheModelsPatterns) {
  kv::RecordTypeRegistry registry;
  model::RegisterRecordTypes(registry);
  RegisterRecordTypes(registry);
  EXPECT_EQ(registry.Records().size(), 15u);
  EXPECT_TRUE(errors::Is(registry.RegisterType("auth", "externalPrincipal", nullptr), kv::ErrPatternAlreadyRegistered));
}

TEST(Init, DeclaresTheRequestHistogramWithoutSeries) {
  metrics::Registry registry;
  ASSERT_FALSE(RegisterMetrics(registry));
  EXPECT_EQ(registry.Text().value(), "");  // registered and never updated: no series
  EXPECT_TRUE(RegisterMetrics(registry));  // a second registration clashes
}

}  // namespace
}  // namespace vexmor::auth
