// The API tests share one running service for the whole run.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "service_under_test.h"

namespace {

class ServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override { hub::test::ServiceUnderTest::start(); }
  void TearDown() override { hub::test::ServiceUnderTest::stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ServiceEnvironment);
  return RUN_ALL_TESTS();
}
