/*
 * Holds the port parser to a strict grammar: digits after an optional plus, nothing else in the
 * text, and nullopt rather than a clamped value beyond 65535.
 */
#include "base/decimal_port.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(DecimalPort, DigitsWithAnOptionalPlusFromZeroTo65535) {
    EXPECT_EQ(parse_decimal_port("0"), 0);
    EXPECT_EQ(parse_decimal_port("+8443"), 8443);
    EXPECT_EQ(parse_decimal_port("065535"), 65535);
    for (const char* bad : {"", "+", "65536", "-1", " 80", "80 ", "0x50", "8o", "99999999999999999999"}) {
        EXPECT_EQ(parse_decimal_port(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace corvanta::base
