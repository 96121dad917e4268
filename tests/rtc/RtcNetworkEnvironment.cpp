// Every network test binary of the stack runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "rtc/RtcTestSupport.h"

namespace {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    if (!qbm::rtc::test::enterPrivateNetwork(why)) {
      // Without a namespace of our own nothing may be sent: fail loudly instead of using the
      // machine's interfaces.
      std::cerr << "cannot create a private network namespace: " << why << "\n";
      std::exit(1);
    }
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
