// Fuzz target: the augmentation of every device the JSON reader builds.
//
// Reading is checked as in fuzz_device_json.cpp. A device that was read is augmented on one
// thread, as `kova-crg run` does but without requiring every node to get a location; there the
// library's assertions and fatal exits are the expected answer to a device it cannot augment,
// so they are caught (the throwing failure handler of the tests). What remains a finding is
// what the sanitizers report and any other exception.
#include "fuzz_common.h"

#include "kova_crg/kova_crg_legacy_properties.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KOVA_REPORT::set_failure_handler(&kova_fuzz::aborting_failure_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<KOVA_DEVICE> dev = kova_fuzz::read_device(data, size);
    if (!dev)
        return 0;
    KOVA_REPORT_CAPTURE quiet;
    std::vector<int32_t> node_types;
    try {
        KOVA_REPORT_SCOPED_THROW throwing;
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev->db.get(), dev->graph.get(), 1, false, true,
                                                true, &node_types);
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
        return 0;
    } catch (const std::exception& e) {
        kova_fuzz::finding(std::string("augmentation threw a ") + typeid(e).name() + ": " +
                           e.what());
    }
    if (node_types.size() != dev->graph->get_num_nodes())
        kova_fuzz::finding("node types not handed back for every node");
    return 0;
}
