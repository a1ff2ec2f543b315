// Small devices for tests, built with the device builder in a few lines, and a helper that
// turns a reported failure (assertion or fatal exit) into a value a test can look at.
#pragma once

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kova_test {

// Runs f with the throwing failure handler and a quiet sink; answers the failure it raised.
// A test fails when f returns normally.
inline KOVA_REPORT_FAILURE expect_failure(const std::function<void()>& f) {
    KOVA_REPORT_SCOPED_THROW throwing;
    KOVA_REPORT_CAPTURE quiet;
    try {
        f();
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
        return e.failure();
    }
    ADD_FAILURE() << "expected an assertion or fatal exit";
    return {};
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
