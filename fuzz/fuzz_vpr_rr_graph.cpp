// Fuzz target: the VPR rr-graph reader (plain XML or gzip data), the device built from what it
// reads, and the whole pipeline on that device when it is small. A graph is either read and
// built, or refused by the reader with a KOVA_DEVICE_ERROR whose text begins with the source
// and a line ("fuzz.xml:12: ..."), or by the builder; anything else is a finding. A device the
// import built is one the augmentation, the placement catalogue, the checks of the finished
// graph and the edge information take as it is: a failed assertion or fatal exit there is a
// finding too (the aborting failure handler). A plain text that is read reads the same with a
// comment after it, which only the streaming reader takes: the fast reader and the streaming
// reader agree on it, and the streaming reader refuses nothing the fast reader reads. The same
// input read from a file gives the same graph or the same message.
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "fuzz_common.h"

#include "kova_crg/kova_crg_edge_info.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_place_info.h"
#include "kova_crg/kova_crg_post_checks.h"
#include "kova_db/kova_routing.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Devices up to this size go through the pipeline: the fuzzer keeps its pace.
constexpr size_t PIPELINE_NODES = 2000;

void run_pipeline(KOVA_DEVICE& dev) {
    KOVA_REPORT_CAPTURE quiet;
    KOVA_DB* db = dev.db.get();
    std::vector<int32_t> node_types;
    KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS stats;
    KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(db, dev.graph.get(), 1, true, true, true, &node_types,
                                            &stats);
    if (node_types.size() != dev.graph->get_num_nodes())
        kova_fuzz::finding("node types not handed back for every node");
    std::unique_ptr<KOVA_CRG_PLACE_INFO> place(KOVA_CRG_PLACE_INFO::create(db));
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    if (urg && !stats.degenerate) {
        urg->build_from(*dev.graph);
        KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
        checks.test_dev_elems();
        checks.test_hipi_dev_elems();
        checks.test_mux_path_or_bcm_module_exist_for_wire_type();
        checks.test_nodes_with_dir_in_sectors();
        checks.test_scheme4_redundant_fanouts();
        KOVA_CRG_LEGACY_I_VALUE_CHECKER(db, true).run();
    }
    KOVA_CRG_EDGE_INFO edges(db, nullptr);
}

bool same_graph(const KOVA_VPR_GRAPH& a, const KOVA_VPR_GRAPH& b) {
    auto same_nodes = [&a, &b] {
        for (size_t k = 0; k < a.nodes.size(); ++k)
            if (a.nodes[k].cell != b.nodes[k].cell || a.nodes[k].port != b.nodes[k].port)
                return false;
        for (size_t k = 0; k < a.wires.size(); ++k)
            if (a.wires[k].vpr_id != b.wires[k].vpr_id || a.wires[k].node != b.wires[k].node)
                return false;
        for (size_t k = 0; k < a.block_types.size(); ++k)
            if (a.block_types[k].module != b.block_types[k].module ||
                a.block_types[k].wire_ports != b.block_types[k].wire_ports)
                return false;
        return true;
    };
    return a.nx == b.nx && a.ny == b.ny && a.cells == b.cells && a.edges == b.edges &&
           a.segment_names == b.segment_names && a.nodes.size() == b.nodes.size() &&
           a.wires.size() == b.wires.size() && a.block_types.size() == b.block_types.size() &&
           a.wire_types.size() == b.wire_types.size() && a.counts.edges == b.counts.edges &&
           a.counts.nodes == b.counts.nodes && a.counts.switches == b.counts.switches &&
           same_nodes();
}

// The same input read from a file (a plain one's windows are read by their tasks with pread,
// and cut in the file): the same graph, or the same message after the source's name. The file
// is a memory file, named by its descriptor.
void read_as_file(const std::string& text, const KOVA_VPR_GRAPH* g, const std::string& error) {
    const int fd = ::memfd_create("fuzz.xml", MFD_CLOEXEC);
    if (fd < 0)
        return;
    struct CLOSE {
        int fd;
        ~CLOSE() { ::close(fd); }
    } close{fd};
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0)
            return;
        at += size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        const KOVA_VPR_GRAPH f = kova_read_vpr_rr_graph(path);
        if (!g)
            kova_fuzz::finding("a file is read whose text is refused: " + error);
        if (!same_graph(*g, f))
            kova_fuzz::finding("a file and its text read as different graphs");
    } catch (const KOVA_DEVICE_ERROR& e) {
        const std::string message = e.what();
        if (message.compare(0, path.size(), path) != 0 ||
            "fuzz.xml" + message.substr(path.size()) != error)
            kova_fuzz::finding("a file and its text give different messages: " + message + " / " +
                               (g ? std::string("read") : error));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KOVA_REPORT::set_failure_handler(&kova_fuzz::aborting_failure_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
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
            read_as_file(text, nullptr, message);
            return 0;
        }
        read_as_file(text, &g, std::string());
        if (!gzip) {
            // The streaming reader alone (a comment after the text) reads the same graph, and
            // refuses nothing the fast reader read.
            KOVA_VPR_GRAPH streamed;
            try {
                streamed = kova_read_vpr_rr_graph_text(text + "<!---->", "fuzz.xml");
            } catch (const KOVA_DEVICE_ERROR& e) {
                kova_fuzz::finding(std::string("the streaming reader refuses what was read: ") +
                                   e.what());
            }
            if (!same_graph(g, streamed))
                kova_fuzz::finding(
                    "the fast reader and the streaming reader read different graphs");
        }
        // The graph's own limits: a device the builder refuses is refused here too.
        KOVA_DEVICE dev = kova_build_vpr_device(g, 1'000'000);
        if (dev.graph->get_num_nodes() <= PIPELINE_NODES && g.cells.size() <= PIPELINE_NODES)
            run_pipeline(dev);
    } catch (const KOVA_DEVICE_ERROR&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        kova_fuzz::finding(std::string("reader threw: ") + e.what());
    }
    return 0;
}
