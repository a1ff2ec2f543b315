// Checks of the finished routing graph (the routing template graph, URG): legacy device
// elements and indices, HIPI device elements, mux-path definitions of the modules that carry
// wires, directional wires in placed sectors, and the redundant fan-outs of scheme-4 wires.
//
// Every check walks the URG, reports each violation under its message code (the message text
// comes from the reporting library's message-code database, filled in with Boost.Format and
// printed as an error) and answers whether the URG passed. With report-all off most checks stop
// at their first violation; the comments of each check say what it prints then.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <string>

class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_POST_CHECKS {
  public:
    // The database must not be null.
    KOVA_CRG_LEGACY_POST_CHECKS(KOVA_DB* db, bool report_all);

    // Always empty: violations go to the reporting library.
    std::string get_last_err() const { return m_last_err; }

    // Non-boundary nodes have a device element and an i of at most 32767; boundary nodes have
    // no device element. Report-all off: false at the first violation, nothing printed.
    bool test_dev_elems();
    // A node is a HIPI node exactly when its device element is HIPI_M_MUX or HIPI_T_MUX (in
    // any case). Report-all off: false at the first violation, nothing printed.
    bool test_hipi_dev_elems();
    // Every module that carries a wire type (decided by its first node) has, among its
    // primitive views, a routing-mux module or one with a timing view. Report-all off: false at
    // the first violation, nothing printed.
    bool test_mux_path_or_bcm_module_exist_for_wire_type();
    // Every left- or right-going wire lies in a placed "SECTOR" instance. Report-all off: the
    // first violation is printed, then false.
    bool test_nodes_with_dir_in_sectors();
    // V4 and V8 wires away from the device's top and bottom ten rows: none in a spare row has
    // real fan-outs, and each has at least as many redundant fan-outs as real ones unless a
    // fan-out lands next to a spare or unrepairable row. Reports every violation and sets the
    // dashboard rule "RED_SCHEME4_WIRES_REDUNDANT_FANOUTS".
    bool test_scheme4_redundant_fanouts();

  private:
    KOVA_DB* m_db;
    bool m_report_all;
    std::string m_last_err;
};

// Every legacy i of a node with a device element, boundary nodes included, is at most 32767.
class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_I_VALUE_CHECKER {
  public:
    // The database must not be null; one without a URG is reported here, once.
    KOVA_CRG_LEGACY_I_VALUE_CHECKER(KOVA_DB* db, bool report_all);
    // Prints every violation met (stopping at the first with report-all off) and the success
    // line when there was none; true without a URG.
    bool run();

  private:
    KOVA_DB* m_db;
    bool m_report_all;
    KOVA_ROUTING::GRAPH* m_urg;
};
