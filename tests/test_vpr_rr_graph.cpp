// VPR routing-resource graphs: the reader, the device built from a graph, its legacy values
// against VPR's, the JSON description and the refusal of bad input.
#include "devices/json/kova_device_json.h"
#include "devices/vpr/kova_vpr_fast.h"
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A small graph, one element a line so that messages can name lines. A 6 x 6 grid: io on the
// edges, EMPTY corners, clb inside, and a block "tall" two rows high at (1, 1)..(1, 2).
// Segments: 0 of length 1, 1 of length 4.
struct FIXTURE {
    std::vector<std::string> nodes, edges;

    int wire(bool chanx, bool inc, int xlow, int ylow, int xhigh, int yhigh, int segment) {
        const int id = int(nodes.size());
        nodes.push_back(
            "<node id=\"" + std::to_string(id) + "\" type=\"" + (chanx ? "CHANX" : "CHANY") +
            "\" direction=\"" + (inc ? "INC_DIR" : "DEC_DIR") + "\" capacity=\"1\"><loc xlow=\"" +
            std::to_string(xlow) + "\" ylow=\"" + std::to_string(ylow) + "\" xhigh=\"" +
            std::to_string(xhigh) + "\" yhigh=\"" + std::to_string(yhigh) +
            "\" ptc=\"0\"/><segment segment_id=\"" + std::to_string(segment) + "\"/></node>");
        return id;
    }
    int pin(const char* type, int x, int y, int ptc) {
        const int id = int(nodes.size());
        nodes.push_back("<node id=\"" + std::to_string(id) + "\" type=\"" + type +
                        "\" capacity=\"1\"><loc xlow=\"" + std::to_string(x) + "\" ylow=\"" +
                        std::to_string(y) + "\" xhigh=\"" + std::to_string(x) + "\" yhigh=\"" +
                        std::to_string(y) + "\" ptc=\"" + std::to_string(ptc) +
                        "\" side=\"TOP\"/></node>");
        return id;
    }
    void edge(int from, int to) {
        edges.push_back("<edge src_node=\"" + std::to_string(from) + "\" sink_node=\"" +
                        std::to_string(to) + "\" switch_id=\"0\"/>");
    }

    // The line of node `id` in text().
    static int node_line(int id) { return NODES_LINE + 1 + id; }

    std::string text() const {
        std::ostringstream s;
        s << "<?xml version=\"1.0\"?>\n<rr_graph tool_name=\"vpr\">\n"
          << "<switches><switch id=\"0\" name=\"sw\" type=\"mux\"/></switches>\n"
          << "<segments><segment id=\"0\" length=\"1\" name=\"L1\"/><segment id=\"1\" "
             "length=\"4\" name=\"L4\"/></segments>\n"
          << "<block_types><block_type id=\"0\" name=\"EMPTY\" width=\"1\" height=\"1\"/>"
             "<block_type id=\"1\" name=\"io\" width=\"1\" height=\"1\"/><block_type id=\"2\" "
             "name=\"clb\" width=\"1\" height=\"1\"/><block_type id=\"3\" name=\"tall\" "
             "width=\"1\" height=\"2\"/></block_types>\n<grid>\n";
        for (int x = 0; x < 6; ++x)
            for (int y = 0; y < 6; ++y) {
                const bool edge_x = x == 0 || x == 5, edge_y = y == 0 || y == 5;
                const int type = edge_x && edge_y   ? 0
                                 : edge_x || edge_y ? 1
                                 : x == 1 && y <= 2 ? 3
                                                    : 2;
                s << "<grid_loc x=\"" << x << "\" y=\"" << y << "\" block_type_id=\"" << type
                  << "\" width_offset=\"0\" height_offset=\"" << (type == 3 ? y - 1 : 0)
                  << "\"/>\n";
            }
        s << "</grid>\n<rr_nodes>\n"; // line NODES_LINE
        for (const std::string& n : nodes)
            s << n << "\n";
        s << "</rr_nodes>\n<rr_edges>\n";
        for (const std::string& e : edges)
            s << e << "\n";
        s << "</rr_edges>\n</rr_graph>\n";
        return s.str();
    }

    static constexpr int NODES_LINE = 6 + 36 + 2;
};

std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A file of `text` in the temporary folder, removed after (a plain file's windows are read by
// the fast reader's tasks).
struct TEMP_FILE {
    std::string path;
    TEMP_FILE(const std::string& text, const std::string& name)
        : path((std::filesystem::temp_directory_path() /
                ("kova-vpr-test-" + std::to_string(::getpid()) + "-" + name))
                   .string()) {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TEMP_FILE() {
        std::error_code e;
        std::filesystem::remove(path, e);
    }
};

KOVA_VPR_GRAPH read_as_file(const std::string& text, const std::string& name) {
    return kova_read_vpr_rr_graph(TEMP_FILE(text, name).path);
}

struct LEGACY {
    uint16_t xlow, ylow;
    unsigned length;
    KOVA_DIRECTION dir;
};

LEGACY legacy_of(const KOVA_DEVICE& dev, uint32_t node) {
    const KOVA_ROUTING_BUILDER_NODE* n = dev.graph->get_node(node);
    return {n->get_legacy_xlow(), n->get_legacy_ylow(), n->get_legacy_length(), n->get_direction()};
}

void augment(KOVA_DEVICE& dev, unsigned max_threads = 2) {
    KOVA_REPORT_CAPTURE capture;
    KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), max_threads, true, true,
                                            true);
    EXPECT_EQ(capture.text(KOVA_REPORT::SEVERITY::WARN), "") << "every wire lies in a sector";
}

// Wires of lengths 1 and 4 in both directions of both channel kinds, wires cut short at the
// grid's edges, and pins of the two cells of a tall block: each gets its legacy values from the
// cell that owns it and the wires it drives where it ends, and those agree with VPR's.
TEST(VprRrGraph, WiresAndPinsGetVprCoordinates) {
    FIXTURE f;
    struct CASE {
        const char* what;
        int id;
        LEGACY expected;
    };
    std::vector<CASE> cases;
    auto add = [&](const char* what, int id, LEGACY e) { cases.push_back({what, id, e}); };
    // Each wire drives one wire that starts where it ends (and an input pin on its way).
    const int h1_inc = f.wire(true, true, 2, 1, 2, 1, 0);  // owner (1, 2)
    const int v_at_2 = f.wire(false, true, 2, 2, 2, 2, 0); // owner (2, 2), ends at sb (2, 2)
    f.edge(h1_inc, v_at_2);
    f.edge(h1_inc, f.pin("IPIN", 2, 1, 3));
    add("H1 right", h1_inc, {2, 2, 1, KOVA_DIRECTION_RIGHT});
    add("V1 up", v_at_2, {2, 2, 1, KOVA_DIRECTION_UP});
    f.edge(v_at_2, f.wire(true, true, 3, 2, 3, 2, 0)); // owner (2, 3)

    const int h4_dec = f.wire(true, false, 1, 2, 4, 2, 1);  // owner (4, 3), ends at sb 0
    const int v_left = f.wire(false, false, 0, 2, 0, 2, 0); // owner (0, 3)
    f.edge(h4_dec, v_left);
    f.edge(h4_dec, f.pin("IPIN", 3, 3, 0));
    add("H4 left", h4_dec, {1, 3, 4, KOVA_DIRECTION_LEFT});

    const int v4_inc = f.wire(false, true, 3, 1, 3, 4, 1); // owner (3, 1), ends at sb (3, 4)
    f.edge(v4_inc, f.wire(true, true, 4, 4, 4, 4, 0));     // owner (3, 5)
    add("V4 up", v4_inc, {3, 1, 4, KOVA_DIRECTION_UP});

    const int v1_dec = f.wire(false, false, 1, 3, 1, 3, 0); // owner (1, 4), ends at sb (1, 2)
    f.edge(v1_dec, f.wire(true, false, 1, 2, 1, 2, 0));     // owner (1, 3)
    add("V1 down", v1_dec, {1, 3, 1, KOVA_DIRECTION_DOWN});

    // Length-4 wires cut short by the grid: span 2 at the right, left and bottom edges.
    const int cut_right = f.wire(true, true, 3, 0, 4, 0, 1); // owner (2, 1), ends at sb 4
    f.edge(cut_right, f.wire(false, true, 4, 1, 4, 1, 0));   // owner (4, 1)
    add("H4 right cut at the right edge", cut_right, {3, 1, 2, KOVA_DIRECTION_RIGHT});
    const int cut_left = f.wire(true, false, 1, 3, 2, 3, 1); // owner (2, 4), ends at sb 0
    f.edge(cut_left, f.wire(false, true, 0, 4, 0, 4, 0));    // owner (0, 4)
    add("H4 left cut at the left edge", cut_left, {1, 4, 2, KOVA_DIRECTION_LEFT});
    const int cut_bottom = f.wire(false, false, 2, 1, 2, 2, 1); // owner (2, 3), ends at sb (2, 0)
    f.edge(cut_bottom, cut_right);
    add("V4 down cut at the bottom edge", cut_bottom, {2, 1, 2, KOVA_DIRECTION_DOWN});

    // The tall block's pins sit on the instance of their own row; SOURCE and SINK are dropped.
    const int low = f.pin("IPIN", 1, 1, 0), high = f.pin("OPIN", 1, 2, 5);
    const int source = int(f.nodes.size());
    f.nodes.push_back("<node id=\"" + std::to_string(source) +
                      "\" type=\"SOURCE\" capacity=\"1\"><loc xlow=\"1\" ylow=\"1\" xhigh=\"1\" "
                      "yhigh=\"2\" ptc=\"1\"/></node>");
    f.edge(source, high);
    f.edge(high, low);
    add("tall block, lower pin", low, {1, 1, 0, KOVA_DIRECTION_NONE});
    add("tall block, upper pin", high, {1, 2, 0, KOVA_DIRECTION_NONE});

    const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph_text(f.text(), "fixture.xml");
    EXPECT_EQ(g.counts.source, 1u);
    EXPECT_EQ(g.counts.edges, f.edges.size());
    EXPECT_EQ(g.counts.kept_edges, f.edges.size() - 1);
    EXPECT_EQ(g.block_types[3].module, "tall");
    KOVA_DEVICE dev = kova_build_vpr_device(g);
    augment(dev);
    // Node ids before the SOURCE are the builder's node indices.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        const LEGACY got = legacy_of(dev, uint32_t(c.id));
        EXPECT_EQ(got.xlow, c.expected.xlow);
        EXPECT_EQ(got.ylow, c.expected.ylow);
        EXPECT_EQ(got.length, c.expected.length);
        if (c.expected.dir != KOVA_DIRECTION_NONE) {
            EXPECT_EQ(got.dir, c.expected.dir);
        }
    }
    EXPECT_EQ(dev.graph->get_node(uint32_t(high))->get_name(), "fabric/x1_y2:OPIN5");
    EXPECT_EQ(dev.graph->get_node(uint32_t(cut_bottom))->get_name(), "fabric/x2_y3:V4_down_0");
    // The comparison's rule (VPR's xlow, ylow + 1 for H wires, span) says the same of every wire
    // of the table, the wires they drive included.
    size_t checked = 0;
    for (const KOVA_VPR_WIRE& w : g.wires) {
        const KOVA_VPR_EXPECTED e = kova_vpr_expected(w);
        const LEGACY got = legacy_of(dev, w.node);
        for (const CASE& c : cases)
            if (c.id == int(w.vpr_id)) {
                ++checked;
                EXPECT_EQ(e.xlow, got.xlow) << c.what;
                EXPECT_EQ(e.ylow, got.ylow) << c.what;
                EXPECT_EQ(e.length, got.length) << c.what;
            }
    }
    EXPECT_EQ(checked, cases.size() - 2);
}

// The same graph compressed, or left to the streaming reader, reads the same; the device's
// description builds the same device.
TEST(VprRrGraph, GzipAndJsonDescriptionGiveTheSameDevice) {
    FIXTURE f;
    const int a = f.wire(true, true, 1, 1, 4, 1, 1), b = f.wire(false, true, 4, 2, 4, 2, 0);
    f.edge(a, b);
    f.edge(a, f.pin("IPIN", 2, 2, 7));
    f.edge(f.pin("OPIN", 3, 1, 2), a);
    const std::string text = f.text();
    const KOVA_VPR_GRAPH plain = kova_read_vpr_rr_graph_text(text, "f.xml");
    const KOVA_VPR_GRAPH zipped = kova_read_vpr_rr_graph_text(gzip(text), "f.xml.gz");
    // A comment is left to the streaming reader, which reads what the fast one does.
    std::string commented = text;
    commented.insert(commented.find("<rr_nodes>") + 10, "<!-- <node id=\"99\"/> -->");
    // An element in <rr_nodes> that is no <node> is passed over.
    commented.insert(commented.find("</rr_nodes>"), "<meta name=\"x\"><loc xlow=\"9\"/></meta>\n");
    // A reference the fast reader leaves to the streaming one (a well-formed one is read).
    commented.replace(commented.find("name=\"L4\""), 9, "name=\"L&amp;4\"");
    const KOVA_VPR_GRAPH streamed = kova_read_vpr_rr_graph_text(commented, "c.xml");
    for (const KOVA_VPR_GRAPH* other : {&zipped, &streamed}) {
        ASSERT_EQ(other->nodes.size(), plain.nodes.size());
        for (size_t k = 0; k < plain.nodes.size(); ++k) {
            EXPECT_EQ(other->nodes[k].cell, plain.nodes[k].cell);
            EXPECT_EQ(other->nodes[k].port, plain.nodes[k].port);
        }
        EXPECT_EQ(other->edges, plain.edges);
        ASSERT_EQ(other->wires.size(), plain.wires.size());
        EXPECT_EQ(other->wires.back().xhigh, 4u);
        EXPECT_EQ(other->block_types[3].wire_ports, plain.block_types[3].wire_ports);
    }
    EXPECT_EQ(streamed.segment_names[1], "L&4");

    std::ostringstream json;
    kova_write_vpr_device_json(plain, json);
    KOVA_DEVICE built = kova_build_vpr_device(plain);
    KOVA_DEVICE read = kova_read_device_text(json.str(), "f.json");
    augment(built);
    augment(read);
    ASSERT_EQ(read.graph->get_num_nodes(), built.graph->get_num_nodes());
    ASSERT_EQ(read.graph->get_num_edges(), built.graph->get_num_edges());
    for (uint32_t k = 0; k < built.graph->get_num_nodes(); ++k) {
        const KOVA_ROUTING_BUILDER_NODE *x = built.graph->get_node(k), *y = read.graph->get_node(k);
        EXPECT_EQ(x->get_name(), y->get_name());
        EXPECT_EQ(x->get_legacy_xlow(), y->get_legacy_xlow());
        EXPECT_EQ(x->get_legacy_ylow(), y->get_legacy_ylow());
        EXPECT_EQ(x->get_legacy_length(), y->get_legacy_length());
        EXPECT_EQ(x->get_legacy_i(), y->get_legacy_i());
    }
    EXPECT_EQ(legacy_of(built, uint32_t(a)).length, 4u);
}

// Wires that drive wires far away in the node order: the driven wire's values are written by
// another part of the parallel pass than the one that reads it as a fan-out. Every node gets
// the same values at one thread and at eight (and the sanitizer builds see no race).
TEST(VprRrGraph, WiresDrivingWiresOfOtherPartsGetTheSameValuesAtAnyThreadCap) {
    FIXTURE f;
    constexpr int N = 20000; // two grains of the pass
    for (int k = 0; k < N; ++k)
        f.wire(true, true, 2, 1, 2, 1, 0);
    for (int k = 0; k < N; ++k)
        f.wire(false, true, 2, 2, 2, 2, 0);
    for (int k = 0; k < N; ++k)
        f.edge(k, N + k);
    const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph_text(f.text(), "far.xml");
    KOVA_DEVICE one = kova_build_vpr_device(g), many = kova_build_vpr_device(g);
    augment(one, 1);
    augment(many, 8);
    ASSERT_EQ(one.graph->get_num_nodes(), many.graph->get_num_nodes());
    size_t differ = 0;
    for (uint32_t k = 0; k < one.graph->get_num_nodes(); ++k) {
        const KOVA_ROUTING_BUILDER_NODE *x = one.graph->get_node(k), *y = many.graph->get_node(k);
        differ += x->get_legacy_xlow() != y->get_legacy_xlow() ||
                  x->get_legacy_ylow() != y->get_legacy_ylow() ||
                  x->get_legacy_length() != y->get_legacy_length() ||
                  x->get_direction() != y->get_direction() ||
                  x->get_legacy_i() != y->get_legacy_i() || x->is_boundary() != y->is_boundary();
    }
    EXPECT_EQ(differ, 0u);
    const LEGACY first = legacy_of(many, 0), last = legacy_of(many, 2 * N - 1);
    EXPECT_EQ(first.xlow, 2u);
    EXPECT_EQ(first.ylow, 2u);
    EXPECT_EQ(first.dir, KOVA_DIRECTION_RIGHT);
    EXPECT_EQ(last.dir, KOVA_DIRECTION_UP);
}

// A graph of many windows (some nodes out of id order, edges of SOURCE and SINK nodes left
// out): the fast reader reads the same graph at one thread and at eight as the streaming
// reader; a window that the fast reader does not take, or a bad node in a late window, leaves
// the input to the streaming reader, which reads it or names the line.
TEST(VprRrGraph, ManyWindowsReadAsTheStreamingReaderReadsThem) {
    FIXTURE f;
    constexpr int N = 12000; // about 2 MB of nodes, 1 MB of edges
    for (int k = 0; k < N; ++k) {
        f.wire(true, k % 2 == 0, 1 + k % 3, 1 + k % 4, 2 + k % 3, 1 + k % 4, k % 2);
        f.pin(k % 3 ? "IPIN" : "SINK", 2, 2, k % 50);
    }
    std::swap(f.nodes[5], f.nodes[2 * N - 7]); // ids 5 and 2N - 7 out of file order
    for (int k = 0; k + 1 < 2 * N; ++k)
        f.edge(k, (k * 7919 + 1) % (2 * N));
    const std::string text = f.text();
    const KOVA_VPR_GRAPH streamed =
        kova_read_vpr_rr_graph_text(text + "<!-- the streaming reader's -->", "s.xml");
    EXPECT_FALSE(streamed.fast);
    auto same = [&streamed](const KOVA_VPR_GRAPH& g, const char* what, bool fast = true) {
        EXPECT_EQ(g.fast, fast) << what;
        ASSERT_EQ(g.nodes.size(), streamed.nodes.size()) << what;
        for (size_t k = 0; k < g.nodes.size(); ++k) {
            ASSERT_EQ(g.nodes[k].cell, streamed.nodes[k].cell) << what << ", node " << k;
            ASSERT_EQ(g.nodes[k].port, streamed.nodes[k].port) << what << ", node " << k;
        }
        EXPECT_EQ(g.edges, streamed.edges) << what;
        ASSERT_EQ(g.wires.size(), streamed.wires.size()) << what;
        for (size_t k = 0; k < g.wires.size(); ++k)
            ASSERT_EQ(g.wires[k].vpr_id, streamed.wires[k].vpr_id) << what;
        EXPECT_EQ(g.counts.edges, streamed.counts.edges) << what;
        EXPECT_EQ(g.counts.kept_edges, streamed.counts.kept_edges) << what;
        EXPECT_EQ(g.counts.sink, streamed.counts.sink) << what;
    };
    EXPECT_GT(streamed.counts.edges, streamed.counts.kept_edges);
    for (size_t threads : {1, 8}) {
        KOVA_PAR::THREAD_CAP cap(threads);
        same(kova_read_vpr_rr_graph_text(text, "f.xml"), "fast");
        same(kova_read_vpr_rr_graph_text(gzip(text), "f.xml.gz"), "fast, gzip");
        same(read_as_file(text, "f.xml"), "fast, plain file");
        same(read_as_file(gzip(text), "f.xml.gz"), "fast, gzip file");
        same(read_as_file(text + "<!-- the streaming reader's -->", "c.xml"),
             "a plain file with a comment", false);
    }
    // A reference in the last edge: its window is the streaming reader's.
    std::string referenced = text;
    referenced.replace(referenced.rfind("switch_id=\"0\""), 13, "switch_id=\"&#48;\"");
    same(kova_read_vpr_rr_graph_text(referenced, "r.xml"), "a reference in a late window", false);
    // A bad node late in the file: the message has its line.
    std::string bad = text;
    const int late = 2 * N - 99; // an IPIN
    const std::string loc = "<loc xlow=\"2\" ylow=\"2\"";
    bad.replace(bad.find(loc, bad.find("<node id=\"" + std::to_string(late) + "\"")), loc.size(),
                "<loc xlow=\"2\" ylow=\"99\"");
    const TEMP_FILE bad_file(bad, "b.xml");
    for (const bool file : {false, true})
        try {
            if (file)
                kova_read_vpr_rr_graph(bad_file.path);
            else
                kova_read_vpr_rr_graph_text(bad, "b.xml");
            ADD_FAILURE() << "a node outside the grid is read";
        } catch (const KOVA_DEVICE_ERROR& e) {
            EXPECT_EQ(std::string(e.what()).rfind((file ? bad_file.path : "b.xml") + ":" +
                                                      std::to_string(FIXTURE::node_line(late)) +
                                                      ": node " + std::to_string(late) +
                                                      " (IPIN): ",
                                                  0),
                      0u)
                << e.what();
        }
}

// A plain file that shrinks while it is read (after the first batch of windows, at one thread
// and at eight) is refused with the file's name, and no graph; a read that ends before the
// file's size at its opening is never taken for the file's end.
TEST(VprRrGraph, AFileThatShrinksWhileItIsReadIsRefused) {
    FIXTURE f;
    constexpr int N = 12000; // several batches of windows at one thread
    for (int k = 0; k < N; ++k)
        f.wire(true, k % 2 == 0, 1 + k % 3, 1 + k % 4, 2 + k % 3, 1 + k % 4, k % 2);
    for (int k = 0; k + 1 < N; ++k)
        f.edge(k, k + 1);
    const std::string text = f.text();
    for (const size_t threads : {1, 8})
        for (const size_t left : {size_t(0), text.size() / 2, text.size() - 1}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(left) +
                         " bytes left");
            KOVA_PAR::THREAD_CAP cap(threads);
            const TEMP_FILE file(text, "shrinks.xml");
            bool shrunk = false;
            kova_vpr::file_batch_hook() = [&] {
                if (!shrunk) {
                    ASSERT_EQ(::truncate(file.path.c_str(), off_t(left)), 0);
                }
                shrunk = true;
            };
            try {
                kova_read_vpr_rr_graph(file.path);
                ADD_FAILURE() << "a shrunk file is read";
            } catch (const KOVA_DEVICE_ERROR& e) {
                EXPECT_EQ(std::string(e.what()),
                          file.path +
                              ": read error: the file became shorter while it was read (it had " +
                              std::to_string(text.size()) + " bytes)");
            }
            kova_vpr::file_batch_hook() = nullptr;
            EXPECT_TRUE(shrunk);
        }
}

// Nodes and edges spelled as XML allows (the fast reader lays plain ones out itself and leaves
// the rest to pugixml or to the streaming reader): each reads as the streaming reader reads it,
// or is refused with the streaming reader's message.
TEST(VprRrGraph, NodeAndEdgeSpellingsReadAsTheStreamingReaderReadsThem) {
    const char* const spellings[] = {
        "<edge src_node='A' sink_node='B' switch_id='0'/>",
        "<edge\tsrc_node=\"A\"  sink_node=\"B\"\n switch_id=\"0\" />",
        "<edge src_node=\"A\" sink_node=\"B\"/><edge src_node=\"B\" sink_node=\"A\"/>",
        "<edge src_node=\"A\" sink_node=\"B\" switch_id=\"0\"></edge>",
        "<edge src_node = \"A\" sink_node=\"B\"/>",
        "<edge src_node=\"A\" sink_node=\"B\" note=\"a\tb\"/>",
        "<edge src_node=\"A\" sink_node=\"B\" note=\"x > y\" _:x.-1=\"\"/>",
        "<edge src_node=\"A\" sink_node=\"B\"/>text",
        "<edges src_node=\"A\" sink_node=\"B\"/>",
        "<edge src_node=\"A\" sink_node=\"B\" src_node=\"A\"/>",
        "<edge src_node=\"A\"sink_node=\"B\"/>",
        "<edge src_node=\"A\" sink_node=\"B\" 1x=\"\"/>",
        "<edge src_node=\"A\" sink_node=\"<B\"/>",
        "<edge src_node=\"A\"/>",
        "<edge src_node=\"A\" sink_node=\"B\">\n </edge>",
        "<edge src_node=\"A\" sink_node=\"B\"></edge >",
        "<edge src_node=\"A\" sink_node=\"B\"><x/></edge>",
        "<edge src_node=\"A\" sink_node=\"B\">x</edge>",
        "<edge src_node=\"A\" sink_node=\"B\">\n<metadata>\n<meta name=\"fasm\"> t.sb[0] > "
        "x</meta>\n"
        "</metadata>\n</edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><metadata><meta/></metadata ></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><metadata><meta>t</metadata></meta></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><metadata><meta>t</meta></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><metadata><meta>t</mate></metadata></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><a><b><c><d><e><f><g><h><i/></h></g></f></e></d></c>"
        "</b></a></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><m v=\"a\tb\"/></edge>",
        "<edge src_node=\"A\" sink_node=\"B\" switch_id=\"0\"><m a=\"1\" a=\"2\"/></edge>",
        "<edge src_node=\"A\" sink_node=\"B\"><m>x</m><a><b c=\"1\" c=\"1\"/></a></edge>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/><metadata><meta name=\"a\" name=\"b\"/></metadata></node>",
        "<edge src_node=\"A\" sink_node=\"B\"><m>a</m>b</edge>",
        "<edge src_node=\"0A\" sink_node=\"B\"/>",
        "<edge src_node=\"A\" sink_node=\"4294967295\"/>",
        "<edge src_node=\"A\" sink_node=\"99999999999999999999\"/>",
        "<edge src_node=\"A\" sink_node=\"B \"/>",
        "<edge src_node=\"A\" sink_node=\"\"/>",
        // Nodes: # is the node's id.
        "<node id='#' type='IPIN'><loc xlow='2' ylow='2' xhigh='2' yhigh='2' ptc='3'/></node>",
        "<node id=\"#\" type=\"IPIN\">\n <loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/>\n <timing R=\"0\" C=\"0\"/>\n</node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"></loc></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/></node >",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/>x</node>",
        "<node id=\"#\" type=\"IPIN\"><metadata><meta name=\"a\"/></metadata><loc xlow=\"2\" "
        "ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"3\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/></nodes>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\" ptc=\"3\"/></node>",
        "<node id=\"#\" type=\"IPIN\"/>",
        "<nodes id=\"#\" type=\"IPIN\"/>",
        // A <loc> or <segment> given twice: the last one counts, and each must be sound.
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"99\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"3\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"x\"/><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"3\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"x\"/></node>",
        "<node id=\"#\" type=\"CHANX\" direction=\"INC_DIR\"><segment segment_id=\"7\"/>"
        "<loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"0\"/><segment "
        "segment_id=\"1\"/></node>",
        "<node id=\"#\" type=\"CHANX\" direction=\"INC_DIR\"><segment segment_id=\"1\"/>"
        "<loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" ptc=\"0\"/></node>",
        "<node id=\"#\" type=\"CHANX\" direction=\"BI_DIR\"><loc xlow=\"2\" ylow=\"2\" "
        "xhigh=\"2\" yhigh=\"2\" ptc=\"0\"/><segment segment_id=\"1\"/></node>",
        "<node id=\"#\" type=\"CHANY\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"0\"/><segment segment_id=\"0\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"4294967295\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"0000000000003\"/></node>",
        "<node id=\"#\" type=\"IPIN\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" "
        "ptc=\"3\"/></node>",
        "<node id=\"#\" type=\"ipin\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" yhigh=\"2\" "
        "ptc=\"3\"/></node>",
        "<node type=\"IPIN\" id=\"#\" extra=\"1\"><loc ptc=\"3\" yhigh=\"2\" xhigh=\"2\" "
        "ylow=\"2\" xlow=\"2\" layer_low=\"0\"/><metadata/></node>",
    };
    for (const char* spelling : spellings) {
        FIXTURE f;
        const int a = f.wire(true, true, 1, 1, 1, 1, 0), b = f.wire(false, true, 1, 2, 1, 2, 0);
        f.edge(b, a);
        std::string e = spelling;
        if (e.find("<node") == 0) {
            for (size_t at; (at = e.find('#')) != std::string::npos;)
                e.replace(at, 1, std::to_string(f.nodes.size()));
            f.nodes.push_back(e);
            e = "<edge src_node=\"A\" sink_node=\"B\"/>";
        }
        for (size_t at; (at = e.find('A')) != std::string::npos;)
            e.replace(at, 1, std::to_string(a));
        for (size_t at; (at = e.find('B')) != std::string::npos;)
            e.replace(at, 1, std::to_string(b));
        f.edges.push_back(e);
        const std::string text = f.text();
        std::string fast_error, streamed_error;
        KOVA_VPR_GRAPH fast, streamed;
        try {
            fast = kova_read_vpr_rr_graph_text(text, "e.xml");
        } catch (const KOVA_DEVICE_ERROR& x) {
            fast_error = x.what();
        }
        try {
            streamed = kova_read_vpr_rr_graph_text(text + "<!---->", "e.xml");
        } catch (const KOVA_DEVICE_ERROR& x) {
            streamed_error = x.what();
        }
        EXPECT_EQ(fast_error, streamed_error) << spelling;
        EXPECT_FALSE(streamed.fast) << spelling;
        // What reads is the fast reader's to read: plain, or through pugixml.
        EXPECT_EQ(fast.fast, fast_error.empty()) << spelling;
        EXPECT_EQ(fast.edges, streamed.edges) << spelling;
        EXPECT_EQ(fast.counts.edges, streamed.counts.edges) << spelling;
        EXPECT_EQ(fast.counts.ipin, streamed.counts.ipin) << spelling;
        ASSERT_EQ(fast.nodes.size(), streamed.nodes.size()) << spelling;
        for (size_t k = 0; k < fast.nodes.size(); ++k)
            EXPECT_EQ(fast.nodes[k].port, streamed.nodes[k].port) << spelling;
    }
}

// An element spelled otherwise among many of VPR's own shape (the fast reader matches each
// element against the shapes of those before it, and takes values at the length they had last):
// the graph reads as the streaming reader reads it, or is refused with its message, whether the
// text lies in memory or in a file.
TEST(VprRrGraph, ASpellingAmongManyOfOneShapeReadsAsTheStreamingReaderReadsIt) {
    // VPR's own edges: attributes in name order, an end tag, or metadata inside (whose text is
    // a value of the edge's shape). N and M are the ends.
    const std::string usual = "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"></edge>";
    const std::string with_metadata = "<edge src_node=\"N\" sink_node=\"M\" switch_id=\"0\">\n"
                                      "<metadata>\n<meta name=\"fasm\"> t.sb_0.s[N]</meta>\n"
                                      "</metadata>\n</edge>";
    auto metadata = [](const std::string& text) {
        return "<edge src_node=\"N\" sink_node=\"M\" switch_id=\"0\">\n<metadata>\n<meta "
               "name=\"fasm\">" +
               text + "</meta>\n</metadata>\n</edge>";
    };
    const std::string texts[] = {
        metadata(" t.s[0] > u"),
        metadata("a]]b"),
        metadata("a]]>b"),
        metadata("a&amp;b"),
        metadata("a\tb\nc"),
        metadata("a\x01b"),
        metadata("\xC3\xA9"),
        metadata(""),
        metadata("  "),
        metadata(std::string(300, 'x')),
        metadata("x]"),
        "<edge src_node=\"N\" sink_node=\"M\" switch_id=\"0\">\n<metadata>\n<meta "
        "name=\"fasm\">x</meta><meta name=\"b\">y</meta>\n</metadata>\n</edge>",
        "<edge src_node=\"N\" sink_node=\"M\" switch_id=\"0\"></edge>",
    };
    const char* const spellings[] = {
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"/>",
        "<edge sink_node='M' src_node='N' switch_id='0'></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0'1\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0&amp;\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0]\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"\xC3\xA9\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\x01\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\t1\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"01234567890123456789012345\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"\"></edge>",
        "<edge sink_node=\"000000M\" src_node=\"N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"00000000M\" src_node=\"N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M \" src_node=\"N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\" src_node=\"-N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\" src_node=\"\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\" src_node=\"4294967295\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\"  src_node=\"N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" src_node=\"N\"></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\">\n</edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"><metadata><meta "
        "name=\"f\">a[0] &gt; b</meta></metadata></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"><metadata><meta "
        "name=\"f\">a]]>b</meta></metadata></edge>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"></edgf>",
        "<edge sink_node=\"M\" src_node=\"N\" switch_id=\"0\"></edge><!-- x -->",
        "<edge sink_node=\"M\" src_nodes=\"N\" switch_id=\"0\"></edge>",
        "<edge sink_node=\"M\" src_node=\"999999\" switch_id=\"0\"></edge>",
    };
    std::vector<std::pair<std::string, std::string>> cases; // usual, spelled otherwise
    for (const char* spelling : spellings)
        cases.emplace_back(usual, spelling);
    for (const std::string& text : texts)
        cases.emplace_back(with_metadata, text);
    for (const auto& [usual, spelling] : cases) {
        FIXTURE f;
        constexpr int N = 3000; // many windows' worth of edges
        for (int k = 0; k < 64; ++k)
            f.wire(true, k % 2 == 0, 1 + k % 3, 1 + k % 4, 2 + k % 3, 1 + k % 4, k % 2);
        auto spelled = [](std::string e, int src, int sink) {
            for (size_t at; (at = e.find('N')) != std::string::npos;)
                e.replace(at, 1, std::to_string(src));
            for (size_t at; (at = e.find('M')) != std::string::npos;)
                e.replace(at, 1, std::to_string(sink));
            return e;
        };
        for (int k = 0; k < N; ++k)
            f.edges.push_back(spelled(k == N / 2 ? spelling : usual, k % 64, (k * 37 + 5) % 64));
        if (&spelling == &cases.front().second ||
            &spelling == &cases[std::size(spellings)].second) { // the usual alone reads fast
            FIXTURE all = f;
            all.edges[N / 2] = spelled(usual, N / 2 % 64, (N / 2 * 37 + 5) % 64);
            const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph_text(all.text(), "e.xml");
            EXPECT_TRUE(g.fast);
            EXPECT_EQ(g.edges.size(), size_t(N));
        }
        const std::string text = f.text();
        auto read = [&text](int how, std::string& error) {
            try {
                if (how == 0)
                    return kova_read_vpr_rr_graph_text(text, "e.xml");
                if (how == 1)
                    return read_as_file(text, "e.xml");
                return kova_read_vpr_rr_graph_text(text + "<!---->", "e.xml");
            } catch (const KOVA_DEVICE_ERROR& x) {
                error = x.what();
            }
            return KOVA_VPR_GRAPH();
        };
        std::string streamed_error;
        const KOVA_VPR_GRAPH streamed = read(2, streamed_error);
        // The graph is sound but for the spelling: its nodes are read.
        EXPECT_EQ(streamed_error.find("): "), std::string::npos) << streamed_error;
        for (const size_t threads : {1, 4}) {
            KOVA_PAR::THREAD_CAP cap(threads);
            for (const int how : {0, 1}) {
                std::string error;
                const KOVA_VPR_GRAPH g = read(how, error);
                std::string shown = error;
                if (how == 1 && !shown.empty())
                    shown = "e.xml" + shown.substr(shown.find(':'));
                EXPECT_EQ(shown, streamed_error) << spelling << (how ? ", a file" : "");
                EXPECT_EQ(g.edges, streamed.edges) << spelling;
                EXPECT_EQ(g.counts.edges, streamed.counts.edges) << spelling;
            }
        }
    }
}

// Nodes of a few shapes, each read as the streaming reader reads it: a child <node> is passed
// over (its attributes are not the node's), and a node too long to learn the shape of leaves
// the shapes learnt before it as they were.
TEST(VprRrGraph, NodesOfManyShapesReadAsTheStreamingReaderReadsThem) {
    // Node k of a window of wires and pins; `shape` picks its spelling.
    auto node = [](int k, int shape) {
        const std::string id = std::to_string(k);
        if (k % 2 == 0 && shape != 2) // a wire
            return "<node id=\"" + id + "\" type=\"CHANX\" direction=\"" +
                   (k % 4 ? "DEC_DIR" : "INC_DIR") +
                   "\" capacity=\"1\"><loc xlow=\"2\" ylow=\"1\" xhigh=\"2\" yhigh=\"1\" "
                   "ptc=\"" +
                   std::to_string(k % 7) + "\"/><segment segment_id=\"0\"/>" +
                   (shape == 1 ? "<node id=\"" + std::to_string(k ^ 1) +
                                     "\" direction=\"DEC_DIR\" type=\"IPIN\"/>"
                               : std::string()) +
                   "</node>";
        // Shape 2: four spellings of pins, then one too long to learn, which holds a segment.
        std::string blanks = shape == 2 ? std::string(size_t(k % 5), ' ') : "";
        if (shape == 2 && k % 5 == 4)
            blanks = std::string(500, ' ') + "<segment segment_id=\"0\"/>";
        return "<node id=\"" + id +
               "\" type=\"IPIN\" capacity=\"1\"><loc xlow=\"2\" ylow=\"2\" xhigh=\"2\" "
               "yhigh=\"2\" ptc=\"" +
               std::to_string(k % 50) + "\"/>" + blanks + "</node>";
    };
    for (const int shape : {0, 1, 2}) {
        SCOPED_TRACE("shape " + std::to_string(shape));
        FIXTURE f;
        for (int k = 0; k < 4000; ++k)
            f.nodes.push_back(node(k, shape));
        for (int k = 0; k + 2 < 4000; k += 2)
            f.edge(k, k + 2);
        const std::string text = f.text();
        const KOVA_VPR_GRAPH streamed = kova_read_vpr_rr_graph_text(text + "<!---->", "n.xml");
        for (const size_t threads : {1, 4}) {
            KOVA_PAR::THREAD_CAP cap(threads);
            for (const bool file : {false, true}) {
                const KOVA_VPR_GRAPH g = file ? read_as_file(text, "n.xml")
                                              : kova_read_vpr_rr_graph_text(text, "n.xml");
                EXPECT_TRUE(g.fast);
                ASSERT_EQ(g.wires.size(), streamed.wires.size());
                for (size_t k = 0; k < g.wires.size(); ++k)
                    ASSERT_EQ(g.wires[k].inc, streamed.wires[k].inc) << "wire " << k;
                ASSERT_EQ(g.nodes.size(), streamed.nodes.size());
                for (size_t k = 0; k < g.nodes.size(); ++k)
                    ASSERT_EQ(g.nodes[k].port, streamed.nodes[k].port) << "node " << k;
                EXPECT_EQ(g.edges, streamed.edges);
            }
        }
    }
}

// A good graph of two wires, one driving the other, whose text the bad-input tables spoil one
// replacement at a time.
struct TWO_WIRES {
    std::string text;
    TWO_WIRES() {
        FIXTURE good;
        const int a = good.wire(true, true, 1, 1, 1, 1, 0);
        good.edge(a, good.wire(false, true, 1, 2, 1, 2, 0));
        text = good.text();
    }
    // The text with the first `from` replaced by `to`.
    std::string replaced(const std::string& from, const std::string& to) const {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    }
};

// Every bad input names the source, the line and the problem.
TEST(VprRrGraph, BadInputNamesFileLineAndProblem) {
    const TWO_WIRES two;
    const std::string& text = two.text;
    auto replaced = [&two](const std::string& from, const std::string& to) {
        return two.replaced(from, to);
    };
    const std::string first_node = std::to_string(FIXTURE::node_line(0));
    const std::string zipped = gzip(text);
    const struct {
        const char* what;
        std::string input;
        std::string message;
    } cases[] = {
        {"malformed XML", replaced("</rr_nodes>", "</rr_nodez>"),
         "g.xml:" + std::to_string(FIXTURE::node_line(2)) + ": malformed XML: mismatched tag"},
        {"unknown node type", replaced("type=\"CHANX\"", "type=\"MEDIUM\""),
         "g.xml:" + first_node + ": node 0: unknown node type \"MEDIUM\""},
        {"edge to a missing node", replaced("sink_node=\"1\"", "sink_node=\"9\""),
         "g.xml:" + std::to_string(FIXTURE::node_line(2) + 2) +
             ": edge 0 -> 9: there is no node 9"},
        {"not an rr graph", "<?xml version=\"1.0\"?>\n<html><body/></html>\n",
         "g.xml:2: not an rr graph: the document is <html>, not <rr_graph>"},
        {"grid of an unknown block type",
         "<rr_graph>\n<grid><grid_loc x=\"0\" y=\"0\" block_type_id=\"0\"/></grid>\n</rr_graph>\n",
         "g.xml:2: grid_loc (0, 0): unknown block type 0"},
        {"no nodes",
         "<rr_graph>\n<block_types><block_type id=\"0\" name=\"E\"/></block_types>\n"
         "<grid><grid_loc x=\"0\" y=\"0\" block_type_id=\"0\"/></grid>\n</rr_graph>\n",
         "not an rr graph: no <rr_nodes>"},
        {"truncated gzip", zipped.substr(0, zipped.size() / 2), ": truncated gzip data"},
        {"bidirectional wire", replaced("INC_DIR", "BI_DIR"),
         "g.xml:" + first_node + ": node 0: CHANX wire with direction \"BI_DIR\""},
        {"wire outside the grid", replaced("xhigh=\"1\"", "xhigh=\"6\""),
         "g.xml:" + first_node +
             ": node 0 (CHANX): its location (1, 1)..(6, 1) leaves the 6x6 grid"},
        {"wire without a driving switch block", replaced("xlow=\"1\"", "xlow=\"0\""),
         "g.xml:" + first_node +
             ": node 0 (CHANX): its driving switch block lies outside the 6x6 grid, at (0, 1)"},
        {"wire in the channel above the top row",
         replaced("ylow=\"1\" xhigh=\"1\" yhigh=\"1\"", "ylow=\"5\" xhigh=\"1\" yhigh=\"5\""),
         "g.xml:" + first_node +
             ": node 0 (CHANX): its channel lies above the top row of the 6x6 grid: no cell (0, "
             "6) owns it"},
        {"missing grid cell",
         replaced("<grid_loc x=\"3\" y=\"3\" block_type_id=\"2\" width_offset=\"0\" "
                  "height_offset=\"0\"/>\n",
                  ""),
         "grid cell (3, 3) is missing from the 6x6 grid"},
        {"bad number", replaced("ylow=\"1\"", "ylow=\"one\""),
         "g.xml:" + first_node + ": <loc> ylow=\"one\" is not a whole number"},
        {"unknown segment", replaced("segment_id=\"0\"", "segment_id=\"7\""),
         "g.xml:" + first_node + ": node 0: unknown segment 7"},
        // Malformed in ways a lenient parser would take without a word.
        {"an attribute given twice", replaced("<node id=\"0\"", "<node id=\"0\" id=\"1\""),
         "g.xml:" + first_node + ": malformed XML: duplicate attribute"},
        {"an undefined entity", replaced("type=\"CHANX\"", "type=\"CHANX\" a=\"&bogus;\""),
         "g.xml:" + first_node + ": malformed XML: undefined entity"},
        {"'<' in a value", replaced("type=\"CHANX\"", "type=\"CHANX\" a=\"1<2\""),
         "g.xml:" + first_node + ": malformed XML: not well-formed"},
        {"a control character", replaced("type=\"CHANX\"", "type=\"CHANX\" a=\"\x01\""),
         "g.xml:" + first_node + ": malformed XML: not well-formed"},
        {"a section given twice", replaced("</rr_edges>", "</rr_edges>\n<grid></grid>"),
         "g.xml:" + std::to_string(FIXTURE::node_line(2) + 4) + ": <grid> is given twice"},
        {"a node id given twice", replaced("<node id=\"1\"", "<node id=\"0\""),
         "g.xml:" + std::to_string(FIXTURE::node_line(1)) +
             ": node 0 (CHANY): the id is given twice"},
        {"a node id far beyond the others", replaced("<node id=\"1\"", "<node id=\"50000000\""),
         "g.xml:" + std::to_string(FIXTURE::node_line(1)) +
             ": node 50000000 (CHANY): the ids of the 2 nodes must run from 0 to 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            kova_read_vpr_rr_graph_text(c.input, "g.xml");
            ADD_FAILURE() << "no error";
        } catch (const KOVA_DEVICE_ERROR& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("g.xml:", 0), 0u) << e.what();
        }
    }
}

std::string repeated(const std::string& s, size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (size_t k = 0; k < times; ++k)
        out += s;
    return out;
}

// Input shaped to exhaust the reader (deep nesting, one huge token, a huge id, an odd
// declaration) is refused with its line, plain or gzip-compressed alike, or read as XML says.
TEST(VprRrGraph, HostileInputIsRefusedWithItsLineOrReadAsXmlSays) {
    const TWO_WIRES two;
    const std::string& text = two.text;
    auto replaced = [&two](const std::string& from, const std::string& to) {
        return two.replaced(from, to);
    };
    const std::string first_node = std::to_string(FIXTURE::node_line(0));
    const std::string nested = repeated("<x>", 100000) + "\n" + repeated("</x>", 100000) + "\n";
    // A node's own start tag with many more attributes, names a0, a1, ...
    std::string many_attributes = "<node id=\"0\"";
    for (int k = 0; k < 90000; ++k)
        many_attributes += " a" + std::to_string(k) + "=\"\"";
    const struct {
        const char* what;
        std::string input;
        std::string message; // empty: the graph is read
    } cases[] = {
        {"100,000 nested elements before the nodes", replaced("<switches>", nested + "<switches>"),
         "g.xml:3: elements nested more than 64 deep"},
        {"deep nesting inside a node",
         replaced("<segment segment_id", nested + "<segment segment_id"),
         "g.xml:" + first_node + ": elements nested more than 64 deep"},
        {"deep nesting inside an edge",
         replaced("switch_id=\"0\"/>", "switch_id=\"0\">" + nested + "</edge>"),
         "elements nested more than 64 deep"},
        {"nesting within the limit is passed over",
         replaced("<segment segment_id",
                  repeated("<x>", 60) + repeated("</x>", 60) + "<segment segment_id"),
         ""},
        {"a 2 MiB block type name",
         replaced("name=\"EMPTY\"", "name=\"" + std::string(2 << 20, 'E') + "\""),
         "g.xml:5: a tag, comment or other piece of markup longer than 1048576 bytes"},
        {"a 2 MiB comment",
         replaced("<switches>", "<!--" + std::string(2 << 20, '-' + 1) + "--><switches>"),
         "g.xml:3: a tag, comment or other piece of markup longer than 1048576 bytes"},
        {"a node's tag of almost 1 MiB",
         replaced("<node id=\"0\"", "<node id=\"0\" a=\"" + std::string(1000000, 'a') + "\""), ""},
        {"90,000 attributes", replaced("<node id=\"0\"", many_attributes), ""},
        {"90,000 attributes, one given twice",
         replaced("<node id=\"0\"", many_attributes + " a7=\"\""),
         "g.xml:" + first_node + ": malformed XML: duplicate attribute"},
        {"a block type id far beyond the others",
         replaced("</block_types>", "<block_type id=\"65534\" name=\"far\"/></block_types>"),
         "g.xml:5: block type 65534: the ids of the 5 block types must run from 0 to 4"},
        {"a declaration of another encoding",
         replaced("<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"),
         "g.xml:1: malformed XML: "},
        {"a declaration of an unknown encoding",
         replaced("<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"bogus\"?>"),
         "g.xml:1: malformed XML: "},
        {"a declaration of Latin-1",
         replaced("<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
         ""},
        {"a declaration of UTF-8 that stands alone",
         replaced("<?xml version=\"1.0\"?>",
                  "<?xml version='1.0' encoding=\"UTF-8\" standalone='yes' ?>"),
         ""},
        {"a declaration after blank lines", "\n\n" + text, "g.xml:3: malformed XML: "},
        {"a declaration further on", replaced("<switches>", "<?xml version=\"1.0\"?><switches>"),
         "g.xml:3: malformed XML: "},
        {"']]>' in text", replaced("<switches>", "]]><switches>"), "g.xml:3: malformed XML: "},
        {"']]>' in a value", replaced("name=\"sw\"", "name=\"]]>\""), ""},
        {"text before the document", replaced("<?xml", "|?xml"), "g.xml:1: malformed XML: "},
        {"text after the declaration", replaced("<rr_graph", "x<rr_graph"),
         "g.xml:2: malformed XML: "},
    };
    for (const auto& c : cases) {
        for (const bool zipped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (zipped ? " (gzip)" : ""));
            try {
                const KOVA_VPR_GRAPH g =
                    kova_read_vpr_rr_graph_text(zipped ? gzip(c.input) : c.input, "g.xml");
                EXPECT_EQ(c.message, "") << "read";
                EXPECT_EQ(g.counts.chanx, 1u);
                EXPECT_EQ(g.counts.kept_edges, 1u);
            } catch (const KOVA_DEVICE_ERROR& e) {
                EXPECT_NE(c.message, "") << e.what();
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).rfind("g.xml:", 0), 0u) << e.what();
            }
        }
    }
}

// The text of a graph, inflated, is held to the limit given.
TEST(VprRrGraph, TextBeyondTheLimitIsRefused) {
    FIXTURE good;
    good.edge(good.wire(true, true, 1, 1, 1, 1, 0), good.wire(false, true, 1, 2, 1, 2, 0));
    const std::string text = good.text();
    const std::string zipped = gzip(text);
    ASSERT_LT(zipped.size(), text.size() / 2);
    for (const bool file : {false, true})
        for (const bool z : {false, true}) {
            SCOPED_TRACE(std::string(z ? "gzip" : "plain") + (file ? " file" : " text"));
            const std::string& input = z ? zipped : text;
            const TEMP_FILE f(input, "g.xml");
            const std::string source = file ? f.path : "g.xml";
            auto read = [&](uint64_t limit) {
                return file ? kova_read_vpr_rr_graph(f.path, limit)
                            : kova_read_vpr_rr_graph_text(input, "g.xml", limit);
            };
            EXPECT_NO_THROW(read(text.size()));
            try {
                read(text.size() - 1);
                ADD_FAILURE() << "no error";
            } catch (const KOVA_DEVICE_ERROR& e) {
                EXPECT_NE(std::string(e.what()).find(
                              ": the text of the graph is larger than the limit of " +
                              std::to_string(text.size() - 1) + " bytes"),
                          std::string::npos)
                    << e.what();
                EXPECT_EQ(std::string(e.what()).rfind(source + ":", 0), 0u) << e.what();
            }
        }
}

} // namespace
