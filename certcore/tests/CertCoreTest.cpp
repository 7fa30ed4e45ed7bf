#include <gtest/gtest.h>
TEST(CertCore, Placeholder) {}
