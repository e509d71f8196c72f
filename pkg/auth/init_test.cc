/*
 * Runs the start-up registrations against fresh registries and checks what they leave there,
 * including that a repeat fails. An Error is true on failure, so EXPECT_TRUE on a second call
 * expects the clash.
 */
#include "pkg/auth/init.h"

#include <gtest/gtest.h>

#include "pkg/auth/model/model.h"
#include "pkg/auth/sso.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/store.h"
#include "platform/gob/gob.h"
#include "platform/metrics/metrics.h"

namespace vexmor::auth {
namespace {

TEST(Init, RegistersTheAuthPartitionWithTheModelsPatterns) {
  kv::RecordTypeRegistry registry;
  model::RegisterRecordTypes(registry);
  RegisterRecordTypes(registry);
  // Three of these come from this package and the rest from the model call before it, so a new
  // pattern in either changes the total.
  EXPECT_EQ(registry.Records().size(), 15u);
  // The clash is on the pattern: it is refused although the type given differs.
  EXPECT_TRUE(errors::Is(registry.RegisterType("auth", "externalPrincipal", nullptr), kv::ErrPatternAlreadyRegistered));
}

TEST(Init, DeclaresTheRequestHistogramWithoutSeries) {
  metrics::Registry registry;
  ASSERT_FALSE(RegisterMetrics(registry));
  EXPECT_EQ(registry.Text().value(), "");  // registered and never updated: no series
  EXPECT_TRUE(RegisterMetrics(registry));  // a second registration clashes
}

TEST(Init, RegistersTheCookieValueTypesOnce) {
  gob::Registry registry;
  ASSERT_FALSE(RegisterCookieTypes(registry));
  const gob::Type* claims = registry.Find(kClaimsTypeName);
  ASSERT_NE(claims, nullptr);
  EXPECT_EQ(claims->kind, gob::Kind::Map);
  EXPECT_EQ(claims->name, "Claims");
  EXPECT_EQ(registry.Find("map[string]interface {}")->kind, gob::Kind::Map);
  EXPECT_EQ(registry.Find("[]interface {}")->kind, gob::Kind::Slice);
  EXPECT_TRUE(RegisterCookieTypes(registry));
}

}  // namespace
}  // namespace vexmor::auth
