/*
 * Checks ChildEnvironment against a table of cases over one fixed environment. A given entry
 * replaces the current entry whose name before '=' is the same, and the given entries follow the
 * kept ones in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/childEnvironment.h"

namespace {

using Entries = std::vector<std::string>;

struct Case {
  char const* name;
  Entries given;
  Entries expected;
};

TEST(ChildEnvironment, GivenEntriesReplaceTheirNamesAndKeepTheRest) {
  // The null pointer ends the array the way it ends environ.
  char const* const current[] = {"PATH=/bin", "ROS_DOMAIN_ID=7", "ROS=x", nullptr};
  Case const cases[] = {
      {"nothing given", {}, {"PATH=/bin", "ROS_DOMAIN_ID=7", "ROS=x"}},
      {"a replacement", {"ROS_DOMAIN_ID=51"}, {"PATH=/bin", "ROS=x", "ROS_DOMAIN_ID=51"}},
      {"a name that only starts another", {"ROS=y"}, {"PATH=/bin", "ROS_DOMAIN_ID=7", "ROS=y"}},
      {"a new name", {"NEW=1"}, {"PATH=/bin", "ROS_DOMAIN_ID=7", "ROS=x", "NEW=1"}},
      // Without '=' there is no name to match: nothing is dropped.
      {"an entry without '='", {"LONELY", "ROS=y"}, {"PATH=/bin", "ROS_DOMAIN_ID=7", "LONELY", "ROS=y"}},
      {"an empty entry", {""}, {"PATH=/bin", "ROS_DOMAIN_ID=7", "ROS=x", ""}},
  };
  // c.name marks which case failed.
  for (auto const& c : cases) EXPECT_EQ(pelno::test::ChildEnvironment(current, c.given), c.expected) << c.name;
}

}  // namespace
