// The augmentation stage of the run command, its report and the node dump.
#include "kova_crg_tool.h"
#include "kova_par/kova_par.h"

#include "kova_crg/kova_crg_legacy_properties.h"

#include <algorithm>
#include <map>
#include <ostream>

namespace KOVA_CRG_TOOL {

namespace {

// Augments the builder graph, condenses the outcome into counts, and prints or exports it.
// augment_device has to come first: it fills ctx.node_types, which count_augmentation and
// dump_nodes index by node position, and it stores the counts straight away. report_augmentation
// then only formats values kept in the context, while dump_nodes reads the graph again when it
// runs. A 16-bit legacy value equal to UNSET counts as not assigned.
constexpr uint16_t UNSET = 0xFFFF;

} // namespace

std::string csv_field(const std::string& text) {
    // Text with none of these characters, the empty string included, comes back unquoted.
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        // Doubling a quote keeps it from ending the field: a"b,c becomes "a""b,c".
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}


void augment_device(RUN_CONTEXT& ctx) {
    KOVA_DB* db = ctx.device.db.get();
    KOVA_ROUTING_BUILDER_GRAPH* graph = ctx.device.graph.get();
    // Cleared first so that the phases read back below cover this augmentation alone.
    KOVA_REPORT::reset_profile();
    // The node types are those the augmentation classified the nodes as.
    KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(db, graph, thread_cap(ctx.options), true, true, true,
                                            &ctx.node_types, &ctx.augment_stats);
    ctx.phases = KOVA_REPORT::get_profile();
    // Has to follow augment_graph, since the counting reads ctx.node_types for every node.
    ctx.augmentation_counts = count_augmentation(ctx);
}

AUGMENTATION_COUNTS count_augmentation(const RUN_CONTEXT& ctx) {
    const KOVA_ROUTING_BUILDER_GRAPH* graph = ctx.device.graph.get();
    const KOVA_LEGACY_API* legacy = ctx.device.db->get_legacy_api();
    // Counted over fixed blocks of nodes in parallel, the blocks' counts added up in order
    // (sums: the same for any split).
    struct COUNTS {
        // with_type counts nodes that have a device element, not a node type; it ends up in
        // with_dev_element.
        uint64_t located = 0, with_i = 0, with_type = 0;
        std::map<int32_t, uint64_t> by_type;
    };
    constexpr size_t BLOCK = size_t{1} << 16;
    const size_t num_nodes = graph->get_num_nodes();
    // Rounds up so that a partial last block is covered: 150000 nodes give 3 blocks, the last
    // holding nodes 131072 to 149999. An empty graph gives no blocks and all counts stay 0.
    std::vector<COUNTS> blocks((num_nodes + BLOCK - 1) / BLOCK);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, blocks.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t b = range.begin(); b != range.end(); ++b) {
                // Each block index falls in one range only, so tasks write to separate elements
                // and need no lock.
                COUNTS& c = blocks[b];
                int32_t last_type = 0;
                // Null marks that no type has been looked up yet; last_type cannot tell this, as
                // its starting 0 could equal the first node's type.
                uint64_t* last_count = nullptr;
                for (size_t k = b * BLOCK; k < std::min(num_nodes, (b + 1) * BLOCK); ++k) {
                    const KOVA_ROUTING_BUILDER_NODE* node = graph->get_node(k);
                    // A node is located only when both coordinates are set.
                    if (node->get_legacy_xlow() != UNSET && node->get_legacy_ylow() != UNSET)
                        ++c.located;
                    if (node->get_legacy_i() != UNSET)
                        ++c.with_i;
                    if (node->get_legacy_dev_element_id() != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID)
                        ++c.with_type;
                    // The map is searched only when the type changes from one node to the next:
                    // types 4, 4, 4, 7, 4 cost three lookups for five nodes.
                    if (!last_count || ctx.node_types[k] != last_type) {
                        last_type = ctx.node_types[k];
                        // The pointer stays valid while other types are added, because std::map
                        // never moves its elements.
                        last_count = &c.by_type[last_type];
                    }
                    ++*last_count;
                }
            }
        });
    AUGMENTATION_COUNTS c;
    std::map<int32_t, uint64_t> by_type;
    for (const COUNTS& block : blocks) {
        c.located += block.located;
        c.with_i += block.with_i;
        c.with_dev_element += block.with_type;
        for (const auto& [type, count] : block.by_type)
            by_type[type] += count;
    }
    c.nodes = graph->get_num_nodes();
    // The merged map is sorted by type number, which fixes the order of the report's rows.
    for (auto [type, count] : by_type) {
        const std::string name = KOVA_CRG_GRAPH_AUGMENTOR::node_type_name(type);
        c.by_node_type.emplace_back(name.empty() ? std::string("(no node type)") : name, count);
    }
    for (unsigned id = 0; id < legacy->get_num_dev_element_id(); ++id)
        c.dev_element_names.push_back(legacy->get_name_for_dev_element_id(
            KOVA_LEGACY::DEV_ELEMENT_ID(static_cast<unsigned short>(id))));
    return c;
}

void report_augmentation(const RUN_CONTEXT& ctx) {
    const AUGMENTATION_COUNTS& c = ctx.augmentation_counts;
    REPORT_BLOCK block;
    block.add("nodes", c.nodes)
        .add("located", c.located)
        .add("with an i", c.with_i)
        .add("with a device element", c.with_dev_element);
    for (const auto& [name, count] : c.by_node_type)
        block.add("  " + name, count);
    // Counts of the whole-graph passes, as the augmentation handed them back.
    const KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS& stats = ctx.augment_stats;
    block.add("LAB lines", stats.num_lab_lines)
        .add("consistent block modules", stats.num_consistent_block_modules)
        .add("inconsistent block modules", stats.num_inconsistent_block_modules)
        .add("gaps reported", stats.num_gaps_reported)
        .add("moved to alternate types", stats.num_alternate_type_moves)
        .add("without an i", stats.num_nodes_without_i);
    std::string names;
    for (const std::string& name : c.dev_element_names)
        names += (names.empty() ? "" : " ") + name;
    // Gives "0" without names, and "2: A B" for the two names A and B.
    block.add("device elements",
              std::to_string(c.dev_element_names.size()) + (names.empty() ? "" : ": " + names));
    for (const KOVA_REPORT_PHASE& phase : ctx.phases)
        block.add("phase " + phase.name, format_seconds(phase.seconds));
    block.add("augmentation time", format_seconds(ctx.seconds_of("augmentation")));
    block.print();
}

void dump_nodes(RUN_CONTEXT& ctx) {
    const KOVA_LEGACY_API* legacy = ctx.device.db->get_legacy_api();
    std::ostream& out = ctx.node_dump->stream();
    out << "name,node_type,xlow,ylow,length,direction,z,i,dev_element\n";
    // Position of the current node in ctx.node_types; it must advance once per node, in graph
    // order, or rows get another node's type.
    size_t k = 0;
    for (const KOVA_ROUTING_BUILDER_NODE* node : ctx.device.graph->iter_nodes(1)) {
        const KOVA_LEGACY::DEV_ELEMENT_ID dev = node->get_legacy_dev_element_id();
        // The range test guards the name lookup below; a node that fails it gets an empty last
        // column.
        const bool named =
            dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID && dev < legacy->get_num_dev_element_id();
        // Legacy values are written as stored, unset ones included. The casts to unsigned make the
        // stream print numbers even for character-sized types.
        out << csv_field(node->get_name()) << ','
            << KOVA_CRG_GRAPH_AUGMENTOR::node_type_name(ctx.node_types[k]) << ','
            << node->get_legacy_xlow() << ',' << node->get_legacy_ylow() << ','
            << static_cast<unsigned>(node->get_legacy_length()) << ','
            << static_cast<unsigned>(node->get_direction()) << ',' << node->get_legacy_z() << ','
            << node->get_legacy_i() << ','
            << (named ? csv_field(legacy->get_name_for_dev_element_id(dev)) : "") << '\n';
        ++k;
    }
    // Reached only after every row is streamed, so an exception in the loop leaves the dump
    // uncommitted.
    ctx.node_dump->commit();
}

} // namespace KOVA_CRG_TOOL
