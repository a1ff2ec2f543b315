// Small devices for tests, built with the device builder in a few lines. The failure helpers
// come with them.
#pragma once

#include "devices/kova_device_builder.h"
#include "kova_test_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova_test {

// Which views of a block carry the IP-root trait.
enum class IP_ROOT {
    NONE,
    BLOCK_VIEW, // the block view only (its equivalence group has the trait)
    BOTH_VIEWS
};

// A block module and its primitive view.
struct BLOCK_VIEWS {
    KOVA_DEVICE_BUILDER::MODULE_REF block;     // view 2
    KOVA_DEVICE_BUILDER::MODULE_REF primitive; // view 0
};

// Adds block module `name` (view 2), then its primitive view (view 0) of the same name, and makes
// them equivalent. Ports are the caller's.
inline BLOCK_VIEWS add_block_views(KOVA_DEVICE_BUILDER& b, const std::string& name,
                                   IP_ROOT ip_root = IP_ROOT::NONE) {
    BLOCK_VIEWS v;
    v.block = b.add_module(name, 2);
    v.primitive = b.add_module(name, 0);
    b.make_equivalent(v.block, v.primitive);
    if (ip_root != IP_ROOT::NONE)
        b.set_module_trait(v.block, KOVA_MODULE::TRAIT_IP_ROOT);
    if (ip_root == IP_ROOT::BOTH_VIEWS)
        b.set_module_trait(v.primitive, KOVA_MODULE::TRAIT_IP_ROOT);
    return v;
}

// A device under construction, the base of the test fixtures that build one: the builder with
// the netlist top "top" (view 4) made, and the device once the fixture finalises it.
struct TOP_DEVICE {
    KOVA_DEVICE_BUILDER b;
    KOVA_DEVICE_BUILDER::MODULE_REF top;
    KOVA_DEVICE dev;

    TOP_DEVICE() {
        top = b.add_module("top", 4);
        b.set_top(top);
    }
};

struct TOP_AND_BLOCK : BLOCK_VIEWS {
    KOVA_DEVICE_BUILDER::MODULE_REF top; // view 4
};

// The start most test devices share: the top module "top" (view 4), then block `name` and its
// primitive view as by add_block_views.
inline TOP_AND_BLOCK add_top_and_block(KOVA_DEVICE_BUILDER& b, const std::string& name,
                                       IP_ROOT ip_root = IP_ROOT::NONE) {
    TOP_AND_BLOCK m;
    m.top = b.add_module("top", 4);
    b.set_top(m.top);
    static_cast<BLOCK_VIEWS&>(m) = add_block_views(b, name, ip_root);
    return m;
}

// A nested hierarchy:
//
//   top (view 4)
//   |- cl     : CLUSTER (view 4, no IP root)
//   |  |- blk : BLOCK (view 2, IP root; equivalent to BLOCK of views 0 and 1)
//   |     |- sub   : SUB (view 0, IP root itself: nested in blk)
//   |     |- plain : PLAIN (view 0)
//   |- hdr    : CLUSTER, with an instance header
//   |- orphan : LEAF (view 0), outside every IP root
//
// Ports: CLUSTER ci/co, BLOCK in/out (same indices in every view), SUB a, PLAIN a, LEAF o.
// Nets: "tn" in top joins cl:ci and orphan:o; "cn" in CLUSTER joins port ci and blk:in;
// "bn" in BLOCK (view 2) joins port in and sub:a.
// The builder stays open until `finish`, so a test can add what it needs first.
struct NESTED {
    using B = KOVA_DEVICE_BUILDER;
    B b;
    B::MODULE_REF top, cluster, block, block0, block1, sub, plain, leaf;
    B::INSTANCE_REF cl, blk, s, pl, hdr, orphan;
    KOVA_DEVICE dev;

    NESTED() {
        top = b.add_module("top", 4);
        b.set_top(top);
        cluster = b.add_module("CLUSTER", 4);
        block = b.add_module("BLOCK", 2);
        block0 = b.add_module("BLOCK", 0);
        block1 = b.add_module("BLOCK", 1);
        b.make_equivalent(block, block0);
        b.make_equivalent(block1, block);
        b.set_module_trait(block, KOVA_MODULE::TRAIT_IP_ROOT);
        sub = b.add_module("SUB", 0);
        b.set_module_trait(sub, KOVA_MODULE::TRAIT_IP_ROOT);
        plain = b.add_module("PLAIN", 0);
        leaf = b.add_module("LEAF", 0);

        b.add_port(cluster, "ci", KOVA_PORT_DIRECTION::INPUT);
        b.add_port(cluster, "co", KOVA_PORT_DIRECTION::OUTPUT);
        for (auto m : {block, block0, block1}) {
            b.add_port(m, "in", KOVA_PORT_DIRECTION::INPUT);
            b.add_port(m, "out", KOVA_PORT_DIRECTION::OUTPUT);
        }
        b.add_port(sub, "a", KOVA_PORT_DIRECTION::INPUT);
        b.add_port(plain, "a", KOVA_PORT_DIRECTION::INPUT);
        b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);

        cl = b.add_instance(top, "cl", cluster);
        hdr = b.add_instance(top, "hdr", cluster);
        b.set_inst_header(hdr, "boxed");
        orphan = b.add_instance(top, "orphan", leaf);
        blk = b.add_instance(cluster, "blk", block);
        s = b.add_instance(block, "sub", sub);
        pl = b.add_instance(block, "plain", plain);

        auto tn = b.add_net(top, "tn");
        b.connect(tn, cl, 0);
        b.connect(tn, orphan, 0);
        auto cn = b.add_net(cluster, "cn");
        b.connect(cn, b.port_of(cluster, 0));
        b.connect(cn, blk, 0);
        auto bn = b.add_net(block, "bn");
        b.connect(bn, b.port_of(block, 0));
        b.connect(bn, s, 0);
    }
    KOVA_DEVICE& finish() {
        dev = b.finalize();
        return dev;
    }
};

// The NESTED hierarchy as a test fixture: `finish` finalises it, and the helpers answer the
// database objects of builder references and the unfolded instance of a path from the top.
class NestedDevice : public ::testing::Test {
  protected:
    NESTED n;
    KOVA_DB* db = nullptr;

    void finish() { db = n.finish().db.get(); }
    KOVA_INSTANCE* inst(KOVA_DEVICE_BUILDER::INSTANCE_REF r) const {
        return db->get_instance(r.id);
    }
    KOVA_MODULE* mod(KOVA_DEVICE_BUILDER::MODULE_REF r) const { return db->get_module(r.id); }
    KOVA_UNFOLDED_INSTANCE at(const std::vector<KOVA_DEVICE_BUILDER::INSTANCE_REF>& path) const {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(inst(r));
        return db->intern_path(v);
    }
    KOVA_UNFOLDED_MODULE top() const { return db->get_top_unfolded_module(4); }
};

// A device whose builder graph has `nodes` nodes, all on one port of one instance, node k
// driving node k + 1 (real edges).
inline KOVA_DEVICE chain_device(size_t nodes) {
    KOVA_DEVICE_BUILDER b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    auto leaf = b.add_module("LEAF", 0);
    b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);
    auto p = b.path({b.add_instance(top, "i", leaf)});
    b.reserve_nodes(nodes, nodes);
    KOVA_DEVICE_BUILDER::NODE_REF prev;
    for (size_t k = 0; k < nodes; ++k) {
        auto n = b.add_node(p, 0);
        if (k)
            b.add_edge(prev, n);
        prev = n;
    }
    return b.finalize();
}

} // namespace kova_test
