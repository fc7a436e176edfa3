// A private data root for a whole test binary: a fresh temporary folder that becomes
// VELMORA_HOME (with XDG_CONFIG_HOME below it), so that no test reads or writes the user's own
// settings, database or secrets.
//
// A binary gets it by linking the object library velmora_test_data_root (add it to the DEPS of
// velmora_test). The variables are then set while the program starts, before main and so before
// anything can read them; TestHome() returns the folder. The folder is left in place when the
// binary ends: background tasks of kept servers may still write to it.
#pragma once

#include <string>

namespace velmora::testing {

// The data root of this test binary (the value of VELMORA_HOME).
const std::string& TestHome();

}  // namespace velmora::testing
