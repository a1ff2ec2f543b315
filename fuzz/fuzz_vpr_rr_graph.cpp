// Fuzz target: the VPR rr-graph reader (plain XML or gzip data) and the device built from what
// it reads. A graph is either read and built, or refused by the reader with a KOVA_DEVICE_ERROR
// whose text begins with the source and a line ("fuzz.xml:12: ..."), or by the builder;
// anything else is a finding.
#include "devices/kova_vpr_rr_graph.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KOVA_REPORT::set_failure_handler(&kova_fuzz::aborting_failure_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        KOVA_VPR_GRAPH g;
        try {
            g = kova_read_vpr_rr_graph_text(text, "fuzz.xml");
        } catch (const KOVA_DEVICE_ERROR& e) {
            // "fuzz.xml:<line>: ..."
            const std::string message = e.what();
            size_t digits = 9;
            while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9')
                ++digits;
            if (message.compare(0, 9, "fuzz.xml:") != 0 || digits == 9 ||
                message.compare(digits, 2, ": ") != 0)
                kova_fuzz::finding("error without its source and line: " + message);
            return 0;
        }
        // The graph's own limits: a device the builder refuses is refused here too.
        kova_build_vpr_device(g, 1'000'000);
    } catch (const KOVA_DEVICE_ERROR&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        kova_fuzz::finding(std::string("reader threw: ") + e.what());
    }
    return 0;
}
