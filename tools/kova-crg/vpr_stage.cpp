// VPR routing-resource graphs in the run command (the import report and the comparison of the
// legacy values with VPR's own) and the convert command.
#include "kova_crg_tool.h"

#include <iostream>
#include <map>
#include <ostream>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace KOVA_CRG_TOOL {

namespace {

// The text returned here is both the channel column of the mismatch rows and half of the group
// key, so changing a string changes the CSV and the report lines together.
const char* channel_name(const KOVA_VPR_WIRE& w) {
    return w.chanx ? (w.inc ? "CHANX INC" : "CHANX DEC") : (w.inc ? "CHANY INC" : "CHANY DEC");
}

// Graphs with more segments than this are summed up by wire type rather than by segment.
constexpr uint64_t MAX_SEGMENTS_SHOWN = 32;

} // namespace

void report_vpr_import(const RUN_CONTEXT& ctx) {
    const KOVA_VPR_COUNTS& c = ctx.vpr->counts;
    std::string types = std::to_string(ctx.vpr->wire_types.size());
    // The count comes first, then ": " before the first type and a space before each later one;
    // with no wire types the text is just "0".
    for (size_t k = 0; k < ctx.vpr->wire_types.size(); ++k) {
        const KOVA_VPR_WIRE_TYPE& w = ctx.vpr->wire_types[k];
        types += (k ? " " : ": ") + w.type + " " + kova_get_name_of_direction(w.direction);
    }
    // Edges left out are not counted on their own but derived: 100 edges with 80 kept show as 20.
    // This relies on the kept count never exceeding the total.
    REPORT_BLOCK("VPR import")
        .add("rr nodes", c.nodes)
        .add("  CHANX", c.chanx)
        .add("  CHANY", c.chany)
        .add("  IPIN", c.ipin)
        .add("  OPIN", c.opin)
        .add("rr edges", c.edges)
        .add("  kept", c.kept_edges)
        .add("left out: SOURCE nodes", c.source)
        .add("left out: SINK nodes", c.sink)
        .add("left out: edges of SOURCE and SINK nodes", c.edges - c.kept_edges)
        .add("left out: switches", c.switches)
        .add("block types", c.block_types)
        .add("segments", c.segments)
        .add("wire types", types)
        .print();
}

// Fills the totals and groups in ctx that report_vpr_comparison prints, so it has to run first.
// Both ctx.vpr and ctx.device.graph must be set, and the node of each wire must be an id in that
// graph.
void compare_with_vpr(RUN_CONTEXT& ctx) {
    const KOVA_VPR_GRAPH& g = *ctx.vpr;
    const KOVA_ROUTING_BUILDER_GRAPH& graph = *ctx.device.graph;
    // A null stream means no mismatch file was requested; the counting below goes on regardless.
    std::ostream* out = ctx.vpr_mismatches ? &ctx.vpr_mismatches->stream() : nullptr;
    if (out)
        *out << "vpr_id,channel,segment,segment_name,vpr_xlow,vpr_ylow,vpr_xhigh,vpr_yhigh,"
                "expected_xlow,expected_ylow,expected_length,xlow,ylow,length,node\n";
    // Resetting the totals and groups keeps a second call from adding to the results of the first.
    ctx.vpr_matching = 0;
    ctx.vpr_wires = g.wires.size();
    ctx.vpr_groups.clear();
    // With 32 segments the groups are per segment, with 33 per wire type. report_vpr_comparison
    // repeats this test to interpret the keys, so the two must stay identical.
    const bool by_segment = g.counts.segments <= MAX_SEGMENTS_SHOWN;
    for (const KOVA_VPR_WIRE& w : g.wires) {
        const KOVA_ROUTING_BUILDER_NODE* node = graph.get_node(w.node);
        const KOVA_VPR_EXPECTED e = kova_vpr_expected(w);
        const unsigned length = node->get_legacy_length();
        // The pair holds matching wires first and all wires second: three wires of which two match
        // end as {2, 3}, printed as "2 of 3".
        auto& group = ctx.vpr_groups[{by_segment ? w.segment : w.wire_type, channel_name(w)}];
        ++group.second;
        // Both low coordinates and the length must agree; a single difference makes the wire a
        // mismatch and gives it a CSV row.
        if (node->get_legacy_xlow() == e.xlow && node->get_legacy_ylow() == e.ylow &&
            length == e.length) {
            ++group.first;
            ++ctx.vpr_matching;
            continue;
        }
        if (out)
            *out << w.vpr_id << ',' << channel_name(w) << ',' << w.segment << ','
                 << csv_field(g.segment_names[w.segment]) << ',' << w.xlow << ',' << w.ylow << ','
                 << w.xhigh << ',' << w.yhigh << ',' << e.xlow << ',' << e.ylow << ',' << e.length
                 << ',' << node->get_legacy_xlow() << ',' << node->get_legacy_ylow() << ','
                 << length << ',' << csv_field(node->get_name()) << '\n';
    }
    // Committed only after the last row; if every wire matches, the file holds just the header.
    if (ctx.vpr_mismatches)
        ctx.vpr_mismatches->commit();
}

void report_vpr_comparison(const RUN_CONTEXT& ctx) {
    const KOVA_VPR_GRAPH& g = *ctx.vpr;
    const bool by_segment = g.counts.segments <= MAX_SEGMENTS_SHOWN;
    REPORT_BLOCK block;
    block.add("wires", ctx.vpr_wires).add("matching VPR", ctx.vpr_matching);
    if (!by_segment)
        block.add("grouped by", "wire type (" + std::to_string(g.counts.segments) + " segments)");
    for (const auto& [key, counts] : ctx.vpr_groups) {
        // The key's number is an index into segment_names or into wire_types, depending on the
        // grouping, so reading it under the wrong mode would pick an unrelated name or run out of
        // range.
        const std::string what = by_segment ? "segment " + std::to_string(key.first) + " " +
                                                  kova_shown_name(g.segment_names[key.first])
                                            : g.wire_types[key.first].type;
        block.add("  " + what + ", " + key.second,
                  std::to_string(counts.first) + " of " + std::to_string(counts.second));
    }
    block.print();
}

int convert_command(const CONVERT_OPTIONS& options) {
    // Tested before the output is constructed, so that naming one file for both is refused before
    // any conversion work starts.
    if (is_same_file(options.output_file, options.vpr_file))
        throw BAD_INPUT("-o: " + options.output_file + " is the graph read with --vpr-rr-graph");
    OUTPUT_FILE out("-o", options.output_file);
    const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph(options.vpr_file);
    // Needs the graph already read, and comes before the build so that a refusal there spares
    // building the device.
    if (!options.skip_memory_check)
        check_vpr_memory(g, options.vpr_file);
    // Built once, so that a graph the builder refuses is refused here too.
    built_or_named(options.vpr_file,
                   [&] { return kova_build_vpr_device(g, options.max_instances); });
    // The description is written from g itself; the device built above is discarded. An exception
    // in any earlier step means commit is never reached.
    kova_write_vpr_device_json(g, out.stream());
    out.commit();
    // The summary goes to stdout, unless the description itself went there (-o /dev/stdout):
    // then to stderr, so that what stdout carries is the description alone.
    struct stat written, standard_output;
    // Device and inode numbers are compared because a path alone does not show where stdout leads,
    // for example when the shell redirects it to the same file. If either call fails, the summary
    // goes to stdout and the unfilled structures are not read.
    const bool to_stdout = ::stat(options.output_file.c_str(), &written) == 0 &&
                           ::fstat(STDOUT_FILENO, &standard_output) == 0 &&
                           written.st_dev == standard_output.st_dev &&
                           written.st_ino == standard_output.st_ino;
    (to_stdout ? std::cerr : std::cout)
        << "wrote " << options.output_file << ": " << g.nodes.size() << " nodes, "
        << g.edges.size() << " edges, grid " << format_grid(g.nx, g.ny) << "\n";
    return EXIT_OK;
}

} // namespace KOVA_CRG_TOOL
