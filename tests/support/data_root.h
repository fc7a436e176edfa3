// A private data root for a whole test binary: a fresh temporary folder that becomes
// VELMORA_HOME (with XDG_CONFIG_HOME below it), so that no test reads or writes the user's own
// settings, database or secrets.
//
// A binary gets it by linking the object library velmora_test_data_root (add it to the DEPS of
// velmora_test). The variables are then set while the program starts, before main and so before
// anything can read them; TestHome() returns the folder. The binary leaves it in place when it
// ends (background tasks of kept servers may still write to it); it lies in the temporary folder
// that ctest's launcher (tests/support/isolated.sh) gives each test and removes afterwards.
#pragma once

#include <string>

namespace velmora::testing {

// The data root of this test binary (the value of VELMORA_HOME).
const std::string& TestHome();

}  // namespace velmora::testing
