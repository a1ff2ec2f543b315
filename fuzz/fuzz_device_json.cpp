// Fuzz target: the JSON device-description reader and the device builder behind it (see
// fuzz_common.h for what is a finding).
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KOVA_REPORT::set_failure_handler(&kova_fuzz::aborting_failure_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::read_device(data, size);
    return 0;
}
