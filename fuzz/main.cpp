// The libFuzzer entry of one target; VELMORA_FUZZ_FN names its function (see fuzz/CMakeLists.txt).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora::fuzz::VELMORA_FUZZ_FN(data, size);
}
