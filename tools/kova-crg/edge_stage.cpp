// The edge-information stage of the run command, its report and the dump of its tables.
#include "kova_crg_tool.h"

#include "kova_crg/kova_crg_edge_info.h"
#include "kova_report/kova_report.h"

#include <iostream>

namespace KOVA_CRG_TOOL {

void build_edge_info(RUN_CONTEXT& ctx) {
    ctx.edge_info = std::make_unique<KOVA_CRG_EDGE_INFO>(ctx.device.db.get(), nullptr);
}

void report_edge_info(const RUN_CONTEXT& ctx) {
    const KOVA_CRG_EDGE_INFO_DATA& data = ctx.edge_info->get_data();
    REPORT_BLOCK block;
    block.add("mux input paths", data.m_mux_input_data.size())
        .add("mux ports to timing molecules", data.m_mux_port_to_timing_molecule_ports.size())
        .add("mux ports to IP roots", data.m_mux_port_to_ip_root_ports.size())
        .add("timing-molecule ports", data.m_timing_molecule_port_to_mux_ports.size())
        .add("edge information time", format_seconds(ctx.seconds_of("edge information")));
    block.print();
}

void dump_edge_info(RUN_CONTEXT& ctx) {
    // The dumps are debug lines: shown for this call only, on stdout.
    std::cout.flush();
    KOVA_REPORT::set_debug_enabled(true);
    ctx.edge_info->debug_dump();
    KOVA_REPORT::set_debug_enabled(false);
    std::cout.flush();
}

} // namespace KOVA_CRG_TOOL
