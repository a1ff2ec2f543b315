// Checks of the finished routing graph and the legacy index value checker.
#include "kova_crg/kova_crg_post_checks.h"

#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

// The message of `code` filled with the arguments, in order, printed as an error under the code. A
// message text that takes another number of arguments raises Boost.Format's own error.
template <class... ARGS> void report(const char* code, const ARGS&... args) {
    // The fold feeds the arguments to the named format one after another, left to right, so their
    // order at each call must match the order of the placeholders in the message text. str() is
    // called only once all of them are in.
    boost::format f = KOVA_REPORT::get_msg_db()->get(code).to_boost();
    (f % ... % args);
    KOVA_REPORT::print_error(code, f.str());
}

const char* const INDEX_OUT_OF_RANGE = "CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE";
const char* const NO_URG_DEV_ELEMS =
    "DB does not contain the URG routing graph. No crg legacy dev elem checks will be done.";
const char* const NO_URG_HIPI =
    "DB does not contain the URG routing graph. No crg legacy hipi dev elem checks will be done.";
const char* const NO_URG_SECTORS =
    "DB does not contain the URG routing graph. No crg legacy sector checks will be done.";
const char* const NO_URG_REDUNDANCY =
    "DB does not contain the URG routing graph. No crg legacy redundancy checks will be done.";
const char* const OSPREL_BOUNDS = "All node legacy ids are within Osprel bounds";
// The limit is 32767 and both users compare with a strict greater-than, so 32767 passes and 32768
// is the first value refused.
constexpr uint16_t MAX_LEGACY_I = 0x7FFF;

// A node a check found at fault: its position in the list checked and the kind of fault.
struct FINDING {
    uint32_t position;
    // Never 0 here, since check_nodes stores a finding only when kind_of gives a nonzero kind.
    // Each check defines its own kinds and decodes them in its own found callback.
    uint32_t kind;
};
// The findings of one fixed part of the list, and the failure it stopped at, if any.
struct FINDINGS_PART {
    // In rising position order, because one task fills a part from its first node to its last.
    // Reading the parts in sequence therefore gives graph order without sorting.
    std::vector<FINDING> findings;
    std::optional<KOVA_REPORT_FAILURE> failure;
};
// A constant rather than a share per thread, so that part boundaries, and with them the results,
// do not depend on how many threads run.
constexpr size_t NODES_PER_PART = 8192;

// Checks the nodes of `nodes` in parallel over fixed parts: `kind_of(node)` is 0 for a node
// without fault, else the kind of its fault. Then walks the findings in graph order, up to the
// first failure, which is raised after them: `found(node, kind)` reports one, and answers false
// to stop the walk (the check then stops as one walk in order would). Answers whether the walk
// went to the end. Parts that start after a known failure are not checked.
template <class KIND_OF, class FOUND>
bool check_nodes(const KOVA_ROUTING::NODE_RANGE& nodes, const KIND_OF& kind_of,
                 const FOUND& found) {
    const size_t num_nodes = static_cast<size_t>(nodes.size());
    // Rounds up to whole parts: 20000 nodes give (20000 + 8191) / 8192 = 3 parts, the last one
    // holding positions 16384 to 19999. An empty range gives no parts, and the check passes
    // without calling either callback.
    std::vector<FINDINGS_PART> parts((num_nodes + NODES_PER_PART - 1) / NODES_PER_PART);
    // Starts one past the last part, so nothing is skipped until a failure is recorded.
    std::atomic<size_t> first_failure{parts.size()};
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t p = range.begin(); p != range.end(); ++p) {
                // Only parts after the lowest known failure are skipped. If part 5 fails and then
                // part 2, parts 0 to 2 are still checked in full, which is all the walk below
                // reads before it raises. A stale value merely costs extra work, so relaxed
                // ordering is enough.
                if (p > first_failure.load(std::memory_order_relaxed))
                    return;
                FINDINGS_PART& part = parts[p];
                const size_t last = std::min(num_nodes, (p + 1) * NODES_PER_PART);
                try {
                    // Declared inside the try block so that its scope covers just this part's
                    // checks and has ended by the time the handler runs.
                    KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                    for (size_t k = p * NODES_PER_PART; k < last; ++k)
                        if (const uint32_t kind = kind_of(nodes.begin()[static_cast<ptrdiff_t>(k)]))
                            part.findings.push_back({static_cast<uint32_t>(k), kind});
                } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
                    // Findings pushed before the failing node stay in the part, so the walk can
                    // report them ahead of the failure. Nodes of this part after the failing one
                    // are not checked.
                    part.failure = e.failure();
                    KOVA_PAR::lower_to(first_failure, p);
                }
            }
        });
    // Results are read only after parallel_for has returned, so the parts need no locking. Within
    // a part the findings go before the failure, and if found stops the walk at one of them, the
    // failure is not raised at all.
    for (const FINDINGS_PART& part : parts) {
        for (const FINDING& f : part.findings)
            if (!found(nodes.begin()[static_cast<ptrdiff_t>(f.position)], f.kind))
                return false;
        if (part.failure)
            KOVA_REPORT::raise_failure(*part.failure);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Post checks

KOVA_CRG_LEGACY_POST_CHECKS::KOVA_CRG_LEGACY_POST_CHECKS(KOVA_DB* db, bool report_all)
    : m_db(db), m_report_all(report_all) {
    // Stops here because each test dereferences m_db without testing it again.
    KOVA_ASSERT_MSG(m_db, "Null db pointer, cannot proceed with crg legacy post checking.");
}

// Expects boundary nodes to have no device element and every other node to have one, with a legacy
// index within the limit. With report_all off, the first fault ends the check with false and
// without a message.
bool KOVA_CRG_LEGACY_POST_CHECKS::test_dev_elems() {
    const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
    if (!urg) {
        KOVA_REPORT::print_error(NO_URG_DEV_ELEMS);
        return false;
    }
    // Numbering starts at 1 because 0 means no fault to check_nodes.
    enum : uint32_t { BOUNDARY_WITH_DEV = 1, INDEX_TOO_HIGH, WITHOUT_DEV };
    bool passed = true;
    const bool walked = check_nodes(
        urg->iter_nodes(),
        [urg](const KOVA_ROUTING::NODE& node) -> uint32_t {
            const bool has_dev =
                urg->get_legacy_dev_element_id(node) != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
            if (urg->is_boundary(node))
                return has_dev ? uint32_t{BOUNDARY_WITH_DEV} : 0u;
            // Must come before the index test, so that a node without a device element is reported
            // for that alone and its index is never judged.
            if (!has_dev)
                return WITHOUT_DEV;
            return urg->get_legacy_i(node) > MAX_LEGACY_I ? uint32_t{INDEX_TOO_HIGH} : 0u;
        },
        [&](const KOVA_ROUTING::NODE& node, uint32_t kind) {
            if (!m_report_all)
                return false;
            if (kind == BOUNDARY_WITH_DEV)
                report("CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID", node.get_name(),
                       static_cast<int>(urg->get_legacy_dev_element_id(node).get_value()));
            else if (kind == INDEX_TOO_HIGH)
                report(INDEX_OUT_OF_RANGE, urg->get_unfolded_inst_port(node).get_name(),
                       urg->get_legacy_i(node));
            else
                report("CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID", node.get_name());
            passed = false;
            return true;
        });
    // The walk is cut short only when report_all is off and a fault was found. In that case passed
    // is still true, so the answer has to come from here.
    if (!walked)
        return false;
    if (passed && m_report_all)
        KOVA_REPORT::print_info(OSPREL_BOUNDS);
    return passed;
}

// Compares two sources for each node that is not a boundary: whether the name of its device
// element is a HIPI one, and whether the graph marks the node as HIPI. A missing graph gives
// false, with a notice only when report_all is on.
bool KOVA_CRG_LEGACY_POST_CHECKS::test_hipi_dev_elems() {
    const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
    if (!urg) {
        if (m_report_all)
            KOVA_REPORT::print_info(NO_URG_HIPI);
        return false;
    }
    // The HIPI device elements, by identifier.
    const KOVA_LEGACY_API* legacy = m_db->get_legacy_api();
    const unsigned short n = legacy->get_num_dev_element_id().get_value();
    // Filled completely before the parallel check and only read during it. Neighbouring entries of
    // a vector<bool> share storage, so writing it from several threads would be a data race.
    std::vector<bool> hipi(n, false);
    for (unsigned short id = 0; id < n; ++id) {
        const std::string& name =
            legacy->get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(id));
        // Ten characters are the five of the prefix plus five for the rest, so HIPI_M_MUX and
        // hipi_t_mux match while HIPI_M_MUX2 does not. The length test comes first and keeps
        // substr(5) within the string.
        hipi[id] = name.size() == 10 && boost::algorithm::istarts_with(name, "HIPI_") &&
                   (boost::algorithm::iequals(name.substr(5), "M_MUX") ||
                    boost::algorithm::iequals(name.substr(5), "T_MUX"));
    }
    bool passed = true;
    const bool walked = check_nodes(
        urg->iter_nodes(),
        [&](const KOVA_ROUTING::NODE& node) -> uint32_t {
            if (urg->is_boundary(node))
                return 0;
            const KOVA_LEGACY::DEV_ELEMENT_ID dev = urg->get_legacy_dev_element_id(node);
            // An identifier of n or more has no entry in the table. It counts as not HIPI, and the
            // first condition keeps it from being used as an index.
            const bool hipi_element = dev.get_value() < n && hipi[dev.get_value()];
            // The comparison converts to 1 on a mismatch and 0 on agreement. One kind is enough,
            // as the report tells the two directions apart by asking is_hipi again.
            return hipi_element != urg->is_hipi(node);
        },
        [&](const KOVA_ROUTING::NODE& node, uint32_t) {
            if (!m_report_all)
                return false;
            const KOVA_LEGACY::DEV_ELEMENT_ID dev = urg->get_legacy_dev_element_id(node);
            // A node without a device element has no name to show for it.
            const std::string element =
                dev.get_value() < n ? legacy->get_name_for_dev_element_id(dev) : std::string();
            report(urg->is_hipi(node) ? "CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID"
                                      : "CRG-NON-HIPI-NODE-HAS-HIPI-LEGACY-DEV-ELEMENT-ID",
                   node.get_name(), element);
            passed = false;
            return true;
        });
    if (!walked)
        return false;
    if (passed && m_report_all)
        KOVA_REPORT::print_info("All dev elements match their hipi type");
    return passed;
}

// Finds the wire type of each module that has nodes, then requires a primitive view of that module
// to contain a routing arc or to have a timing equivalent. Modules without a wire type are not
// judged.
bool KOVA_CRG_LEGACY_POST_CHECKS::test_mux_path_or_bcm_module_exist_for_wire_type() {
    const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
    if (!urg) {
        KOVA_REPORT::print_error(NO_URG_HIPI);
        return false;
    }
    const KOVA_ROUTING_PRIMITIVE* prim = urg->get_routing_primitive();
    // Without wire types there is nothing to require, so the check passes.
    if (prim->iter_wire_types().empty())
        return true;
    const KOVA_ROUTING_PRIMITIVE::WIRE_TYPE_ENTRY& wire_type = prim->iter_wire_types().front();
    KOVA_ASSERT(wire_type.second);

    // The wire type of each module, decided by the module's first node. Modules by id, so that
    // the order of the report follows the netlist, not addresses.
    // Each module's first node in graph order, found in parallel (a lowest position per module).
    constexpr uint32_t NONE = ~0u;
    std::vector<std::atomic<uint32_t>> first_node(m_db->get_num_modules());
    // 0 is a valid node position, so unused entries need the largest value instead. It also lets
    // any real position count as lower.
    for (std::atomic<uint32_t>& f : first_node)
        f.store(NONE, std::memory_order_relaxed);
    const size_t num_nodes = urg->get_num_nodes();
    // The ranges may be split in any way, because each entry ends as a minimum over positions,
    // which does not depend on the order of the updates.
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_nodes, NODES_PER_PART),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t k = range.begin(); k != range.end(); ++k) {
                const KOVA_ROUTING::NODE node = urg->get_node(static_cast<uint32_t>(k));
                if (urg->is_hipi(node) || urg->is_boundary(node))
                    continue;
                const KOVA_MODULE* module =
                    urg->get_unfolded_inst_port(node).get_inst_port()->get_inst()->get_module();
                std::atomic<uint32_t>& f = first_node[module->get_id()];
                // A cheap read that skips the update when an earlier node is already recorded.
                // Entries only go down, so a stale value can only be too high and lead to a
                // needless update. For nodes 40, 7 and 12 of one module the entry ends at 7 in any
                // order.
                if (f.load(std::memory_order_relaxed) > k)
                    KOVA_PAR::lower_to(f, static_cast<uint32_t>(k));
            }
        });
    std::map<uint32_t, const KOVA_WIRE_TYPE*> owners;
    for (uint32_t id = 0; id < first_node.size(); ++id) {
        const uint32_t k = first_node[id].load(std::memory_order_relaxed);
        if (k == NONE)
            continue;
        // If the first node has no wire type the module is left out, even when a later node of it
        // has one.
        if (const KOVA_WIRE_TYPE* wt =
                prim->find_wire_type(urg->get_unfolded_inst_port(urg->get_node(k))))
            owners[id] = wt;
    }
    std::vector<uint8_t> is_mux(m_db->get_num_modules(), 0);
    // Marks the module that each arc's parent belongs to, so the candidates below can be tested by
    // id without searching the arcs again.
    for (const KOVA_ROUTING_ARC* arc : prim->iter_routing_arcs(false))
        is_mux[arc->get_parent()->get_module()->get_id()] = 1;

    bool passed = true;
    for (const auto& [id, wt] : owners) {
        KOVA_MODULE* module = m_db->get_module(id);
        std::vector<KOVA_MODULE*> candidates;
        if (module->get_view_type() == KOVA_VIEW_TYPE::PRIMITIVE)
            candidates.push_back(module);
        else
            candidates = module->get_equivalent_modules(KOVA_VIEW_TYPE::PRIMITIVE);
        // A module with no primitive equivalent is passed over, not reported.
        if (candidates.empty())
            continue;
        bool defined = false;
        const KOVA_MODULE* undefined = nullptr;
        // One candidate with an arc or a timing view is enough for the module. If none has one,
        // each candidate took the else branch, so undefined is the last of them and cannot be null
        // when it is reported, the list being nonempty.
        for (const KOVA_MODULE* c : candidates) {
            if (is_mux[c->get_id()] || c->get_num_equivalent_modules(KOVA_VIEW_TYPE::TIMING) > 0)
                defined = true;
            else
                undefined = c;
        }
        if (defined)
            continue;
        if (!m_report_all)
            return false;
        report("CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION", wt->get_type(),
               undefined->get_base_name());
        passed = false;
    }
    return passed;
}

// Requires each node whose wire type runs left or right to lie in a sector with placement status
// 1. Other directions, boundary nodes and nodes without a wire type pass.
bool KOVA_CRG_LEGACY_POST_CHECKS::test_nodes_with_dir_in_sectors() {
    const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
    if (!urg) {
        KOVA_REPORT::print_error(NO_URG_SECTORS);
        return false;
    }
    const KOVA_ROUTING_PRIMITIVE* prim = urg->get_routing_primitive();
    const KOVA_VIEW_TYPE_RANK& rank = prim->get_view_type_rank();
    const KOVA_BOOL_TRAIT* sector_trait = KOVA_MODULE::find_bool_trait(m_db, "SECTOR");
    bool passed = true;
    // The fault's kind is the wire's direction, plus one.
    const bool walked = check_nodes(
        urg->iter_nodes(),
        [&](const KOVA_ROUTING::NODE& node) -> uint32_t {
            if (urg->is_boundary(node))
                return 0;
            const KOVA_UNFOLDED_INST_PORT port = urg->get_unfolded_inst_port(node);
            const KOVA_WIRE_TYPE* wt = prim->find_wire_type(port);
            if (!wt || (wt->get_direction() != KOVA_DIRECTION_LEFT &&
                        wt->get_direction() != KOVA_DIRECTION_RIGHT))
                return 0;
            KOVA_UNFOLDED_INSTANCE sector;
            // Without the trait no instance can be recognised as a sector, so sector stays empty
            // and every left or right wire counts as a fault.
            if (sector_trait) {
                // Climbs from the port's own instance towards the top and stops at the first
                // sector, so the innermost one decides. If that one is not placed, an enclosing
                // placed sector does not help.
                for (KOVA_UNFOLDED_INSTANCE u = port.get_unfolded_instance(); !u.empty();
                     u = u.get_parent().get_unfolded_instance()) {
                    const KOVA_MODULE* m = u.get_module(rank).get_module();
                    // The trait is read from the primitive view. When the module has no such
                    // equivalent, m becomes null and the climb simply goes on with the parent.
                    if (m && m->get_view_type() != KOVA_VIEW_TYPE::PRIMITIVE)
                        m = m->get_unique_equivalent_module(KOVA_VIEW_TYPE::PRIMITIVE);
                    if (m && m->get_value(sector_trait)) {
                        sector = u;
                        break;
                    }
                }
            }
            if (!sector.empty() && sector.get_placement_status() == 1)
                return 0;
            // The offset keeps the kind nonzero even for a direction whose value is 0; the report
            // takes it off again.
            return static_cast<uint32_t>(wt->get_direction()) + 1;
        },
        [&](const KOVA_ROUTING::NODE& node, uint32_t kind) {
            // Reported before report_all is looked at, so with report_all off the first fault is
            // still printed and then the walk stops.
            report("CRG-NODE-IS_NOT-IN-PLACED-SECTOR", node.get_name(),
                   kova_get_name_of_direction(static_cast<KOVA_DIRECTION>(kind - 1)));
            passed = false;
            return m_report_all;
        });
    if (!walked)
        return false;
    if (passed && m_report_all)
        KOVA_REPORT::print_info("All node with direction are enclosed in sectors");
    return passed;
}

bool KOVA_CRG_LEGACY_POST_CHECKS::test_scheme4_redundant_fanouts() {
    const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
    // Without a URG this check answers as the others do, instead of walking a missing graph.
    if (!urg) {
        KOVA_REPORT::print_error(NO_URG_REDUNDANCY);
        return false;
    }
    const KOVA_LEGACY_API* legacy = m_db->get_legacy_api();
    // Spare and unrepairable rows by (row, column); a location never recorded is neither.
    using ROW_TABLE = std::unordered_map<uint32_t, std::unordered_map<uint32_t, bool>>;
    // Both tables are complete before the parallel checks start and are only read from then on.
    ROW_TABLE spare, unrepairable;
    for (const KOVA_UNFOLDED_INSTANCE& instance : m_db->iter_ip_root_instances(false)) {
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = legacy->get_attributes(instance);
        if (!attributes)
            continue;
        if (attributes->is_spare_row())
            spare[attributes->get_brow()][attributes->get_bcol()] = true;
        if (attributes->is_unrepairable_row())
            unrepairable[attributes->get_brow()][attributes->get_bcol()] = true;
    }
    // Uses find rather than operator[], which would insert missing entries while other threads
    // read. The row is signed so that the row below row 0 arrives as -1 and is answered false
    // instead of wrapping to a huge number.
    auto marked = [](const ROW_TABLE& table, int64_t row, uint32_t column) {
        if (row < 0)
            return false;
        const auto r = table.find(static_cast<uint32_t>(row));
        if (r == table.end())
            return false;
        const auto c = r->second.find(column);
        return c != r->second.end() && c->second;
    };
    // The IP-root attributes of a node's port instance. The device must provide them.
    auto root_attributes = [&](const KOVA_ROUTING::NODE& n) {
        // Attributes are taken from the IP root, the same level of instance that filled the two
        // tables, so rows and columns can be compared with them directly.
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(
            urg->get_unfolded_inst_port(n).get_unfolded_instance().get_ip_root_instance());
        KOVA_ASSERT_MSG(a, "Node %s has no IP root with legacy attributes", n.get_name());
        return a;
    };

    // With 200 rows the limit is 190, so rows 10 to 190 are checked. Below 20 rows the limit falls
    // under 10 and no row qualifies. The conversion to int comes before the subtraction, so a
    // small count goes negative rather than wrapping.
    const int max_row = static_cast<int>(legacy->get_ny(KOVA_ORIENTATION::N)) - 10;
    KOVA_REPORT_DI_DASHBOARD* dashboard = KOVA_REPORT::get_di_dashboard();
    const char* const rule = "RED_SCHEME4_WIRES_REDUNDANT_FANOUTS";
    // The nodes of a type are checked in parallel over fixed parts and reported in graph order
    // up to the first failure, as one walk in order would (check_nodes). The kind of a
    // violation: INSUFFICIENT, or 1 + the number of real fan-outs of a wire on a spare row.
    constexpr uint32_t INSUFFICIENT = 1;
    auto violation_of = [&](const KOVA_ROUTING::NODE& node) -> uint32_t {
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = root_attributes(node);
        const int row = attributes->get_brow();
        if (row < 10 || row > max_row)
            return 0;
        // Every edge is either real or redundant here, so the redundant count is what remains of
        // the total.
        const uint32_t real = node.get_num_real_edges();
        const uint32_t redundant = node.get_num_edges() - real;
        // Decided before the exemption below, so a spare row gets no relief from where its targets
        // lie. As real is at least 1, the kind is 2 or more and cannot be mistaken for
        // INSUFFICIENT: 3 real fan-outs give kind 4, reported as 3.
        if (attributes->is_spare_row() && real > 0)
            return 1 + real;
        // A single target near a marked row exempts the whole node. A target at row 50 looks up
        // rows 49, 50 and 51 in the target's own column, in both tables.
        for (const KOVA_ROUTING::EDGE& edge : node.iter_all_fanout()) {
            const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* target = root_attributes(edge.get_to());
            const int64_t t = target->get_brow();
            const uint32_t c = target->get_bcol();
            for (int64_t r = t - 1; r <= t + 1; ++r)
                if (marked(spare, r, c) || marked(unrepairable, r, c))
                    return 0; // exempt
        }
        // Of 6 fan-outs, 4 real ones leave 2 redundant and violate the rule, while 3 and 3 pass. A
        // node without fan-outs passes too.
        return real > redundant ? INSUFFICIENT : 0;
    };
    uint32_t count = 0;
    auto report_violation = [&](const KOVA_ROUTING::NODE& node, uint32_t kind) {
        // Needs no atomic, since check_nodes calls this on the calling thread. The count runs on
        // over all matching device element types and decides the answer.
        ++count;
        dashboard->set_rule_status(rule, KOVA_REPORT_DI_DASHBOARD::STATUS_VIOLATED);
        if (kind > INSUFFICIENT)
            report("RED-REAL-FANOUTS-ON-SPARE-ROW", static_cast<int>(kind - 1), node.get_name());
        else
            report("RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS", node.get_name());
        return true; // every violation is reported, whatever report_all holds
    };
    const unsigned short n = legacy->get_num_dev_element_id().get_value();
    for (unsigned short id = 0; id < n; ++id) {
        const KOVA_LEGACY::DEV_ELEMENT_ID dev(id);
        const std::string& name = legacy->get_name_for_dev_element_id(dev);
        // The name match is exact, case included. The result of check_nodes can be dropped because
        // report_violation never stops the walk. Reports come by identifier first and in graph
        // order within each type.
        if (name == "V4" || name == "V8")
            check_nodes(urg->iter_nodes(dev), violation_of, report_violation);
    }
    dashboard->set_rule_status(rule, KOVA_REPORT_DI_DASHBOARD::STATUS_CLEAR);
    return count == 0;
}

// ---------------------------------------------------------------------------------------
// Index value checker

KOVA_CRG_LEGACY_I_VALUE_CHECKER::KOVA_CRG_LEGACY_I_VALUE_CHECKER(KOVA_DB* db, bool report_all)
    : m_db(db), m_report_all(report_all), m_urg(nullptr) {
    KOVA_ASSERT_MSG(m_db, "Null db pointer, cannot proceed with crg legacy i value checking.");
    // Fetched once here and kept for run, which takes a null graph as nothing to check.
    m_urg = m_db->get_routing_template_graph();
    if (!m_urg)
        KOVA_REPORT::print_info(
            "DB does not contain the URG routing graph. No crg legacy i value will be done.");
}

// Without a graph this answers true, whereas the post checks above answer false. A caller cannot
// tell from the result alone whether any node was looked at.
bool KOVA_CRG_LEGACY_I_VALUE_CHECKER::run() {
    if (!m_urg)
        return true;
    bool passed = true;
    const KOVA_ROUTING::GRAPH* urg = m_urg;
    const bool walked = check_nodes(
        urg->iter_nodes(),
        [urg](const KOVA_ROUTING::NODE& node) -> uint32_t {
            // Boundary nodes are not exempt here: any node with a device element has its index
            // tested, and nodes without one are passed over.
            return urg->get_legacy_dev_element_id(node) != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID &&
                   urg->get_legacy_i(node) > MAX_LEGACY_I;
        },
        [&](const KOVA_ROUTING::NODE& node, uint32_t) {
            report(INDEX_OUT_OF_RANGE, urg->get_unfolded_inst_port(node).get_name(),
                   static_cast<int16_t>(urg->get_legacy_i(node)));
            passed = false;
            return m_report_all;
        });
    if (!walked)
        return false;
    // Printed on success whatever report_all holds; here the flag only decides whether the walk
    // goes on after the first fault.
    if (passed)
        KOVA_REPORT::print_info(OSPREL_BOUNDS);
    return passed;
}
