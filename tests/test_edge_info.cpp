// Edge information: the tables the traces fill on a small hand-built device, the queries and
// their level rules, the iterators, the tracer's walk, the policies' rules and the dumps.
#include "kova_crg/kova_crg_edge_info.h"

#include "kova_crg_edge_info_policies.h"
#include "kova_test_devices.h"

#include "kova_route/kova_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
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
        return m;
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

// Handles of the built device: modules, ports and unfolded objects by name.
class EdgeInfoTest : public ::testing::Test {
  protected:
    EDGE_DEVICE d;
    KOVA_DB* db = nullptr;
    std::unique_ptr<KOVA_CRG_EDGE_INFO> info;

    void build(KOVA_ROUTE::DETAIL::DEBUG_CTX* debug = nullptr) {
        db = d.finish();
        info = std::make_unique<KOVA_CRG_EDGE_INFO>(db, debug);
    }
    KOVA_MODULE* mod(B::MODULE_REF r) const { return db->get_module(r.id); }
    KOVA_INSTANCE* inst(B::INSTANCE_REF r) const { return db->get_instance(r.id); }
    const KOVA_PORT* port(B::MODULE_REF m, const std::string& name) const {
        return mod(m)->find_port(name);
    }
    KOVA_UNFOLDED_MODULE at(const std::vector<B::INSTANCE_REF>& path) const {
        std::vector<const KOVA_INSTANCE*> v;
        for (B::INSTANCE_REF r : path)
            v.push_back(inst(r));
        return db->intern_path(v).get_module();
    }
    KOVA_UNFOLDED_PORT uport(const std::vector<B::INSTANCE_REF>& path,
                             const std::string& name) const {
        KOVA_UNFOLDED_MODULE u = at(path);
        return {u, u.get_module()->find_port(name)};
    }
};

constexpr const char* EDGE_DEVICE_DUMP = "Begin Mux Input Data:-\n"
                                         "Begin Config Port Edge Data\n"
                                         "Source Port: i0( BIGMUX)\n"
                                         "Dest Port  : o( BIGMUX)\n"
                                         "\tIntermediate muxes:\n"
                                         "\tInst Path   : f(FIN)\n"
                                         "\tSource Port : a\n"
                                         "\tDest   Port : z\n"
                                         "\tInst Path   : s0(STAGE)\n"
                                         "\tSource Port : x\n"
                                         "\tDest   Port : y\n"
                                         "\tEnd Intermediate muxes\n"
                                         "End Config Port Edge Data\n"
                                         "Begin Config Port Edge Data\n"
                                         "Source Port: i1( BIGMUX)\n"
                                         "Dest Port  : o( BIGMUX)\n"
                                         "\tIntermediate muxes:\n"
                                         "\tInst Path   : f(FIN)\n"
                                         "\tSource Port : b\n"
                                         "\tDest   Port : z\n"
                                         "\tInst Path   : s1(STAGE)\n"
                                         "\tSource Port : x\n"
                                         "\tDest   Port : y\n"
                                         "\tEnd Intermediate muxes\n"
                                         "End Config Port Edge Data\n"
                                         "Begin Config Port Edge Data\n"
                                         "Source Port: in( TOPMUX)\n"
                                         "Dest Port  : out( TOPMUX)\n"
                                         "\tIntermediate muxes:\n"
                                         "\tInst Path   : bg(BIGMUX)\n"
                                         "\tSource Port : i0\n"
                                         "\tDest   Port : o\n"
                                         "\tInst Path   : bg(BIGMUX)/f(FIN)\n"
                                         "\tSource Port : a\n"
                                         "\tDest   Port : z\n"
                                         "\tInst Path   : bg(BIGMUX)/s0(STAGE)\n"
                                         "\tSource Port : x\n"
                                         "\tDest   Port : y\n"
                                         "\tEnd Intermediate muxes\n"
                                         "End Config Port Edge Data\n"
                                         "End Mux Input Data\n"
                                         "Begin Timing Molecule Data:-\n"
                                         "Timing mol: TMOL, Port: ti, Mux: m0:a (FIN)\n"
                                         "Timing mol: TMOL, Port: to, Mux: m0:a (FIN)\n"
                                         "Timing mol: TMOL, Port: to, Mux: m0:b (FIN)\n"
                                         "Timing mol: TMOL, Port: ti, Unmap Mux: m0:a (FIN)\n"
                                         "Timing mol: TMOL, Port: to, Unmap Mux: m0:b (FIN), "
                                         "Unmap Mux: m0:a (FIN)\n"
                                         "End Timing Molecule Data\n"
                                         "Begin Top Level Data:-\n"
                                         "IP Root module: IPR, Port: pi, Mux: h/tm/bg/s0:x (STAGE)\n"
                                         "IP Root module: IPR, Port: pi, Mux: h/tm/bg:i0 (BIGMUX)\n"
                                         "IP Root module: IPR, Port: pi, Mux: h/tm:in (TOPMUX)\n"
                                         "IP Root module: IPR, Port: pi, Mux: fl:p (FLAG)\n"
                                         "IP Root module: IPSUB, Port: si, Mux: t/m0:z (FIN)\n"
                                         "IP Root module: IPSUB, Port: si, Mux: sx:v (SKIPX)\n"
                                         "End Top Level Data:-\n";

// The paths inside the muxes (expanded through BIGMUX inside TOPMUX), the molecule records of
// both directions of TMOL, and the IP-root ports reached outwards through the flagged arc of
// FLAG and the skip-exception arc of SKIPX.
TEST_F(EdgeInfoTest, DumpOfTheTracedDevice) {
    build();
    EXPECT_EQ(dump_of(*info), EDGE_DEVICE_DUMP);
}

// The key of the mux input data hashes from the seed 37, the source, then the destination,
// each pointer p as p + (p >> 3), with the 64-bit hash-combine step (values computed apart).
TEST(EdgeInfo, PortPairHash) {
    auto at = [](uintptr_t v) { return reinterpret_cast<const KOVA_PORT*>(v); };
    const KOVA_CRG_PORT_PAIR_HASH hash;
    EXPECT_EQ(hash({at(0x1000), at(0x2000)}), size_t(0x9beca8da2d4f14ccULL));
    EXPECT_EQ(hash({at(0x2000), at(0x1000)}), size_t(0x0b67610b17406c98ULL));
    EXPECT_EQ(hash({nullptr, nullptr}), size_t(0x8cb67bd4db3fdb55ULL));
}

TEST(EdgeInfo, SameDescriptionGivesTheSameDump) {
    EDGE_DEVICE a, b;
    KOVA_CRG_EDGE_INFO ia(a.finish(), nullptr), ib(b.finish(), nullptr);
    EXPECT_EQ(dump_of(ia), dump_of(ib));
}

TEST(EdgeInfo, NoRoutingPrimitiveGivesEmptyTables) {
    EDGE_BUILDER e;
    e.module("M", {{"a", D::INPUT}});
    KOVA_DEVICE dev = e.b.finalize();
    KOVA_CRG_EDGE_INFO info(dev.db.get(), nullptr);
    EXPECT_EQ(dump_of(info), "Begin Mux Input Data:-\nEnd Mux Input Data\n"
                             "Begin Timing Molecule Data:-\nEnd Timing Molecule Data\n"
                             "Begin Top Level Data:-\nEnd Top Level Data:-\n");
    EXPECT_TRUE(info.get_data().m_mux_input_data.empty());
}

TEST_F(EdgeInfoTest, MuxInputsAreDirectedAndNeedOneModule) {
    build();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const KOVA_CRG_PATH_TO_PORT_EDGE& e : info->iter_mux_inputs(port(d.big, "i0"), port(d.big, "o")))
        seen.emplace_back(e.inst_path.back()->get_name(),
                          e.src_port->get_name() + ">" + e.dest_port->get_name());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"f", "a>z"}, {"s0", "x>y"}}));
    EXPECT_TRUE(info->iter_mux_inputs(port(d.big, "o"), port(d.big, "i0")).empty());
    KOVA_REPORT_FAILURE f = expect_failure(
        [&] { info->iter_mux_inputs(port(d.big, "i0"), port(d.topmux, "out")); },
        "src->get_parent() == dest->get_parent()");
    EXPECT_EQ(f.message, "Ports weren't on the same module");
}

TEST_F(EdgeInfoTest, QueriesOnTheTracedDevice) {
    build();
    const KOVA_UNFOLDED_PORT none;
    // IP roots: the outermost level names IPR's port; a port of the IP root answers itself.
    EXPECT_EQ(info->find_ip_root_port(uport({d.ipr_i, d.h, d.tm}, "in")), uport({d.ipr_i}, "pi"));
    EXPECT_EQ(info->find_ip_root_ports(uport({d.ipr_i, d.h, d.tm, d.bg, d.s0}, "x")),
              std::vector<KOVA_UNFOLDED_PORT>{uport({d.ipr_i}, "pi")});
    EXPECT_EQ(info->find_ip_root_port(uport({d.ipr_i}, "po")), uport({d.ipr_i}, "po"));
    EXPECT_EQ(info->find_ip_root_ports(uport({d.ipr_i}, "po")),
              std::vector<KOVA_UNFOLDED_PORT>{uport({d.ipr_i}, "po")});
    // FIN.z reaches the IP root IPSUB entered below IPR: no port of IPR is wired to it.
    EXPECT_EQ(info->find_ip_root_port(uport({d.ipr_i, d.t, d.m0}, "z")), none);
    EXPECT_TRUE(info->find_ip_root_ports(uport({d.ipr_i, d.t, d.m0}, "z")).empty());
    // Molecules: m0:a is wired to both molecule ports (ambiguous), m0:b to "to" alone.
    EXPECT_EQ(info->find_timing_molecule_port(uport({d.ipr_i, d.t, d.m0}, "a")), none);
    EXPECT_EQ(info->find_timing_molecule_port(uport({d.ipr_i, d.t, d.m0}, "b")),
              uport({d.ipr_i, d.t}, "to"));
    EXPECT_EQ(info->find_timing_molecule_port(uport({d.ipr_i, d.t}, "ti")), uport({d.ipr_i, d.t}, "ti"));
    std::vector<KOVA_UNFOLDED_PORT> muxes;
    for (KOVA_UNFOLDED_PORT p : info->find_mux_ports_for_timing_molecule_port(uport({d.ipr_i, d.t}, "to")))
        muxes.push_back(p);
    EXPECT_EQ(muxes, (std::vector<KOVA_UNFOLDED_PORT>{uport({d.ipr_i, d.t, d.m0}, "b"),
                                                      uport({d.ipr_i, d.t, d.m0}, "a")}));
    // The empty port.
    EXPECT_EQ(info->find_timing_molecule_port(none), none);
    EXPECT_EQ(info->find_ip_root_port(none), none);
    EXPECT_TRUE(info->find_ip_root_ports(none).empty());
    EXPECT_TRUE(info->find_mux_ports_for_timing_molecule_port(uport({d.ipr_i}, "pi")).empty());
}

// top / a OUTER (o0, o1) / b MIDDLE (m0, m1) / c MUX (p); the tables are put by hand.
struct LEVELS : EDGE_BUILDER {
    B::MODULE_REF outer, middle, muxm;
    B::INSTANCE_REF a, bi, c;
    KOVA_DEVICE dev;
    KOVA_DB* db;
    LEVELS() {
        muxm = module("MUX", {{"p", D::INPUT}});
        middle = module("MIDDLE", {{"m0", D::INPUT}, {"m1", D::INPUT}});
        outer = module("OUTER", {{"o0", D::INPUT}, {"o1", D::INPUT}});
        c = b.add_instance(middle, "c", muxm);
        bi = b.add_instance(outer, "b", middle);
        a = b.add_instance(top, "a", outer);
        dev = b.finalize();
        db = dev.db.get();
    }
    KOVA_INSTANCE* inst(B::INSTANCE_REF r) const { return db->get_instance(r.id); }
    const KOVA_PORT* port(B::MODULE_REF m, const char* n) const {
        return db->get_module(m.id)->find_port(n);
    }
    KOVA_UNFOLDED_PORT uport(std::vector<B::INSTANCE_REF> path, B::MODULE_REF m, const char* n) const {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(inst(r));
        return {db->intern_path(v).get_module(), db->get_module(m.id)->find_port(n)};
    }
    KOVA_CRG_INST_PATH_PORT key(std::vector<B::INSTANCE_REF> path) const {
        KOVA_CRG_INST_PATH_PORT k;
        for (auto r : path)
            k.inst_path.push_back(inst(r));
        k.port = port(muxm, "p");
        return k;
    }
};

TEST(EdgeInfo, LevelRulesOfTheMoleculeAndIpRootQueries) {
    LEVELS l;
    const KOVA_UNFOLDED_PORT none;
    const KOVA_UNFOLDED_PORT m0 = l.uport({l.a, l.bi}, l.middle, "m0");
    const KOVA_UNFOLDED_PORT o0 = l.uport({l.a}, l.outer, "o0");
    const KOVA_UNFOLDED_PORT o1 = l.uport({l.a}, l.outer, "o1");
    struct CASE {
        const char* what;
        std::vector<const char*> inner, outer; // ports of the level [c] and of the level [b, c]
        KOVA_UNFOLDED_PORT molecule, ip_root;
        std::vector<KOVA_UNFOLDED_PORT> ip_roots;
    };
    const std::vector<CASE> cases = {
        {"no level", {}, {}, none, none, {}},
        {"inner only", {"m0"}, {}, m0, m0, {m0}},
        {"outermost wins", {"m0"}, {"o0"}, o0, o0, {m0, o0}},
        {"ambiguous outer level", {"m0"}, {"o0", "o1"}, m0, o0, {m0, o0, o1}},
        {"ambiguous first level", {"m0", "m1"}, {"o1"}, none, o1,
         {m0, l.uport({l.a, l.bi}, l.middle, "m1"), o1}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        KOVA_CRG_EDGE_INFO_DATA data;
        for (const char* n : c.inner) {
            data.m_mux_port_to_timing_molecule_ports[l.key({l.c})].insert(l.port(l.middle, n));
            data.m_mux_port_to_ip_root_ports[l.key({l.c})].insert(l.port(l.middle, n));
        }
        for (const char* n : c.outer) {
            data.m_mux_port_to_timing_molecule_ports[l.key({l.bi, l.c})].insert(l.port(l.outer, n));
            data.m_mux_port_to_ip_root_ports[l.key({l.bi, l.c})].insert(l.port(l.outer, n));
        }
        auto info = KOVA_CRG_EDGE_INFO::create_for_test(l.db, std::move(data));
        const KOVA_UNFOLDED_PORT p = l.uport({l.a, l.bi, l.c}, l.muxm, "p");
        EXPECT_EQ(info->find_timing_molecule_port(p), c.molecule);
        EXPECT_EQ(info->find_ip_root_port(p), c.ip_root);
        EXPECT_EQ(info->find_ip_root_ports(p), c.ip_roots);
    }
}

TEST(EdgeInfo, UnfoldedMuxPortIterator) {
    LEVELS l;
    auto make = [&] {
        KOVA_CRG_EDGE_INFO_DATA data;
        KOVA_CRG_INST_PATH_PORT mid;
        mid.inst_path = {l.inst(l.bi)};
        mid.port = l.port(l.middle, "m1");
        data.m_timing_molecule_port_to_mux_ports[l.port(l.outer, "o0")] = {l.key({l.bi, l.c}), mid};
        return KOVA_CRG_EDGE_INFO::create_for_test(l.db, std::move(data));
    };
    auto info = make(), other = make();
    const KOVA_UNFOLDED_PORT o0 = l.uport({l.a}, l.outer, "o0");
    auto range = info->find_mux_ports_for_timing_molecule_port(o0);
    std::vector<KOVA_UNFOLDED_PORT> seen(range.begin(), range.end());
    EXPECT_EQ(seen, (std::vector<KOVA_UNFOLDED_PORT>{l.uport({l.a, l.bi, l.c}, l.muxm, "p"),
                                                     l.uport({l.a, l.bi}, l.middle, "m1")}));
    EXPECT_EQ(range.begin()->get_port()->get_name(), "p");
    EXPECT_NE(range.begin(), other->find_mux_ports_for_timing_molecule_port(o0).begin());
    auto end = range.end();
    try {
        *end;
        ADD_FAILURE() << "past the end";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
    try {
        *KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER();
        ADD_FAILURE() << "no entry";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    EXPECT_TRUE(info->find_mux_ports_for_timing_molecule_port(l.uport({l.a}, l.outer, "o1")).empty());
}

// ---------------------------------------------------------------------------------------
// The tracer's walk, with a probe policy: every step allowed, ports whose name starts with 'd'
// are destinations, and each record keeps the names along the path view.
struct PROBE_POLICY {
    const KOVA_PORT* m_start_port = nullptr;
    std::vector<std::vector<std::string>> records;

    bool is_dest_port(const KOVA_PORT* q) const { return q->get_name()[0] == 'd'; }
    bool is_dest_inst_port(const KOVA_INST_PORT*) const { return false; }
    bool record(const KOVA_CRG_TRACE_VIEW& v) {
        std::vector<std::string> names;
        for (const KOVA_ROUTE::TRACE_PATH_NODE& n : v.nodes())
            names.push_back(n.port ? n.port->get_name() : n.inst_port->get_name());
        records.push_back(names);
        return false;
    }
    void record_boundary(KOVA_CRG_TRACE_CONTEXT&, int64_t) {}
    bool net_port_filter(const KOVA_INST_PORT*, const KOVA_PORT*) const { return true; }
    bool net_inst_port_filter(const KOVA_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool net_inst_port_filter(const KOVA_INST_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool pass_filter(const KOVA_INST_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool outward_filter(const KOVA_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool module_connectivity_test(const KOVA_MODULE*) const { return false; }
    void build_module_connectivity(const KOVA_MODULE*, const KOVA_PORT*,
                                   std::vector<const KOVA_PORT*>&) const {}
    bool build_instance_connectivity(const KOVA_INSTANCE*, KOVA_CRG_INST_PORT_CONNECTIVITY&) const {
        return false;
    }
};
using PROBE = KOVA_CRG_CONNECTIVITY_TRACER<PROBE_POLICY>;

// The trace lines of one trace (debug stream and standard output alike).
struct TRACE_LINES {
    std::vector<std::string> lines;
    size_t count(const std::string& line) const {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool has_prefix(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};
TRACE_LINES trace(PROBE& tracer, const KOVA_PORT* start, uint32_t mode, bool revisit,
                  KOVA_ROUTE::DETAIL::DEBUG_CTX* debug = nullptr) {
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    TRACE_LINES t;
    {
        KOVA_REPORT_CAPTURE capture;
        tracer.trace_from_port(start, mode, revisit, true, debug);
        t.lines = capture.lines(KOVA_REPORT::SEVERITY::DEBUG);
    }
    std::cout.rdbuf(old);
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);)
        t.lines.push_back(l);
    return t;
}

// LEAF x -> y (no nets); INNER ix -> dz (ix - dz inside); PASS x -> y (x - y inside).
// MID mp: l0, l1 LEAF on net a (mp, l0.x, l1.x). SRC sp: n0, n1 INNER on net b (sp, n0.ix,
// n1.ix). HOST: i0, i1 LEAF on net hn (i0.x, i1.x). LOOP: p0, p1 PASS, p0.x - p1.y, p1.x - p0.y.
// OUT: mi MID, with mi.mp on net o0. LONE z: instantiated nowhere.
struct WALK : EDGE_BUILDER {
    B::MODULE_REF leaf, inner, pass, mid, src, host, loop, lone;
    B::INSTANCE_REF i0, i1;
    KOVA_DEVICE dev;
    KOVA_DB* db;
    WALK() {
        leaf = module("LEAF", {{"x", D::INPUT}, {"y", D::OUTPUT}});
        inner = module("INNER", {{"ix", D::INPUT}, {"dz", D::OUTPUT}});
        net(inner, "in", {{0}, {1}});
        pass = module("PASS", {{"x", D::INPUT}, {"y", D::OUTPUT}});
        net(pass, "pn", {{0}, {1}});
        mid = module("MID", {{"mp", D::INPUT}});
        auto l0 = b.add_instance(mid, "l0", leaf), l1 = b.add_instance(mid, "l1", leaf);
        net(mid, "a", {{0}, {0, l0}, {0, l1}});
        src = module("SRC", {{"sp", D::INPUT}});
        auto n0 = b.add_instance(src, "n0", inner), n1 = b.add_instance(src, "n1", inner);
        net(src, "b", {{0}, {0, n0}, {0, n1}});
        host = module("HOST", {});
        i0 = b.add_instance(host, "i0", leaf);
        i1 = b.add_instance(host, "i1", leaf);
        net(host, "hn", {{0, i0}, {0, i1}});
        loop = module("LOOP", {});
        auto p0 = b.add_instance(loop, "p0", pass), p1 = b.add_instance(loop, "p1", pass);
        net(loop, "c0", {{0, p0}, {1, p1}});
        net(loop, "c1", {{0, p1}, {1, p0}});
        B::MODULE_REF out = module("OUT", {});
        net(out, "o0", {{0, b.add_instance(out, "mi", mid)}});
        lone = module("LONE", {{"z", D::INPUT}});
        dev = b.finalize();
        db = dev.db.get();
    }
    const KOVA_PORT* port(B::MODULE_REF m, const char* n) const {
        return db->get_module(m.id)->find_port(n);
    }
};

TEST(ConnectivityTracer, InsideWalkVisitsOnceAndCachesInnerTraces) {
    WALK w;
    PROBE tracer(w.db);
    // l0 is reached twice (from mp and from l1's net) and explored once; LEAF is traced inside
    // once, then passed by the cached connectivity; nothing is recorded.
    TRACE_LINES t = trace(tracer, w.port(w.mid, "mp"), 0, false);
    EXPECT_EQ(t.count("Explore inst port l0:x (LEAF, primitive)  on MID(primitive)"), 1u);
    EXPECT_EQ(t.count("Entering recursive TRACE_DOWN context to trace port x on net nil on "
                      "LEAF(primitive)"),
              1u);
    EXPECT_EQ(t.count("Done with TRACE_DOWN context to trace port x on net nil on LEAF(primitive)"),
              1u);
    EXPECT_EQ(t.count("-----> x on l1 (LEAF, primitive)  in MID(primitive)"), 1u);
    EXPECT_TRUE(tracer.get_policy().records.empty());
    ASSERT_TRUE(tracer.get_module_connectivity().count(w.db->get_module(w.leaf.id)));
    // Net a is explored from mp and from l1:x; l0:x, reached from l1:x on the same net, does not
    // explore it again.
    EXPECT_EQ(t.count("explore_net a"), 2u);
    EXPECT_EQ(t.count("explore_net ---add_edge--> mp on MID(primitive)"), 1u)
        << "the port a net is reached from is skipped on it";

    // A destination inside INNER: recorded through the inner context back to the start, the
    // enclosing context marked, INNER traced again for n0 since nothing was cached.
    t = trace(tracer, w.port(w.src, "sp"), 0, false);
    EXPECT_EQ(t.count("Not caching connectivity for INNERbecause destination was found in the "
                      "inner context"),
              2u);
    EXPECT_EQ(t.count("Destination found: port dz on net in on INNER(primitive)"), 2u);
    EXPECT_EQ(tracer.get_policy().records.front(),
              (std::vector<std::string>{"dz", "ix", "n1:ix", "sp"}));
    EXPECT_TRUE(tracer.get_module_connectivity().empty()) << "caches live for one trace";

    // A start port with no net: its own node only.
    t = trace(tracer, w.port(w.lone, "z"), 0, false);
    EXPECT_EQ(t.lines, std::vector<std::string>{"Explore port z on net nil on LONE(primitive)"});
}

TEST(ConnectivityTracer, OutwardWalkAndRevisits) {
    WALK w;
    struct CASE {
        bool revisit;
        size_t i0_explored, i1_explored;
    };
    // Without revisits i0 is explored once; with them every instantiation of the start module
    // starts afresh, so i0 and i1 are each explored from their own instantiation and from the
    // other's net.
    for (const CASE& c : {CASE{false, 1, 1}, CASE{true, 2, 2}}) {
        SCOPED_TRACE(c.revisit);
        PROBE tracer(w.db);
        TRACE_LINES t = trace(tracer, w.port(w.leaf, "x"), 1,
                              c.revisit);
        EXPECT_EQ(t.count("Explore inst port i0:x (LEAF, primitive)  on HOST(primitive)"),
                  c.i0_explored);
        EXPECT_EQ(t.count("Explore inst port i1:x (LEAF, primitive)  on HOST(primitive)"),
                  c.i1_explored);
        EXPECT_EQ(t.count("Instantiated as i0(LEAF, primitive)/i0:x in HOST (primitive)"), 1u);
    }
    // Around the loop of PASS instances: explored once without revisits; with them again along
    // other routes, and the walk still ends, since a node never repeats on its own route.
    const std::string p1x = "Explore inst port p1:x (PASS, primitive)  on LOOP(primitive)";
    PROBE once(w.db), again(w.db);
    EXPECT_EQ(trace(once, w.port(w.pass, "x"), 1, false).count(p1x), 1u);
    TRACE_LINES t = trace(again, w.port(w.pass, "x"), 1, true);
    EXPECT_GT(t.count(p1x), 1u);
    // Outwards from MID's port mp (reached from inside MID): the instantiation's net is
    // explored, and the instance is not passed through again.
    PROBE up(w.db);
    t = trace(up, w.port(w.leaf, "x"), 1, false);
    EXPECT_EQ(t.count("Instantiated as mi(MID, primitive)/mi:mp in OUT (primitive)"), 1u);
    EXPECT_EQ(t.count("explore_net o0"), 1u);
    EXPECT_FALSE(t.has_prefix("Entering recursive TRACE_DOWN context to trace port mp"));
    // A module instantiated nowhere.
    PROBE lone(w.db);
    t = trace(lone, w.port(w.lone, "z"), 1, true);
    EXPECT_EQ(t.lines.back(), "No instantiators");
    EXPECT_TRUE(t.has_prefix("Tracing outwards from port z on LONE(primitive)"));
}

TEST(ConnectivityTracer, DebugContextFollowsOneInstantiation) {
    WALK w;
    PROBE tracer(w.db);
    KOVA_ROUTE::DETAIL::DEBUG_CTX debug(0, {}, {w.db->get_instance(w.i1.id)});
    TRACE_LINES t = trace(tracer, w.port(w.leaf, "x"), 1, false, &debug);
    EXPECT_FALSE(t.has_prefix("Instantiated as i0"));
    EXPECT_EQ(t.count("Instantiated as i1(LEAF, primitive)/i1:x in HOST (primitive)"), 1u);
    EXPECT_EQ(debug.num_pending(), 0u) << "the trace consumed the followed instance";
}

// ---------------------------------------------------------------------------------------
// Policies

// M in, out, bk (bidirectional, an arc input), bn (bidirectional, no arc); TWO: two outputs;
// ONE a, b -> o; U (not defined) i, o1, o2, bd (bidirectional); MX, a mux module, instantiated
// in HOLD as "mx" and "mx_skip".
struct RULES : EDGE_BUILDER {
    B::MODULE_REF m, two, one, u, mx, hold;
    KOVA_DEVICE dev;
    KOVA_DB* db;
    RULES() {
        m = module("M", {{"in", D::INPUT}, {"out", D::OUTPUT}, {"bk", D::BIDIR}, {"bn", D::BIDIR}});
        two = module("TWO", {{"a", D::INPUT}, {"o1", D::OUTPUT}, {"o2", D::BIDIR}});
        one = module("ONE", {{"a", D::INPUT}, {"b", D::INPUT}, {"o", D::OUTPUT}});
        u = module("U", {{"i", D::INPUT}, {"o1", D::OUTPUT}, {"o2", D::OUTPUT}, {"bd", D::BIDIR}},
                   0, false);
        mx = module("MX", {{"x", D::INPUT}, {"y", D::OUTPUT}});
        hold = module("HOLD", {});
        b.add_instance(hold, "mx", mx);
        b.add_instance(hold, "mx_skip", mx);
        mux(m, {{2, 1}});
        mux(mx, {{0, 1}});
        b.set_skip_path_pattern("_skip");
        dev = b.finalize();
        db = dev.db.get();
    }
    const KOVA_PORT* port(B::MODULE_REF r, const char* n) const {
        return db->get_module(r.id)->find_port(n);
    }
    std::vector<std::string> names(const std::vector<const KOVA_PORT*>& ports) const {
        std::vector<std::string> out;
        for (const KOVA_PORT* p : ports)
            out.push_back(p->get_name());
        return out;
    }
};

TEST(TracePolicies, DirectionsMuxInstancesAndConnectivityLists) {
    RULES r;
    KOVA_CRG_EDGE_INFO_BUILDER builder(r.db, nullptr);
    builder.build();
    KOVA_CRG_EDGE_INFO_DATA data;
    KOVA_CRG_ARC_TRACE_POLICY pol(r.db, &data, &builder.get_mux_modules(),
                                  &builder.get_all_mux_modules(), &builder.get_arc_fanout());
    struct DIR {
        const char* port;
        bool input, output;
    };
    for (const DIR& c : {DIR{"in", true, false}, DIR{"out", false, true}, DIR{"bk", true, false},
                         DIR{"bn", false, true}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(pol.acts_as_input(r.port(r.m, c.port)), c.input);
        EXPECT_EQ(pol.acts_as_output(r.port(r.m, c.port)), c.output);
    }
    // The skip-path pattern comes from the routing primitive; an empty one excludes nothing.
    const KOVA_MODULE* hold = r.db->get_module(r.hold.id);
    const KOVA_INST_PORT* mx = hold->iter_instances()[0]->get_inst_port_by_index(0);
    const KOVA_INST_PORT* skipped = hold->iter_instances()[1]->get_inst_port_by_index(0);
    EXPECT_EQ(pol.m_skip_path_pattern, "_skip");
    EXPECT_TRUE(pol.is_mux_instance_port(mx));
    EXPECT_FALSE(pol.is_mux_instance_port(skipped));
    pol.m_skip_path_pattern.clear();
    EXPECT_TRUE(pol.is_mux_instance_port(skipped));

    // Single-output lists: none with two outputs; an input leads to the output, the output to
    // every other port.
    std::vector<const KOVA_PORT*> list;
    const KOVA_MODULE* two = r.db->get_module(r.two.id);
    const KOVA_MODULE* one = r.db->get_module(r.one.id);
    pol.single_output_list(two, r.port(r.two, "a"), list);
    EXPECT_TRUE(list.empty());
    pol.single_output_list(one, r.port(r.one, "a"), list);
    EXPECT_EQ(r.names(list), (std::vector<std::string>{"o"}));
    list.clear();
    pol.single_output_list(one, r.port(r.one, "o"), list);
    EXPECT_EQ(r.names(list), (std::vector<std::string>{"a", "b"}));

    // Mux-path lists: an arc input follows its arcs; a module that is not defined joins each
    // input or bidirectional port to every other output or bidirectional port.
    KOVA_CRG_MUX_PATH_POLICY mp(&data, r.db, &builder.get_leaf_mux_modules(),
                                &builder.get_arc_fanout());
    const KOVA_MODULE* u = r.db->get_module(r.u.id);
    EXPECT_TRUE(mp.module_connectivity_test(u));
    struct LIST {
        const KOVA_MODULE* module;
        const KOVA_PORT* port;
        std::vector<std::string> expected;
    };
    for (const LIST& c : {LIST{u, r.port(r.u, "i"), {"o1", "o2", "bd"}},
                          LIST{u, r.port(r.u, "bd"), {"o1", "o2"}},
                          LIST{u, r.port(r.u, "o1"), {}},
                          LIST{r.db->get_module(r.m.id), r.port(r.m, "bk"), {"out"}},
                          LIST{r.db->get_module(r.m.id), r.port(r.m, "in"), {}}}) {
        SCOPED_TRACE(c.port->get_name());
        list.clear();
        mp.build_module_connectivity(c.module, c.port, list);
        EXPECT_EQ(r.names(list), c.expected);
    }
}

// Step rules of the two directions between the inst ports of one instance and of two.
TEST(TracePolicies, StepsThroughAndBetweenInstances) {
    EDGE_DEVICE d;
    KOVA_DB* db = d.finish();
    KOVA_CRG_EDGE_INFO_BUILDER builder(db, nullptr);
    builder.build();
    KOVA_CRG_EDGE_INFO_DATA data;
    KOVA_CRG_ARC_TRACE_POLICY fwd(db, &data, &builder.get_mux_modules(),
                                  &builder.get_all_mux_modules(), &builder.get_arc_fanout());
    const KOVA_INSTANCE* s0 = db->get_instance(d.s0.id);
    const KOVA_INSTANCE* f = db->get_instance(d.f.id);
    const KOVA_INST_PORT* s0x = s0->get_inst_port_by_index(0);
    const KOVA_INST_PORT* s0y = s0->get_inst_port_by_index(1);
    const KOVA_INST_PORT* fa = f->get_inst_port_by_index(0);
    EXPECT_TRUE(fwd.step_forward(s0x, s0y));
    EXPECT_FALSE(fwd.step_forward(s0y, s0x));
    EXPECT_TRUE(fwd.step_backward(s0y, s0x));
    EXPECT_TRUE(fwd.step_forward(s0y, fa)) << "onto an input of another instance";
    EXPECT_FALSE(fwd.step_backward(s0y, fa));
    const KOVA_PORT* i0 = db->get_module(d.big.id)->find_port("i0");
    const KOVA_PORT* o = db->get_module(d.big.id)->find_port("o");
    EXPECT_TRUE(fwd.enter_forward(i0, s0x)) << "from the module's input into its instance";
    EXPECT_FALSE(fwd.enter_backward(i0, s0x));
    EXPECT_TRUE(fwd.enter_backward(o, f->get_inst_port_by_index(2)));
    EXPECT_TRUE(KOVA_CRG_MUX_PATH_POLICY::pass_rule(s0x, s0y));
    EXPECT_FALSE(KOVA_CRG_MUX_PATH_POLICY::pass_rule(s0y, s0x));
    EXPECT_TRUE(KOVA_CRG_MUX_PATH_POLICY::pass_rule(s0y, fa));

    // The IP-root fan-out policy passes a mux instance only along an arc; the fan-in policy
    // never steps onto a mux instance.
    KOVA_DB_ROUTING_PRIMITIVE_CACHE cache(db);
    KOVA_CRG_IP_ROOT_FANOUT_POLICY out(db, &data, &builder.get_mux_modules(),
                                       &builder.get_all_mux_modules(), &builder.get_arc_fanout(),
                                       &cache);
    KOVA_CRG_IP_ROOT_FANIN_POLICY in(db, &data, &builder.get_mux_modules(),
                                     &builder.get_all_mux_modules(), &builder.get_arc_fanin(),
                                     &cache);
    EXPECT_TRUE(out.pass_filter(fa, f->get_inst_port_by_index(2)));
    EXPECT_FALSE(out.pass_filter(fa, f->get_inst_port_by_index(1)));
    EXPECT_FALSE(in.pass_filter(f->get_inst_port_by_index(2), fa));
    EXPECT_FALSE(in.net_inst_port_filter(s0y, fa));
    EXPECT_FALSE(in.net_inst_port_filter(o, f->get_inst_port_by_index(2)));
}

// The hooks of the four policies that follow routing arcs, on the traced device; each row
// gives the answers of TM input, TM output, IP-root fan-in and IP-root fan-out.
TEST(TracePolicies, HooksOfTheArcPolicies) {
    EDGE_DEVICE d;
    KOVA_DB* db = d.finish();
    KOVA_CRG_EDGE_INFO_BUILDER builder(db, nullptr);
    builder.build();
    KOVA_CRG_EDGE_INFO_DATA data;
    KOVA_DB_ROUTING_PRIMITIVE_CACHE cache(db);
    std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>> lengths;
    const auto* mux = &builder.get_mux_modules();
    const auto* all = &builder.get_all_mux_modules();
    const auto* fanout = &builder.get_arc_fanout();
    const auto* fanin = &builder.get_arc_fanin();
    KOVA_CRG_TM_INPUT_POLICY tm_in(db, &data, mux, all, fanout, &lengths);
    KOVA_CRG_TM_OUTPUT_POLICY tm_out(db, &data, mux, all, fanin, &lengths);
    KOVA_CRG_IP_ROOT_FANIN_POLICY ip_in(db, &data, mux, all, fanin, &cache);
    KOVA_CRG_IP_ROOT_FANOUT_POLICY ip_out(db, &data, mux, all, fanout, &cache);

    auto port = [&](B::MODULE_REF m, const char* n) { return db->get_module(m.id)->find_port(n); };
    auto ip = [&](B::INSTANCE_REF i, uint32_t k) {
        return db->get_instance(i.id)->get_inst_port_by_index(k);
    };
    using ANSWERS = std::array<bool, 4>;
    auto all4 = [&](auto hook) {
        return ANSWERS{hook(tm_in), hook(tm_out), hook(ip_in), hook(ip_out)};
    };
    struct ROW {
        const char* what;
        ANSWERS got, expected;
    };
    const KOVA_MODULE* flag = db->get_module(d.flag.id);
    const KOVA_MODULE* holder = db->get_module(d.holder.id);
    const std::vector<ROW> rows = {
        {"net port f:z -> o", all4([&](auto& p) { return p.net_port_filter(ip(d.f, 2), port(d.big, "o")); }),
         {true, false, false, true}},
        {"net port s0:x -> i0", all4([&](auto& p) { return p.net_port_filter(ip(d.s0, 0), port(d.big, "i0")); }),
         {false, true, true, false}},
        {"net inst port i0 -> s0:x (a mux)",
         all4([&](auto& p) { return p.net_inst_port_filter(port(d.big, "i0"), ip(d.s0, 0)); }),
         {true, false, false, false}},
        {"net inst port pi -> fl:p (always skipped)",
         all4([&](auto& p) { return p.net_inst_port_filter(port(d.ipr, "pi"), ip(d.fl, 0)); }),
         {true, false, false, true}},
        {"outward FLAG p -> fl:p",
         all4([&](auto& p) { return p.outward_filter(port(d.flag, "p"), ip(d.fl, 0)); }),
         {false, true, true, false}},
        {"module connectivity of FLAG", all4([&](auto& p) { return p.module_connectivity_test(flag); }),
         {true, true, true, true}},
        {"module connectivity of HOLDER",
         all4([&](auto& p) { return p.module_connectivity_test(holder); }), {false, false, false, false}},
        {"destination port pi", all4([&](auto& p) { return p.is_dest_port(port(d.ipr, "pi")); }),
         {false, false, true, true}},
        {"destination port po", all4([&](auto& p) { return p.is_dest_port(port(d.ipr, "po")); }),
         {false, false, false, false}},
        {"destination inst port s0:x", all4([&](auto& p) { return p.is_dest_inst_port(ip(d.s0, 0)); }),
         {true, true, false, false}},
        {"destination inst port fl:p", all4([&](auto& p) { return p.is_dest_inst_port(ip(d.fl, 0)); }),
         {false, false, false, false}},
    };
    for (const ROW& r : rows)
        EXPECT_EQ(r.got, r.expected) << r.what;

    // Flagged-arc lists: from outputs backwards (fan-in), from inputs forwards (fan-out).
    std::vector<const KOVA_PORT*> list;
    ip_in.build_module_connectivity(flag, port(d.flag, "q"), list);
    EXPECT_EQ(list, std::vector<const KOVA_PORT*>{port(d.flag, "p")});
    list.clear();
    ip_in.build_module_connectivity(flag, port(d.flag, "p"), list);
    EXPECT_TRUE(list.empty());
    ip_out.build_module_connectivity(flag, port(d.flag, "p"), list);
    EXPECT_EQ(list, std::vector<const KOVA_PORT*>{port(d.flag, "q")});
    // Skip-exception arcs: only for the instance a mux names.
    KOVA_CRG_INST_PORT_CONNECTIVITY arcs;
    EXPECT_TRUE(ip_out.build_instance_connectivity(db->get_instance(d.sx.id), arcs));
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_EQ(arcs.at(ip(d.sx, 0)), std::vector<const KOVA_INST_PORT*>{ip(d.sx, 1)});
    KOVA_CRG_INST_PORT_CONNECTIVITY none;
    EXPECT_FALSE(ip_in.build_instance_connectivity(db->get_instance(d.s0.id), none));
    EXPECT_FALSE(tm_in.build_instance_connectivity(db->get_instance(d.sx.id), none));
}

// ---------------------------------------------------------------------------------------
// Builder and recorders

TEST(EdgeInfoBuilder, ClassifiesModulesAndIndexesArcs) {
    EDGE_DEVICE d;
    B::MODULE_REF wrap = d.module("WRAP", {});
    B::MODULE_REF outer = d.module("OUTERMUX", {{"i", D::INPUT}, {"o", D::OUTPUT}});
    d.b.add_instance(wrap, "k", d.stage);
    d.b.add_instance(outer, "w", wrap);
    d.mux(outer, {{0, 1}});
    B::MODULE_REF timing = d.module("TIMINGMUX", {{"i", D::INPUT}, {"o", D::OUTPUT}}, 1);
    d.mux(timing, {{0, 1}});
    KOVA_DB* db = d.finish();
    KOVA_CRG_EDGE_INFO_BUILDER builder(db, nullptr);
    builder.build();
    auto names = [](const KOVA_CRG_EDGE_MODULE_SET& set) {
        std::vector<std::string> out;
        for (const KOVA_MODULE* m : set.members())
            out.push_back(m->get_name());
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(builder.get_all_mux_modules()),
              (V{"BIGMUX", "FIN", "FLAG", "OUTERMUX", "SKIPX", "STAGE", "TOPMUX"}));
    EXPECT_EQ(names(builder.get_mux_modules()),
              (V{"BIGMUX", "FIN", "OUTERMUX", "SKIPX", "STAGE", "TOPMUX"}));
    EXPECT_EQ(names(builder.get_nested_mux_modules()), (V{"WRAP"}));
    EXPECT_EQ(names(builder.get_leaf_mux_modules()), (V{"FIN", "FLAG", "SKIPX", "STAGE"}));
    EXPECT_EQ(names(builder.get_timing_molecule_modules()), (V{"TMOL"}));
    EXPECT_EQ(names(builder.get_mux_holder_modules()),
              (V{"BIGMUX", "HOLDER", "IPR", "OUTERMUX", "TMOL", "TOPMUX", "WRAP"}));
    // A mux of a module of another view than 0 is ignored, arcs and all.
    EXPECT_FALSE(builder.get_arc_fanout().contains(db->get_module(timing.id)->find_port("i")));
    EXPECT_EQ(builder.get_arc_fanout().find(db->get_module(d.fin.id)->find_port("a"))->size(), 1u);
    EXPECT_EQ(builder.get_arc_fanin().find(db->get_module(d.fin.id)->find_port("z"))->size(), 2u);
}

TEST(EdgeInfoBuilder, MuxWithBlockViewIsNotTracedInside) {
    for (bool block_view : {false, true}) {
        SCOPED_TRACE(block_view);
        EDGE_BUILDER e;
        B::MODULE_REF st = e.with_view1("ST", {{"x", D::INPUT}, {"y", D::OUTPUT}});
        B::MODULE_REF mq = e.module("MQ", {{"i", D::INPUT}, {"o", D::OUTPUT}});
        if (block_view)
            e.b.make_equivalent(mq, e.module("MQ", {{"i", D::INPUT}, {"o", D::OUTPUT}}, 2));
        B::INSTANCE_REF s = e.b.add_instance(mq, "s", st);
        e.net(mq, "a", {{0}, {0, s}});
        e.net(mq, "b", {{1, s}, {1}});
        e.mux(st, {{0, 1}});
        e.mux(mq, {{0, 1}});
        KOVA_DEVICE dev = e.b.finalize();
        KOVA_CRG_EDGE_INFO info(dev.db.get(), nullptr);
        EXPECT_EQ(info.get_data().m_mux_input_data.size(), block_view ? 0u : 1u);
    }
}

TEST(EdgeInfoRecorders, Invariants) {
    EDGE_DEVICE d;
    KOVA_DB* db = d.finish();
    const KOVA_MODULE* fin = db->get_module(d.fin.id);
    const KOVA_INSTANCE* s0 = db->get_instance(d.s0.id);
    const KOVA_PORT* i0 = db->get_module(d.big.id)->find_port("i0");
    KOVA_CRG_EDGE_INFO_DATA data;
    KOVA_CRG_TRACE_CONTEXT ctx;
    ctx.path = {{i0, nullptr, -1}, {nullptr, s0->get_inst_port_by_index(0), 0}};
    KOVA_REPORT_FAILURE f = expect_failure(
        [&] { KOVA_CRG_EDGE_INFO_RECORDERS::record_mux_path(data, KOVA_CRG_TRACE_VIEW(1, &ctx)); },
        "end_port != nullptr");
    EXPECT_EQ(f.message, "Last node in mux path wasn't a valid port");
    ctx.path[1] = {fin->find_port("z"), nullptr, 0};
    f = expect_failure(
        [&] { KOVA_CRG_EDGE_INFO_RECORDERS::record_mux_path(data, KOVA_CRG_TRACE_VIEW(1, &ctx)); },
        "src->get_parent() == dest->get_parent()");
    EXPECT_EQ(f.message, "Ports weren't on the same module");

    std::vector<const KOVA_INSTANCE*> path{db->get_instance(d.f.id)};
    std::vector<KOVA_CRG_PATH_TO_PORT_EDGE> out;
    f = expect_failure(
        [&] {
            KOVA_CRG_EDGE_INFO_RECORDERS::expand_mux_edge(data, fin->find_port("z"),
                                                          fin->find_port("a"), path, out);
        },
        "!src->is_output()");
    EXPECT_EQ(f.message, "z (FIN) --> a (FIN). Source was not an input");
    expect_failure([&] { KOVA_CRG_EDGE_INFO_RECORDERS::hierarchy_chain({}); },
                   "!inst_range.empty()");

    // The first path recorded between two ports stands.
    const KOVA_PORT* o = db->get_module(d.big.id)->find_port("o");
    const KOVA_INSTANCE* s1 = db->get_instance(d.s1.id);
    for (const KOVA_INSTANCE* via : {s0, s1}) {
        ctx.path = {{i0, nullptr, -1},
                    {nullptr, via->get_inst_port_by_index(0), 0},
                    {nullptr, via->get_inst_port_by_index(1), 1},
                    {o, nullptr, 2}};
        EXPECT_FALSE(
            KOVA_CRG_EDGE_INFO_RECORDERS::record_mux_path(data, KOVA_CRG_TRACE_VIEW(3, &ctx)));
    }
    ASSERT_EQ(data.m_mux_input_data.size(), 1u);
    EXPECT_EQ(data.m_mux_input_data.at({i0, o}).front().inst_path.front(), s0);
}

// Molecule records are kept in ascending length, equal lengths in arrival order, each record
// with the length the table of its own direction gave it first.
TEST(EdgeInfoRecorders, MoleculeRecordsInOrderOfLength) {
    EDGE_DEVICE d;
    KOVA_DB* db = d.finish();
    const KOVA_INSTANCE* m0 = db->get_instance(d.m0.id);
    const KOVA_PORT* ti = db->get_module(d.tmol.id)->find_port("ti");
    KOVA_CRG_EDGE_INFO_DATA data;
    KOVA_CRG_EDGE_INFO_RECORDERS::TM_LENGTHS input, output;
    std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>> lengths;
    KOVA_CRG_TRACE_CONTEXT ctx;
    // Ends at m0:a after one inst port, or at m0:b after two (m0:z, then m0:b).
    auto record = [&](KOVA_CRG_EDGE_INFO_RECORDERS::TM_LENGTHS& table, bool longer, int extra) {
        ctx.path = {{ti, nullptr, -1}};
        for (int k = 0; k < extra; ++k)
            ctx.path.push_back({nullptr, m0->get_inst_port_by_index(2),
                                static_cast<int64_t>(ctx.path.size() - 1)});
        ctx.path.push_back({nullptr, m0->get_inst_port_by_index(longer ? 1 : 0),
                            static_cast<int64_t>(ctx.path.size() - 1)});
        EXPECT_TRUE(KOVA_CRG_EDGE_INFO_RECORDERS::record_timing_molecule(
            data, table, lengths, ti,
            KOVA_CRG_TRACE_VIEW(static_cast<int64_t>(ctx.path.size() - 1), &ctx)));
    };
    record(input, true, 1);   // b, length 2
    record(input, false, 0);  // a, length 1
    record(input, true, 4);   // b again: keeps its first length 2
    record(output, false, 4); // a in the other direction: length 5
    std::vector<std::string> order;
    for (const KOVA_CRG_INST_PATH_PORT& rec : data.m_timing_molecule_port_to_mux_ports.at(ti)) {
        EXPECT_EQ(rec.inst_path, std::vector<KOVA_INSTANCE*>{db->get_instance(d.m0.id)});
        order.push_back(rec.port->get_name());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b", "a"}));
    EXPECT_EQ(data.m_mux_port_to_timing_molecule_ports.size(), 2u);
}

// A debug context of mode 0 runs only the top-level traces of its port, printed, and dumps
// the top-level data; any other mode traces nothing.
TEST_F(EdgeInfoTest, DebugContextTracesOnlyItsPort) {
    db = d.finish();
    std::vector<const KOVA_INSTANCE*> path{inst(d.ipr_i), inst(d.h), inst(d.tm)};
    const KOVA_UNFOLDED_INST_PORT tm_in(db->intern_path(path), inst(d.tm)->get_inst_port_by_index(0));
    KOVA_ROUTE::DETAIL::DEBUG_CTX debug(0, tm_in, {inst(d.tm)});
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    std::vector<std::string> lines;
    {
        KOVA_REPORT_CAPTURE capture;
        info = std::make_unique<KOVA_CRG_EDGE_INFO>(db, &debug);
        lines = capture.lines(KOVA_REPORT::SEVERITY::DEBUG);
    }
    std::cout.rdbuf(old);
    EXPECT_EQ(debug.num_pending(), 1u) << "the trace follows its own copy";
    const KOVA_CRG_EDGE_INFO_DATA& data = info->get_data();
    EXPECT_TRUE(data.m_mux_input_data.empty());
    EXPECT_TRUE(data.m_timing_molecule_port_to_mux_ports.empty());
    ASSERT_EQ(data.m_mux_port_to_ip_root_ports.size(), 1u);
    EXPECT_EQ(data.m_mux_port_to_ip_root_ports.begin()->first.port, port(d.topmux, "in"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Tracing outwards from port in on TOPMUX(primitive)"),
              1);
    EXPECT_EQ(lines.back(), "End Top Level Data:-");
    EXPECT_EQ(lines[lines.size() - 2], "IP Root module: IPR, Port: pi, Mux: h/tm:in (TOPMUX)");

    KOVA_ROUTE::DETAIL::DEBUG_CTX follow(1, tm_in);
    KOVA_REPORT_CAPTURE capture;
    KOVA_CRG_EDGE_INFO quiet(db, &follow);
    EXPECT_TRUE(quiet.get_data().m_mux_port_to_ip_root_ports.empty());
    EXPECT_TRUE(capture.lines(KOVA_REPORT::SEVERITY::DEBUG).empty());
}

} // namespace
