// Router debug context and trace-path view.
//
// Decisions:
// - `DEBUG_CTX` starts with its 32-bit mode field; 0 means "trace and dump", any other value
//   means the router only follows. It names one unfolded inst port to trace, and holds the
//   sequence of instances the router follows upwards: `pop_cur_inst(inst)` answers whether
//   `inst` is the next one and, when it is, consumes it. An empty sequence follows every
//   instantiation. Copies are independent.
// - `TRACE_PATH_VIEWER<CTX>` is the path view over a trace context of the tracer: any context
//   type with `path` (nodes with `port`, `inst_port` and `parent` fields), `enclosing` and
//   `enclosing_index`. `nodes()` walks from the viewed node back to its context's start node,
//   then on from the enclosing context's entry node, up to the top-level start node.
#pragma once

#include "kova_db/kova_db.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace KOVA_ROUTE {

namespace DETAIL {

class DEBUG_CTX {
  public:
    uint32_t m_mode = 0;

    DEBUG_CTX() = default;
    DEBUG_CTX(uint32_t mode, KOVA_UNFOLDED_INST_PORT port,
              std::vector<const KOVA_INSTANCE*> follow = {})
        : m_mode(mode), m_port(port), m_follow(follow.begin(), follow.end()) {}

    uint32_t get_mode() const { return m_mode; }
    const KOVA_UNFOLDED_INST_PORT& get_unfolded_inst_port() const { return m_port; }
    bool pop_cur_inst(const KOVA_INSTANCE* inst) {
        if (m_follow.empty())
            return true;
        if (m_follow.front() != inst)
            return false;
        m_follow.pop_front();
        return true;
    }
    size_t num_pending() const { return m_follow.size(); }

  private:
    KOVA_UNFOLDED_INST_PORT m_port;
    std::deque<const KOVA_INSTANCE*> m_follow;
};

} // namespace DETAIL

struct TRACE_PATH_NODE {
    const KOVA_PORT* port = nullptr;
    const KOVA_INST_PORT* inst_port = nullptr;
};

template <class CTX> class TRACE_PATH_VIEWER {
  public:
    TRACE_PATH_VIEWER(int64_t index, const CTX* ctx) : m_index(index), m_ctx(ctx) {}

    TRACE_PATH_NODE get_dest() const {
        const auto& n = m_ctx->path[static_cast<size_t>(m_index)];
        return {n.port, n.inst_port};
    }
    std::vector<TRACE_PATH_NODE> nodes() const {
        std::vector<TRACE_PATH_NODE> out;
        const CTX* ctx = m_ctx;
        int64_t idx = m_index;
        while (ctx) {
            while (idx >= 0) {
                const auto& n = ctx->path[static_cast<size_t>(idx)];
                out.push_back({n.port, n.inst_port});
                idx = n.parent;
            }
            idx = ctx->enclosing_index;
            ctx = ctx->enclosing;
        }
        return out;
    }
    // As nodes(), one node at a time, without making the sequence.
    template <class F> void for_each_node(F&& f) const {
        const CTX* ctx = m_ctx;
        int64_t idx = m_index;
        while (ctx) {
            while (idx >= 0) {
                const auto& n = ctx->path[static_cast<size_t>(idx)];
                f(TRACE_PATH_NODE{n.port, n.inst_port});
                idx = n.parent;
            }
            idx = ctx->enclosing_index;
            ctx = ctx->enclosing;
        }
    }
    int64_t get_index() const { return m_index; }
    const CTX* get_context() const { return m_ctx; }

  private:
    int64_t m_index;
    const CTX* m_ctx;
};

} // namespace KOVA_ROUTE
