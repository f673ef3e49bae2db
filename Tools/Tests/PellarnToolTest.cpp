#include <gtest/gtest.h>
TEST(PellarnTool, Placeholder) {}
