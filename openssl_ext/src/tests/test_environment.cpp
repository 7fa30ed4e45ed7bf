// The extension tests work on registered objects and methods: register them
// once for the whole program, as the program's start-up does.
#include <gtest/gtest.h>

#include "openssl_ext/src/jex_openssl.h"

namespace {

class RegisteredEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, JEX_X509Ext_AddAll()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegisteredEnvironment);

}  // namespace
