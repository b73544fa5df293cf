/*
 * Checks how a host name is turned into a service instance name, through one parameterized test
 * and a table of cases. Dots and control characters become dashes, invalid UTF-8 becomes U+FFFD,
 * and a name with nothing usable left falls back to a default.
 */
#include "bonjour/advertiser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.h"
#include "fakes/test_support.h"

namespace quobex::bonjour {
namespace {

// The label becomes part of the test's name, so it must be unique and contain only letters, digits
// and underscores.
struct NameCase {
  const char* label;
  std::string in;
  std::string want;
};

class InstanceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstanceNameTest, Cleans) {
  EXPECT_EQ(safeServiceInstanceName(GetParam().in), GetParam().want) << text::quote(GetParam().in);
}

// A replaced character adds no dash after a blank or a dash, so a run of them gives one dash:
// "A.\x01\n.\x7fB" becomes "A-B". A dash in the input is always copied, hence "Den--PC". Blanks
// exposed by trimming the outer dashes stay.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceNameTest,
    ::testing::Values(NameCase{"dot_between_words", "Living.Room", "Living-Room"},
                      NameCase{"trailing_dot", "Office.", "Office"},
                      NameCase{"leading_dots_and_blanks", "  ..Office", "Office"},
                      NameCase{"dots_only", "...", "Quobex Host"}, NameCase{"empty", "", "Quobex Host"},
                      NameCase{"white_space_only", " \t\u3000 ", "Quobex Host"},
                      NameCase{"dot_after_blank", "Kitchen .PC", "Kitchen PC"},
                      NameCase{"dot_after_dash", "Den-.PC", "Den-PC"},
                      NameCase{"dash_after_dot_kept", "Den.-PC", "Den--PC"},
                      NameCase{"tab_between_words", "Work\tStation", "Work-Station"},
                      NameCase{"run_of_dots_and_controls",
                               "A.\x01\n.\x7f"
                               "B",
                               "A-B"},
                      NameCase{"c1_control", "A\u0085B\u009fC", "A-B-C"},
                      NameCase{"blank_then_dash_trim", "- Den -", " Den "},
                      NameCase{"only_dashes_and_dots", "-.-.", "Quobex Host"},
                      NameCase{"unicode_kept", "Wohnzimmer-Büro", "Wohnzimmer-Büro"},
                      NameCase{"invalid_utf8", "Caf\xe9.PC", "Caf\uFFFD-PC"},
                      NameCase{"truncated_sequence_at_end", "PC\xe2\x82", "PC\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quobex::bonjour
