// The placement-catalogue stage of the run command, its report and the block dump.
#include "kova_crg_tool.h"

#include "kova_crg/kova_crg_place_info.h"

#include <ostream>

namespace KOVA_CRG_TOOL {

// A degenerate device is not augmented: it has no BLC lookup for the catalogue to count its
// blocks by, so the run builds no catalogue for it and says so; its block dump holds only the
// header, so that a script still finds the file.
void build_catalogue(RUN_CONTEXT& ctx) {
    if (ctx.augment_stats.degenerate)
        return;
    // The catalogue's own summary lines are part of the run's report: they are shown with or
    // without --verbose (not with --quiet), as the library prints them.
    KOVA_REPORT::set_quiet_info(ctx.options.quiet);
    ctx.place_info.reset(KOVA_CRG_PLACE_INFO::create(ctx.device.db.get()));
    std::cout.flush();
    KOVA_REPORT::set_quiet_info(!ctx.options.verbose);
}

std::string catalogue_heading(const RUN_CONTEXT& ctx) {
    return ctx.augment_stats.degenerate ? "placement catalogue: skipped (degenerate device)"
                                        : "placement catalogue";
}

CATALOGUE_SUMMARY summarize_catalogue(const RUN_CONTEXT& ctx) {
    const KOVA_CRG_PLACE_INFO_IMPL& info = *ctx.place_info->get_impl();
    const KOVA_LEGACY_BLC_LOOKUP& blc = *ctx.device.db->get_legacy_api()->get_blc_lookup();
    CATALOGUE_SUMMARY s;
    s.ip_roots = info.get_ui_to_id().size();
    s.blocks = info.get_num_blocks();
    for (unsigned id = 0; id < blc.get_num_blc_block_dev_element_id(); ++id) {
        const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev(static_cast<unsigned short>(id));
        s.by_place_dev_element.emplace_back(blc.get_name_for_dev_element_id(dev),
                                            info.get_num_blocks(dev));
    }
    // The deepest block tree: the top block of the greatest level, the first one in catalogue
    // order. A tree of level L has L + 1 levels of blocks.
    const KOVA_PLACE_INFO_IP_ROOT_STRUCT* deepest = nullptr;
    uint16_t deepest_level = 0;
    for (const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r : info.get_ip_roots()) {
        const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY& top = info.get_sub_block_lookup()[r.first_sub_block];
        if (top.parent_level == 0xFFFF && (!deepest || top.level > deepest_level)) {
            deepest = &r;
            deepest_level = top.level;
        }
    }
    if (deepest) {
        s.deepest_levels = deepest_level + 1u;
        s.deepest_module = info.get_sub_block_module(deepest->first_sub_block)->get_name();
        s.deepest_instance = deepest->instance.get_name();
    }
    return s;
}

void report_catalogue(const RUN_CONTEXT& ctx) {
    if (!ctx.place_info)
        return;
    const CATALOGUE_SUMMARY s = summarize_catalogue(ctx);
    REPORT_BLOCK block;
    block.add("IP roots", s.ip_roots).add("blocks", s.blocks);
    for (const auto& [name, count] : s.by_place_dev_element)
        block.add("  " + name, count);
    if (s.deepest_levels)
        block.add("deepest block tree", std::to_string(s.deepest_levels) + " levels, " +
                                            s.deepest_module + " (" + s.deepest_instance + ")");
    else
        block.add("deepest block tree", "none");
    block.add("catalogue time", format_seconds(ctx.seconds_of("catalogue")));
    block.print();
}

void dump_blocks(RUN_CONTEXT& ctx) {
    const KOVA_CRG_PLACE_INFO* info = ctx.place_info.get();
    const KOVA_LEGACY_BLC_LOOKUP& blc = *ctx.device.db->get_legacy_api()->get_blc_lookup();
    std::ostream& out = ctx.block_dump->stream();
    out << "gid,instance,x,y,z,x_extent,y_extent,level,parent_level,place_dev_element\n";
    if (!info) {
        ctx.block_dump->commit();
        return;
    }
    for (const KOVA_CRG_PLACE_BLOCK_ID& id : info->iter_gids()) {
        const KOVA_CRG_PLACE_BLOCK block(id, info);
        const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev = block.get_dev_element_id();
        out << id.gid() << ',' << csv_field(block.get_instance().get_name()) << ','
            << block.get_x() << ',' << block.get_y() << ',' << block.get_z() << ','
            << block.get_x_extent() << ',' << block.get_y_extent() << ',' << block.get_level()
            << ',' << block.get_parent_level() << ','
            << (dev < blc.get_num_blc_block_dev_element_id()
                    ? csv_field(blc.get_name_for_dev_element_id(dev))
                    : std::string())
            << '\n';
    }
    ctx.block_dump->commit();
}

} // namespace KOVA_CRG_TOOL
