#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pelno/sdk/exception.h"

namespace pelno::test {

// The call throws pelno::sdk::Exception with the code and the text as its extra information
// (or as its start, with prefix).
inline void ExpectFailure(std::function<void()> const& call, pelno::sdk::SensorError code, std::string const& text,
                          bool prefix = false) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected code " << code << " with \"" << text << "\"";
  } catch (pelno::sdk::Exception const& e) {
    EXPECT_EQ(e.GetType(), code) << e.what();
    std::string const what = e.what();
    auto const extra = what.find("Extra information: ");
    ASSERT_NE(extra, std::string::npos) << what;
    std::string const information = what.substr(extra + 19);
    EXPECT_EQ(prefix ? information.substr(0, text.size()) : information, text) << what;
  }
}

}  // namespace pelno::test
