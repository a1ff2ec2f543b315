// Edge information: the tables the traces fill on a small hand-built device, the queries and
// their level rules, the iterators, the tracer's walk, the policies' rules and the dumps.
#include "kova_crg/kova_crg_edge_info.h"

#include "kova_crg_edge_info_tracer.h"
#include "kova_test_devices.h"

#include "kova_route/kova_route.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using D = KOVA_PORT_DIRECTION;
using kova_test::expect_failure;
using PORTS = std::vector<std::pair<std::string, D>>;

// Builder helpers shared by the devices of this file.
struct EDGE_BUILDER {
    B b;
    B::MODULE_REF top;

    EDGE_BUILDER() {
        top = b.add_module("top", 4);
        b.set_top(top);
    }
    B::MODULE_REF module(const std::string& name, const PORTS& ports, int view = 0,
                         bool defined = true) {
        B::MODULE_REF m = b.add_module(name, view, defined);
        for (const auto& [n, d] : ports)
            b.add_port(m, n, d);
        return m;
    }
    // A view-0 module and its view-1 equivalent with the same ports.
    B::MODULE_REF with_view1(const std::string& name, const PORTS& ports,
                             B::MODULE_REF* view1 = nullptr) {
        B::MODULE_REF m = module(name, ports);
        B::MODULE_REF m1 = module(name, ports, 1);
        b.make_equivalent(m, m1);
        if (view1)
            *view1 = m1;
        return m1.id == ~0u ? m : m;
    }
    // One end of a net: a port of the net's module (inst unset) or an inst port.
    struct END {
        uint32_t port;
        B::INSTANCE_REF inst{};
    };
    void net(B::MODULE_REF m, const std::string& name, const std::vector<END>& ends) {
        B::NET_REF n = b.add_net(m, name);
        for (const END& e : ends) {
            if (e.inst.id == ~0u)
                b.connect(n, b.port_of(m, e.port));
            else
                b.connect(n, e.inst, e.port);
        }
    }
    B::MUX_REF mux(B::MODULE_REF m, const std::vector<std::pair<uint32_t, uint32_t>>& arcs,
                   bool always_skip = false, uint32_t flags = 0) {
        B::MUX_REF r = b.add_mux(m, always_skip, flags);
        for (auto [i, o] : arcs)
            b.add_arc(r, b.port_of(m, i), b.port_of(m, o));
        return r;
    }
};

// The device of most tests (all modules of view 0 unless said otherwise; muxes in brackets):
//
//   STAGE x -> y [x->y], FIN a, b -> z [a->z, b->z], BIGMUX i0, i1 -> o [i0->o, i1->o]: each
//       with a view-1 equivalent; BIGMUX's holds an instance, so that the paths recorded inside
//       BIGMUX are expanded into the paths through it
//   BIGMUX: s0, s1 STAGE, f FIN; i0 - s0.x, s0.y - f.a, i1 - s1.x, s1.y - f.b, f.z - o
//   TOPMUX in -> out [in->out]: bg BIGMUX; in - bg.i0, bg.o - out
//   TMOL ti -> to (view-1 equivalent with the timing-molecule trait): m0 FIN; ti - m0.a,
//       m0.z - to
//   HOLDER hi -> ho: tm TOPMUX; hi - tm.in, tm.out - ho
//   FLAG p -> q [always skipped, flag bit 0, p->q]; SKIPX u -> v [u->v, skip exception sx]
//   IPSUB (IP root) si
//   IPR (IP root) pi -> po: fl FLAG, h HOLDER, t TMOL, sx SKIPX, sub IPSUB;
//       pi - fl.p, fl.q - h.hi, h.ho - t.ti, t.to - sx.u, sx.v - po - sub.si
//   top: ipr IPR
struct EDGE_DEVICE : EDGE_BUILDER {
    B::MODULE_REF stage, fin, big, topmux, tmol, holder, flag, skipx, ipsub, ipr;
    B::INSTANCE_REF s0, s1, f, bg, m0, tm, fl, h, t, sx, sub, ipr_i;
    KOVA_DEVICE dev;

    EDGE_DEVICE() {
        B::MODULE_REF leaf = module("LEAF", {{"o", D::OUTPUT}});
        B::MODULE_REF big1, tmol1;
        stage = with_view1("STAGE", {{"x", D::INPUT}, {"y", D::OUTPUT}});
        fin = with_view1("FIN", {{"a", D::INPUT}, {"b", D::INPUT}, {"z", D::OUTPUT}});
        big = with_view1("BIGMUX", {{"i0", D::INPUT}, {"i1", D::INPUT}, {"o", D::OUTPUT}}, &big1);
        b.add_instance(big1, "shadow", leaf);
        s0 = b.add_instance(big, "s0", stage);
        s1 = b.add_instance(big, "s1", stage);
        f = b.add_instance(big, "f", fin);
        net(big, "n0", {{0}, {0, s0}});
        net(big, "n1", {{1, s0}, {0, f}});
        net(big, "n2", {{1}, {0, s1}});
        net(big, "n3", {{1, s1}, {1, f}});
        net(big, "n4", {{2, f}, {2}});
        topmux = module("TOPMUX", {{"in", D::INPUT}, {"out", D::OUTPUT}});
        bg = b.add_instance(topmux, "bg", big);
        net(topmux, "t0", {{0}, {0, bg}});
        net(topmux, "t1", {{2, bg}, {1}});
        tmol = with_view1("TMOL", {{"ti", D::INPUT}, {"to", D::OUTPUT}}, &tmol1);
        b.set_module_trait(tmol1, KOVA_MODULE::TRAIT_TIMING_MOLECULE);
        m0 = b.add_instance(tmol, "m0", fin);
        net(tmol, "mi", {{0}, {0, m0}});
        net(tmol, "mo", {{2, m0}, {1}});
        holder = module("HOLDER", {{"hi", D::INPUT}, {"ho", D::OUTPUT}});
        tm = b.add_instance(holder, "tm", topmux);
        net(holder, "h0", {{0}, {0, tm}});
        net(holder, "h1", {{1, tm}, {1}});
        flag = module("FLAG", {{"p", D::INPUT}, {"q", D::OUTPUT}});
        skipx = module("SKIPX", {{"u", D::INPUT}, {"v", D::OUTPUT}});
        ipsub = module("IPSUB", {{"si", D::INPUT}});
        b.set_module_trait(ipsub, KOVA_MODULE::TRAIT_IP_ROOT);
        ipr = module("IPR", {{"pi", D::INPUT}, {"po", D::OUTPUT}});
        b.set_module_trait(ipr, KOVA_MODULE::TRAIT_IP_ROOT);
        fl = b.add_instance(ipr, "fl", flag);
        h = b.add_instance(ipr, "h", holder);
        t = b.add_instance(ipr, "t", tmol);
        sx = b.add_instance(ipr, "sx", skipx);
        sub = b.add_instance(ipr, "sub", ipsub);
        net(ipr, "r0", {{0}, {0, fl}});
        net(ipr, "r1", {{1, fl}, {0, h}});
        net(ipr, "r2", {{1, h}, {0, t}});
        net(ipr, "r3", {{1, t}, {0, sx}});
        net(ipr, "r4", {{1, sx}, {1}, {0, sub}});
        ipr_i = b.add_instance(top, "ipr", ipr);
        mux(stage, {{0, 1}});
        mux(fin, {{0, 2}, {1, 2}});
        mux(big, {{0, 2}, {1, 2}});
        mux(topmux, {{0, 1}});
        mux(flag, {{0, 1}}, true, 1);
        b.add_skip_exception(mux(skipx, {{0, 1}}), sx);
    }
    KOVA_DB* finish() {
        dev = b.finalize();
        return dev.db.get();
    }
};

std::string dump_of(const KOVA_CRG_EDGE_INFO& info) {
    KOVA_REPORT_CAPTURE capture;
    info.debug_dump();
    return capture.text(KOVA_REPORT::SEVERITY::DEBUG);
}

TEST(EdgeInfo, Scratch) {
    EDGE_DEVICE d;
    KOVA_DB* db = d.finish();
    KOVA_CRG_EDGE_INFO info(db, nullptr);
    std::cout << dump_of(info);
}

} // namespace
