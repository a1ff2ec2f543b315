// Uses libkova_crg.so from an installed prefix: resets the nodes of an empty builder graph.
#include "kova_crg/kova_crg_legacy_properties.h"

#include <cstdio>

int main() {
    KOVA_DB db;
    KOVA_ROUTING_BUILDER_GRAPH graph(&db);
    KOVA_CRG_GRAPH_AUGMENTOR::reset_all_nodes(&graph);
    std::printf("kova_crg consumer: reset_all_nodes at %p\n",
                reinterpret_cast<void*>(&KOVA_CRG_GRAPH_AUGMENTOR::reset_all_nodes));
    return 0;
}
