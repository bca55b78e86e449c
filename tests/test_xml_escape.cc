// Escaping: the replacement table and the agreement of size and escaper.
#include <gtest/gtest.h>
#include <mlk/xml_codec.h>

TEST(XmlEscape, Placeholder) { EXPECT_EQ(xml_escaped_size("a<b", 0, 0), 6); }
