// Device-element catalogue: names, lookup priorities, HIPI types and failures.
#include "kova_crg/kova_crg_legacy_dev_elements.h"

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using CATALOGUE = KOVA_CRG_LEGACY_DEV_ELEMENTS;
using ID = CATALOGUE::ID;

// A top module with instances of "BLK" (view 2), which has an equivalent "BLK" of view 0 with
// the same ports. The four "ELEMENT_TYPE" traits exist unless a test leaves one out.
struct DEVICE {
    B b;
    B::MODULE_REF top, blk, blk0;
    KOVA_DEVICE dev;

    // With false, neither view of BLK is an IP root. That is the case in which a module value set
    // on blk0 must not reach an instance of blk.
    explicit DEVICE(bool blk_is_ip_root = true) {
        const kova_test::TOP_AND_BLOCK m = kova_test::add_top_and_block(
            b, "BLK", blk_is_ip_root ? kova_test::IP_ROOT::BOTH_VIEWS : kova_test::IP_ROOT::NONE);
        top = m.top;
        blk = m.block;
        blk0 = m.primitive;
        b.enable_routing_primitive();
        b.set_grid(4, 4);
    }
    // Call this before setting any "ELEMENT_TYPE" value. An argument of false leaves that owner
    // kind without the trait, which is not the same as declaring the trait and setting no value.
    void declare_traits(bool module = true, bool instance = true, bool port = true,
                        bool inst_port = true) {
        if (module)
            b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "ELEMENT_TYPE");
        if (instance)
            b.declare_string_trait(KOVA_TRAIT_OWNER::INSTANCE, "ELEMENT_TYPE");
        if (port)
            b.declare_string_trait(KOVA_TRAIT_OWNER::PORT, "ELEMENT_TYPE");
        if (inst_port)
            b.declare_string_trait(KOVA_TRAIT_OWNER::INST_PORT, "ELEMENT_TYPE");
    }
    // A port on both views of BLK; answers its index.
    uint32_t port(const std::string& name) {
        // Both views get the port in the same step, so the index answered below is valid for blk
        // and blk0 alike. Adding a port to one view alone would shift the two lists against each
        // other.
        b.add_port(blk, name, KOVA_PORT_DIRECTION::OUTPUT);
        b.add_port(blk0, name, KOVA_PORT_DIRECTION::OUTPUT);
        return b.num_ports(blk) - 1;
    }
    // The path holds just this one instance, so the helper serves instances placed directly in
    // top.
    B::NODE_REF node(B::INSTANCE_REF inst, uint32_t port_index, uint8_t flags = 0) {
        return b.add_node(b.path({inst}), port_index, flags);
    }
    // Call this once modules, ports, values and nodes are in place, because the catalogue gathers
    // its names while it is constructed. get(), names() and type_of() depend on what is stored
    // here. A failure during construction leaves through this method, which is how the failure
    // tests observe it.
    const CATALOGUE& build() {
        dev = b.finalize();
        catalogue.emplace(dev.db.get());
        return *catalogue;
    }
    KOVA_ROUTING_BUILDER_NODE* get(B::NODE_REF n) const { return dev.graph->get_node(n.id); }
    // Names come out in identifier order: the name at position k is the one with identifier k. The
    // tests rely on this to check the order of gathering as well as the content.
    std::vector<std::string> names() const {
        const auto range = catalogue->get_all_element_types();
        return {range.begin(), range.end()};
    }
    // The type name of a node, or "" when the catalogue has none.
    std::string type_of(B::NODE_REF n) const {
        // The identifier is read only after the lookup has answered true. The illegal value is
        // just a starting point and is never turned into a name.
        ID id = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        if (!catalogue->get_dev_element_enum_string_index(get(n), id))
            return "";
        return catalogue->get_string_by_id_for_test(id);
    }
    // Asks by instance port with an explicit HIPI choice, so the node's own flag plays no part.
    // The overload above hands over the node itself and lets its flag decide.
    std::string type_of(B::NODE_REF n, bool is_hipi) const {
        ID id = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        if (!catalogue->get_dev_element_enum_string_index(get(n)->get_unfolded_inst_port(), is_hipi,
                                                          id))
            return "";
        return catalogue->get_string_by_id_for_test(id);
    }

    // Declared after dev and therefore destroyed before it, since the catalogue was constructed
    // from a raw pointer to the database dev holds. It is optional because it can't exist until
    // build() has finished the device.
    std::optional<CATALOGUE> catalogue;
};

TEST(DevElementCatalogue, WireTypesAreNamedOnceWithHAndVLengths) {
    struct WIRE {
        const char* type;
        uint8_t length;
        const char* name;
    };
    // The types "V" and "H" get their length appended, even a length of 0, which gives "H0". Other
    // types keep their name as it is: "V12" with length 12 does not become "V1212", and "HX" with
    // length 4 stays "HX".
    const WIRE wires[] = {
        {"V", 2, "V2"}, {"V12", 12, "V12"}, {"H_B", 3, "H_B"},
        {"H", 4, "H4"}, {"H", 0, "H0"},     {"HX", 4, "HX"},
    };
    DEVICE d;
    d.declare_traits();
    auto inst = d.b.add_instance(d.top, "u", d.blk);
    std::vector<B::NODE_REF> nodes;
    for (const WIRE& w : wires) {
        auto wt = d.b.add_wire_type(w.type, w.length, KOVA_DIRECTION_RIGHT);
        d.b.attach_wire_type(d.b.port_of(d.blk, d.port(w.name)), wt);
        // The port just added is the last one of blk, so its index is the number of ports less
        // one.
        nodes.push_back(d.node(inst, d.b.num_ports(d.blk) - 1));
    }
    // A second wire type with a name already met, and the same wire type on a second port.
    auto again = d.b.add_wire_type("V", 2, KOVA_DIRECTION_UP);
    d.b.attach_wire_type(d.b.port_of(d.blk, d.port("v2_again")), again);
    d.b.attach_wire_type(d.b.port_of(d.blk, d.port("v2_again_too")), again);
    // Two ports were added since the loop, so less two picks "v2_again" and less one would pick
    // "v2_again_too".
    auto v2_again = d.node(inst, d.b.num_ports(d.blk) - 2);
    d.build();

    // Eight ports carry seven wire types, yet there are six names: the second "V" of length 2 also
    // comes to "V2" and reuses the first entry. The rest keep the order in which they were added.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"V2", "V12", "H_B", "H4", "H0", "HX"}));
    for (size_t k = 0; k < nodes.size(); ++k)
        EXPECT_EQ(d.type_of(nodes[k]), wires[k].name);
    // Both start at 0 and would compare equal without any lookup, so the two assertions on the
    // return values are what give the comparison its meaning.
    ID first(0), second(0);
    ASSERT_TRUE(d.catalogue->get_dev_element_enum_string_index(d.get(nodes[0]), first));
    ASSERT_TRUE(d.catalogue->get_dev_element_enum_string_index(d.get(v2_again), second));
    EXPECT_EQ(first, second) << "two wire types named V2 share one identifier";
}

// Which "ELEMENT_TYPE" values are set around one instance port; "" leaves a value unset.
struct PRIORITY_CASE {
    const char* name;
    const char* inst_port;
    const char* port;
    const char* instance;
    const char* master;
    const char* expected; // "" : no entry
};

TEST(DevElementCatalogue, InstancePortTypeFollowsThePriorityChain) {
    // Each row drops the strongest value of the row before it, so the next source in the chain has
    // to show: instance port, port, instance, then master module.
    const PRIORITY_CASE cases[] = {
        {"own value wins", "OWN", "LAB_LINE", "X", "M", "OWN"},
        {"port before instance", "", "LAB_LINE", "X", "M", "LAB_LINE"},
        {"instance without port value", "", "", "X", "M", "X"},
        {"master last", "", "", "", "M", "M"},
        {"none at all", "", "", "", "", ""},
    };
    for (const PRIORITY_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a device of its own, because a value once set would carry over into the
        // next row.
        DEVICE d;
        d.declare_traits();
        const uint32_t p = d.port("p");
        auto inst = d.b.add_instance(d.top, "u", d.blk);
        if (*c.inst_port)
            d.b.set_string(inst, p, "ELEMENT_TYPE", c.inst_port);
        if (*c.port)
            d.b.set_string(d.b.port_of(d.blk, p), "ELEMENT_TYPE", c.port);
        if (*c.instance)
            d.b.set_string(inst, "ELEMENT_TYPE", c.instance);
        if (*c.master)
            d.b.set_string(d.blk, "ELEMENT_TYPE", c.master);
        auto n = d.node(inst, p);
        d.build();
        EXPECT_EQ(d.type_of(n), c.expected);
        EXPECT_EQ(d.type_of(n, true), c.expected) << "a port that is not HIPI has no HIPI type";
    }
}

TEST(DevElementCatalogue, ValuesOfEquivalentModulesReachInstancePorts) {
    {
        SCOPED_TRACE("port value on the view-0 equivalent");
        DEVICE d;
        d.declare_traits();
        const uint32_t p = d.port("p");
        // The value sits on blk0 alone while the instance below is of blk, so it can reach the
        // node only through the equivalent module.
        d.b.set_string(d.b.port_of(d.blk0, p), "ELEMENT_TYPE", "LAB_LINE");
        auto n = d.node(d.b.add_instance(d.top, "u", d.blk), p);
        d.build();
        EXPECT_EQ(d.type_of(n), "LAB_LINE");
    }
    {
        SCOPED_TRACE("a port keeps the first value recorded for it");
        DEVICE d;
        d.declare_traits();
        const uint32_t p = d.port("p");
        d.b.set_string(d.b.port_of(d.blk, p), "ELEMENT_TYPE", "FROM_BLOCK_VIEW");
        d.b.set_string(d.b.port_of(d.blk0, p), "ELEMENT_TYPE", "FROM_VIEW_0");
        // The instance is of blk0 itself, and still the value recorded first, from blk, is the one
        // found. The value on blk0 does not replace it.
        auto n = d.node(d.b.add_instance(d.top, "u", d.blk0), p);
        d.build();
        EXPECT_EQ(d.type_of(n), "FROM_BLOCK_VIEW");
        // The losing value still gets a name and an identifier, although the lookup of this port
        // does not answer it.
        EXPECT_EQ(d.names(), (std::vector<std::string>{"FROM_BLOCK_VIEW", "FROM_VIEW_0"}));
    }
    for (bool ip_root : {true, false}) {
        SCOPED_TRACE(ip_root ? "master value on an IP root's equivalent"
                             : "equivalents of a master that is no IP root are not read");
        // Unlike the port value in the first block, a master value is taken from the equivalent
        // only when the master is an IP root, so the same "M0" is found in one round and missed in
        // the other.
        DEVICE d(ip_root);
        d.declare_traits();
        const uint32_t p = d.port("p");
        d.b.set_string(d.blk0, "ELEMENT_TYPE", "M0");
        auto n = d.node(d.b.add_instance(d.top, "u", d.blk), p);
        d.build();
        EXPECT_EQ(d.type_of(n), ip_root ? "M0" : "");
    }
}

TEST(DevElementCatalogue, HipiPortsHaveTheirMuxTypeWhenAskedAsHipi) {
    DEVICE d;
    d.declare_traits();
    const uint32_t first = d.port("p_first");
    const uint32_t hipi = d.port("p_hipi");
    const uint32_t hipi_too = d.port("p_hipi_too");
    // HIPI type 2 goes with the name "HIPI_T_MUX". Two ports share it, so the name list below can
    // show that the second port reuses the first one's entry.
    d.b.set_hipi_type(d.b.port_of(d.blk, hipi), 2);
    d.b.set_hipi_type(d.b.port_of(d.blk, hipi_too), 2);
    d.b.set_string(d.b.port_of(d.blk, first), "ELEMENT_TYPE", "FIRST");
    auto inst = d.b.add_instance(d.top, "u", d.blk);
    d.b.set_string(inst, "ELEMENT_TYPE", "X");
    // This node and the next sit on the same instance port and differ only in the flag, so a
    // different answer can come only from the flag.
    auto hipi_node = d.node(inst, hipi, KOVA_ROUTING_BUILDER_NODE::HIPI);
    auto plain_node = d.node(inst, hipi);
    auto hipi_too_node = d.node(inst, hipi_too, KOVA_ROUTING_BUILDER_NODE::HIPI);
    d.build();

    EXPECT_EQ(d.type_of(hipi_node), "HIPI_T_MUX");
    EXPECT_EQ(d.type_of(plain_node), "X") << "a node without the HIPI flag is asked as not HIPI";
    // The node has the flag, but this overload passes on just its port with false, so the ordinary
    // chain is followed and ends at the instance's "X".
    EXPECT_EQ(d.type_of(hipi_node, false), "X");
    EXPECT_EQ(d.type_of(hipi_too_node), "HIPI_T_MUX");
    // Port values first, then the instance's, then the HIPI name when its first port is met;
    // HIPI types never met get no name.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"FIRST", "X", "HIPI_T_MUX"}));
}

TEST(DevElementCatalogue, HipiWireTypesHaveBothEntries) {
    DEVICE d;
    d.declare_traits();
    const uint32_t hipi = d.port("hipi");
    const uint32_t plain = d.port("plain");
    d.b.attach_wire_type(d.b.port_of(d.blk, hipi),
                         d.b.add_wire_type("LIM", 0, KOVA_DIRECTION_NONE, 3));
    d.b.attach_wire_type(d.b.port_of(d.blk, plain), d.b.add_wire_type("V", 4, KOVA_DIRECTION_UP));
    auto inst = d.b.add_instance(d.top, "u", d.blk);
    // A value of the port's own is not read when the port has a wire type.
    d.b.set_string(d.b.port_of(d.blk, hipi), "ELEMENT_TYPE", "IGNORED");
    auto hipi_node = d.node(inst, hipi, KOVA_ROUTING_BUILDER_NODE::HIPI);
    auto lim_node = d.node(inst, hipi);
    // Despite its name this node has the HIPI flag. What is plain is its port's wire type, which
    // has no HIPI type, and that combination causes the failure at the end of the test.
    auto plain_node = d.node(inst, plain, KOVA_ROUTING_BUILDER_NODE::HIPI);
    d.build();

    EXPECT_EQ(d.type_of(hipi_node), "HIPI_P_MUX");
    EXPECT_EQ(d.type_of(lim_node), "LIM");
    // A wire type's HIPI name directly follows its ordinary name, and names from wire types
    // precede those from ports. "IGNORED" is gathered too, although the lookups of its port answer
    // the wire type instead.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"LIM", "HIPI_P_MUX", "V4", "IGNORED"}));

    // A wire type without a HIPI type is not found as HIPI.
    kova_test::expect_failure([&] { d.type_of(plain_node); },
                              "it != m_wire_type_to_dev_elem.end()");
}

TEST(DevElementCatalogue, MissingTraitsLeaveOnlyWireTypes) {
    struct MISSING_CASE {
        const char* name;
        bool module, instance, port;
    };
    const MISSING_CASE cases[] = {
        {"no module trait", false, true, true},
        {"no instance trait", true, false, true},
        {"no port trait", true, true, false},
    };
    const std::string expected_debug =
        "One or more of the required traits doesn't exist.  This family will not work in "
        "Osprel.\n The regtest called \"dev_elements\" will pass only if its prevs indicate that "
        "no dev elements are expected.\n";
    for (const MISSING_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        // The instance-port trait is declared in each of these cases, so the missing trait is
        // always one of the other three.
        d.declare_traits(c.module, c.instance, c.port, true);
        const uint32_t wire = d.port("wire");
        const uint32_t p = d.port("p");
        d.b.attach_wire_type(d.b.port_of(d.blk, wire),
                             d.b.add_wire_type("H", 6, KOVA_DIRECTION_LEFT));
        auto inst = d.b.add_instance(d.top, "u", d.blk);
        if (c.module)
            d.b.set_string(d.blk, "ELEMENT_TYPE", "M");
        if (c.instance)
            d.b.set_string(inst, "ELEMENT_TYPE", "X");
        if (c.port)
            d.b.set_string(d.b.port_of(d.blk, p), "ELEMENT_TYPE", "P");
        // Set in each case, and normally the strongest value of the chain. The empty answer for
        // p_node below shows that even this one is not read once a required trait is missing.
        d.b.set_string(inst, p, "ELEMENT_TYPE", "OWN");
        auto wire_node = d.node(inst, wire);
        auto p_node = d.node(inst, p);

        // The capture has to exist before build(), because the message is reported while the
        // catalogue is being constructed.
        KOVA_REPORT_CAPTURE capture;
        d.build();
        EXPECT_EQ(capture.text(KOVA_REPORT::SEVERITY::DEBUG), expected_debug);
        // The values set through the two remaining traits are not gathered either. One missing
        // trait switches off all three sources, not just its own.
        EXPECT_EQ(d.names(), std::vector<std::string>{"H6"});
        EXPECT_EQ(d.type_of(wire_node), "H6");
        EXPECT_EQ(d.type_of(p_node), "");
    }
    {
        SCOPED_TRACE("no instance-port trait is allowed");
        DEVICE d;
        d.declare_traits(true, true, true, false);
        const uint32_t p = d.port("p");
        d.b.set_string(d.b.port_of(d.blk, p), "ELEMENT_TYPE", "P");
        auto n = d.node(d.b.add_instance(d.top, "u", d.blk), p);
        KOVA_REPORT_CAPTURE capture;
        d.build();
        // Nothing is reported at any severity: the instance-port trait is optional, and the chain
        // simply starts at the port's value.
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(d.type_of(n), "P");
    }
}

TEST(DevElementCatalogue, AddStringAppendsEvenDuplicates) {
    DEVICE d;
    d.declare_traits();
    d.b.attach_wire_type(d.b.port_of(d.blk, d.port("w")),
                         d.b.add_wire_type("V", 2, KOVA_DIRECTION_UP));
    d.b.set_string(d.b.port_of(d.blk, d.port("p")), "ELEMENT_TYPE", "LAB_LINE");
    d.build();
    // build() answers a const reference, so the catalogue is taken from the member to be able to
    // add to it.
    CATALOGUE& catalogue = *d.catalogue;
    const ID v2 = catalogue.add_string("V2");
    // Identifiers 0 and 1 belong to "V2" from the wire type and "LAB_LINE" from the port. The new
    // entry gets 2, not the 0 of the equal name, so add_string does not look for an existing one.
    EXPECT_EQ(v2, 2);
    EXPECT_EQ(catalogue.add_string("V2"), 3);
    EXPECT_EQ(catalogue.add_string("NEW"), 4);
    EXPECT_EQ(catalogue.get_string_by_id_for_test(v2), "V2");
    EXPECT_EQ(d.names(), (std::vector<std::string>{"V2", "LAB_LINE", "V2", "V2", "NEW"}));

    // Five names occupy identifiers 0 to 4, so 5 is the first one past the end.
    kova_test::expect_failure([&] { catalogue.get_string_by_id_for_test(ID(5)); });
}

TEST(DevElementCatalogue, EmptyInstancePortIsNotFound) {
    DEVICE d;
    d.declare_traits();
    // With a master value set, any real port of the instance would find "M". The lookups below
    // fail because the instance port is empty, not because there is nothing to find.
    d.b.set_string(d.blk, "ELEMENT_TYPE", "M");
    d.port("p");
    d.b.add_instance(d.top, "u", d.blk);
    const CATALOGUE& catalogue = d.build();
    for (bool is_hipi : {false, true}) {
        // The arbitrary 7 shows that a failed lookup leaves the caller's identifier untouched.
        ID id(7);
        EXPECT_FALSE(
            catalogue.get_dev_element_enum_string_index(KOVA_UNFOLDED_INST_PORT(), is_hipi, id));
        EXPECT_EQ(id, 7);
    }
}

TEST(DevElementCatalogue, MasterViewsMustAgree) {
    struct MASTER_CASE {
        const char* name;
        const char* block_view;
        const char* view_0;
        const char* expected; // "" : conflict
    };
    const MASTER_CASE cases[] = {
        {"same value", "A", "A", "A"},
        {"only the block view", "A", "", "A"},
        {"only view 0", "", "B", "B"},
        {"conflict", "A", "B", ""},
    };
    for (const MASTER_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        d.declare_traits();
        const uint32_t p = d.port("p");
        if (*c.block_view)
            d.b.set_string(d.blk, "ELEMENT_TYPE", c.block_view);
        if (*c.view_0)
            d.b.set_string(d.blk0, "ELEMENT_TYPE", c.view_0);
        auto n = d.node(d.b.add_instance(d.top, "u", d.blk), p);
        KOVA_REPORT_SCOPED_THROW throwing;
        // Started before build() because the warning about a conflict is reported during
        // construction, ahead of the failure.
        KOVA_REPORT_CAPTURE capture;
        if (*c.expected) {
            d.build();
            EXPECT_EQ(d.type_of(n), c.expected);
            EXPECT_TRUE(capture.lines().empty());
            // Rows with an expected type end here, so the code below runs only for the conflict
            // row.
            continue;
        }
        // Conflicting master types are refused.
        kova_test::expect_failure([&] { d.build(); },
                                  "module_name_id == module_name_id_this_view || module_name_id == "
                                  "NO_STORED_VALUE || module_name_id_this_view == NO_STORED_VALUE",
                                  kova_test::LINES::KEEP);
        // The wording shows the order of reading: "A" from the block view was already held when
        // "B" from view 0 arrived.
        EXPECT_EQ(capture.lines(KOVA_REPORT::SEVERITY::WARN),
                  std::vector<std::string>{"for module BLK got module name B but already had A"});
    }
}

TEST(DevElementCatalogue, AtMost0xFFFENamesAreGathered) {
    // 0xFFFF names take the identifiers 0 to 0xFFFE and still fit. With 0x10000 names the last one
    // would need 0xFFFF, the illegal identifier, and is refused.
    for (size_t count : {size_t{0xFFFF}, size_t{0x10000}}) {
        SCOPED_TRACE(count);
        DEVICE d;
        d.declare_traits();
        // The module has no instance, and its port values are gathered all the same. Each value is
        // different, so none shares an entry and the number of ports equals the number of names.
        auto wide = d.b.add_module("WIDE", 2);
        for (size_t k = 0; k < count; ++k)
            d.b.set_string(d.b.add_port(wide, "p" + std::to_string(k), KOVA_PORT_DIRECTION::INPUT),
                           "ELEMENT_TYPE", "T" + std::to_string(k));
        KOVA_REPORT_SCOPED_THROW throwing;
        if (count == 0xFFFF) {
            d.build();
            // 0xFFFE is 65534, so the last port's value has the last identifier: the names were
            // numbered in port order without a gap.
            EXPECT_EQ(d.catalogue->get_string_by_id_for_test(ID(0xFFFE)), "T65534");
            continue;
        }
        // No name is given the identifier 0xFFFF.
        kova_test::expect_failure([&] { d.build(); },
                                  "current_size < KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID");
    }
}

} // namespace
