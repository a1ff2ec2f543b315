// Instance location properties: the legacy (x, y, z) offsets of every unfolded block instance.
//
// Offsets are taken along the hierarchy from the top down. Each block instance on the way (an
// instance whose module, or its block view, is of view type 2) adds its logical BLC location to
// x, y and z, and its block module's "ZOFFSET" to z; the sums are recorded for that instance.
// Levels that are not blocks add nothing and are looked through. An IP-root module without a block
// view closes its subtree. Below an instance the hierarchy continues through its master's block
// view, else its primitive view, else the master itself.
//
// The occurrence table lists a parent before each of its children (an occurrence is interned
// inside one that already exists), so one forward pass over it sees every occurrence after its
// parent and derives the offsets from the parent's. An occurrence lies on the hierarchy when its
// parent does, is not closed, and its instance is one of the instances of the parent's view
// (the table may also hold other paths, e.g. through a netlist view). When the pass reaches an
// occurrence whose subtree is open, it interns that occurrence's children, which land after the
// end of the table and are reached later in the same pass; the set of occurrences on the
// hierarchy is thus interned as a walk from the top interns it, in another order.
//
// The pass is done in rounds that leave the table and the results as it does. A round takes the
// occurrences in the table that no round has taken, depth by depth, all of one depth in
// parallel (a parent is one level above its child); instead of interning, it counts the
// children the table already holds. Interning a child that is there changes nothing, so the
// round then lists, by occurrence and in instance order, only the children that are missing and
// interns them at once (numbered in that order, the work in parallel): the same new
// occurrences in the same order as the pass. Those are
// the next round's; once they are few, or span too many depths, the pass goes on from the first
// of them, as it would have reached it. When anything fails, or the table is not as the rounds
// take it to be, the pass is done from the start: it interns again what the rounds interned, in
// the same order, finds it there, and goes on.
//
// A failure is what a depth-first walk in instance order would meet first: failures are kept
// while the pass goes on (a failing occurrence closes its subtree), and the first of them in that
// order is raised at the end, unchanged.
//
// The results are kept in a dense array indexed by the unfolded instance's occurrence, so that a
// lookup from the per-node pass is two loads and nothing else.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_crg_prefaulted.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The walk's own arrays: their pages are touched in parallel as they are allocated, and a resize
// without a value leaves the new elements to the parallel fill that follows it.
template <class T> struct KOVA_WALK_ALLOCATOR : KOVA_PREFAULTED_ALLOCATOR<T> {
    template <class U> struct rebind {
        using other = KOVA_WALK_ALLOCATOR<U>;
    };
    KOVA_WALK_ALLOCATOR() = default;
    template <class U> KOVA_WALK_ALLOCATOR(const KOVA_WALK_ALLOCATOR<U>&) {}
    template <class U> void construct(U*) noexcept {}
    template <class U, class... ARGS> void construct(U* p, ARGS&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
};
template <class T> using KOVA_WALK_VECTOR = std::vector<T, KOVA_WALK_ALLOCATOR<T>>;

// Grain of the parallel loops over occurrences.
constexpr size_t GRAIN = 4096;
// Fewer occurrences than this are left to the pass.
constexpr size_t MIN_ROUND = 4 * GRAIN;

// A round spanning this many depths or more is left to the pass.
constexpr uint32_t MAX_ROUND_DEPTHS = 64;

// The module whose instances are the children of occurrence `occ` on the hierarchy: the top
// module for the top itself.
KOVA_MODULE* view_of(const KOVA_DB* db, uint32_t occ, KOVA_MODULE* top,
                     const KOVA_VIEW_TYPE_RANK& rank) {
    return occ ? rank.find_view(db->occurrence(occ).inst->get_module(), false, nullptr) : top;
}

// The occurrences from the top (excluded) down to `occ`.
std::vector<uint32_t> path_to(const KOVA_DB* db, uint32_t occ) {
    std::vector<uint32_t> path;
    for (uint32_t o = occ; o; o = db->occurrence(o).parent)
        path.push_back(o);
    std::reverse(path.begin(), path.end());
    return path;
}

// Whether a depth-first walk in instance order, from the top, reaches occurrence `a` before
// occurrence `b` (both on the hierarchy, neither below the other).
bool walked_before(const KOVA_DB* db, uint32_t a, uint32_t b, KOVA_MODULE* top,
                   const KOVA_VIEW_TYPE_RANK& rank) {
    const std::vector<uint32_t> pa = path_to(db, a), pb = path_to(db, b);
    size_t k = 0;
    while (k < pa.size() && k < pb.size() && pa[k] == pb[k])
        ++k;
    if (k == pa.size() || k == pb.size())
        return pa.size() < pb.size();
    const KOVA_INSTANCE* ia = db->occurrence(pa[k]).inst;
    const KOVA_INSTANCE* ib = db->occurrence(pb[k]).inst;
    KOVA_MODULE* parent = view_of(db, k ? pa[k - 1] : 0, top, rank);
    for (const KOVA_INSTANCE* inst : parent->iter_instances()) {
        if (inst == ia)
            return true;
        if (inst == ib)
            return false;
    }
    return false;
}

} // namespace

// The walk that fills the table of a KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES, down the
// hierarchy from the top: in rounds of occurrences in parallel while they are many, else as one
// pass in instance order. It works on the table's fields by the same names.
struct KOVA_CRG_BLC_PROPERTIES_WALK {
    using PROPS = KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES;
    using PROPERTIES = PROPS::PROPERTIES;

    explicit KOVA_CRG_BLC_PROPERTIES_WALK(PROPS& props)
        : m_view_type_rank(props.m_view_type_rank), m_z_offset_trait(props.m_z_offset_trait),
          m_properties(props.m_properties), m_present(props.m_present),
          m_default_properties(props.m_default_properties) {}

    void collect_all_unf_insts(KOVA_DB* db, const KOVA_UNFOLDED_MODULE& top);
    // What an occurrence of `inst` on the hierarchy is: a block (its offsets are added to
    // `xyz`), an IP root without block view (it closes its subtree) or a level looked through.
    enum class STEP { PLAIN, BLOCK, CLOSED };
    STEP step_into(const KOVA_INSTANCE* inst, PROPERTIES& xyz) const;
    // The pass in rounds: the occurrences already in the table, depth by depth in parallel,
    // then the interning of the children the pass would intern, in its order; then the same for
    // those, while they are many. `rest` is where the pass is to go on. False, the table being
    // as the pass would have left it up to some point, when anything fails or is not as the
    // rounds take it to be.
    struct WALK;
    bool collect_in_parallel(KOVA_DB* db, KOVA_MODULE* top_module, WALK& walk, uint32_t& rest);
    // One round over occurrences [first, end): DONE, LEFT to the pass (untouched: too many
    // depths for it), or FAILED.
    enum class ROUND { DONE, LEFT, FAILED };
    ROUND collect_round(KOVA_DB* db, uint32_t first, uint32_t end, WALK& walk);

    KOVA_VIEW_TYPE_RANK& m_view_type_rank;
    KOVA_INT_TRAIT*& m_z_offset_trait;
    decltype(PROPS::m_properties)& m_properties; // by occurrence
    decltype(PROPS::m_present)& m_present;       // by occurrence
    const PROPERTIES& m_default_properties;
};

// By occurrence: the module whose instances continue the hierarchy below it (null when the
// occurrence is off the hierarchy or closes its subtree), and the offsets it hands down. Their
// pages are touched in parallel as they are allocated.
struct KOVA_CRG_BLC_PROPERTIES_WALK::WALK {
    KOVA_WALK_VECTOR<KOVA_MODULE*> open;
    KOVA_WALK_VECTOR<PROPERTIES> carried;
};

KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES(
    KOVA_DB* db) {
    m_view_type_rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    m_z_offset_trait = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
    m_default_properties = PROPERTIES(0, 0, 0);

    KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::BLOCK);
    if (top.empty())
        top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    KOVA_CRG_BLC_PROPERTIES_WALK(*this).collect_all_unf_insts(db, top);
}

void KOVA_CRG_BLC_PROPERTIES_WALK::collect_all_unf_insts(KOVA_DB* db,
                                                         const KOVA_UNFOLDED_MODULE& top) {
    KOVA_MODULE* const top_module = top.get_module();
    if (!top_module)
        return;
    WALK walk;
    auto& open = walk.open;
    auto& carried = walk.carried;
    // The failure a walk would meet first, and where (0: interning the top's children).
    std::optional<KOVA_REPORT_FAILURE> failure;
    uint32_t failure_occ = 0;

    // The forward pass from occurrence `first` to the end of the table, interning children.
    const auto pass_from = [&](uint32_t first) {
        for (uint32_t occ = first; occ < db->get_num_occurrences(); ++occ) {
            if (occ >= open.size()) {
                const size_t size = db->get_num_occurrences();
                open.resize(size, nullptr);
                carried.resize(size);
            }
            const KOVA_DB_OCCURRENCE& record = db->occurrence(occ);
            KOVA_MODULE* parent_view = open[record.parent];
            const KOVA_INSTANCE* inst = record.inst;
            if (!parent_view || !inst || inst->get_parent() != parent_view)
                continue;
            PROPERTIES xyz = carried[record.parent];
            try {
                const STEP step = step_into(inst, xyz);
                if (step == STEP::BLOCK) {
                    if (m_present.size() <= occ) {
                        const size_t size = std::max<size_t>(occ + 1, db->get_num_occurrences());
                        m_properties.resize(size, m_default_properties);
                        m_present.resize(size, 0);
                    }
                    m_properties[occ] = xyz;
                    m_present[occ] = 1;
                } else if (step == STEP::CLOSED) {
                    continue;
                }

                // The children are interned here, as a walk interns them on reaching this
                // instance; new ones land after the end of the table.
                const KOVA_UNFOLDED_MODULE view =
                    KOVA_UNFOLDED_INSTANCE(db, occ).get_module(m_view_type_rank);
                view.iter_instances();
                open[occ] = view.get_module();
                carried[occ] = xyz;
            } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
                if (!failure || walked_before(db, occ, failure_occ, top_module, m_view_type_rank)) {
                    failure = e.failure();
                    failure_occ = occ;
                }
            }
        }
    };

    {
        // Failures are kept here and raised once the deferral has ended.
        KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
        try {
            top.iter_instances();
        } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
            failure = e.failure();
        }
        if (!failure) {
            uint32_t rest = 1;
            if (!collect_in_parallel(db, top_module, walk, rest)) {
                // From the start: the pass interns what the rounds interned, in the same
                // order, and goes on from there.
                open.assign(1, top_module);
                carried.assign(1, PROPERTIES(0, 0, 0));
                m_properties.clear();
                m_present.clear();
                rest = 1;
            }
            pass_from(rest);
        }
    }
    if (failure)
        KOVA_REPORT::raise_failure(*failure);
}

KOVA_CRG_BLC_PROPERTIES_WALK::STEP
KOVA_CRG_BLC_PROPERTIES_WALK::step_into(const KOVA_INSTANCE* inst, PROPERTIES& xyz) const {
    auto& [x, y, z] = xyz;
    KOVA_MODULE* module = inst->get_module();
    KOVA_MODULE* block = nullptr;
    if (module->get_view_type() == KOVA_VIEW_TYPE::BLOCK) {
        block = module;
    } else {
        KOVA_MODULE* view = m_view_type_rank.find_view(module, false, inst);
        if (view && view->get_view_type() == KOVA_VIEW_TYPE::BLOCK)
            block = view;
    }
    if (!block)
        return module->has_trait(KOVA_MODULE::TRAIT_IP_ROOT) ? STEP::CLOSED : STEP::PLAIN;

    KOVA_ASSERT(m_z_offset_trait);
    const int32_t trait_value = block->get_value(m_z_offset_trait);
    KOVA_ASSERT(trait_value < KOVA_LEGACY::ILLEGAL_Z_TYPE);
    z = static_cast<uint16_t>(z + trait_value);

    // Sums are taken in 64 bits: a location may be any int32 value. x and y keep their low 16
    // bits; z must stay below the illegal z.
    const KOVA_BLC_LOCATION location = inst->get_blc_logical_location();
    if (location.x != -1 && location.y != -1 && location.z != -1) {
        x = static_cast<uint16_t>(int64_t{x} + location.x);
        y = static_cast<uint16_t>(int64_t{y} + location.y);
        const int64_t z_result = location.z;
        KOVA_ASSERT(z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE);
        z = static_cast<uint16_t>(z + z_result);
    }
    return STEP::BLOCK;
}

bool KOVA_CRG_BLC_PROPERTIES_WALK::collect_in_parallel(KOVA_DB* db, KOVA_MODULE* top_module,
                                                       WALK& walk, uint32_t& rest) {
    auto& open = walk.open;
    auto& carried = walk.carried;
    open.assign(1, top_module);
    carried.assign(1, PROPERTIES(0, 0, 0));
    m_properties.clear();
    m_present.clear();
    // Round by round: the occurrences in the table, then those the round before interned, as
    // long as there are enough of them to share out.
    uint32_t first = 1;
    // Room for the occurrences of the later rounds, so that growing does not move what the
    // first round wrote: capacity that is never written takes no memory, but the pages of the
    // pass's own arrays are touched as they are allocated, so those get a quarter more only.
    const size_t occurrences = db->get_num_occurrences();
    open.reserve(occurrences + occurrences / 4);
    carried.reserve(occurrences + occurrences / 4);
    m_properties.reserve(2 * occurrences);
    m_present.reserve(2 * occurrences);
    // The first round fills as many as there are occurrences now, on this thread: those pages
    // are mapped by many threads first.
    KOVA_ROUTING::prefault_pages(m_properties.data(), occurrences * sizeof(PROPERTIES));
    KOVA_ROUTING::prefault_pages(m_present.data(), occurrences);
    while (db->get_num_occurrences() - first >= MIN_ROUND) {
        const uint32_t end = static_cast<uint32_t>(db->get_num_occurrences());
        const ROUND round = collect_round(db, first, end, walk);
        if (round == ROUND::FAILED)
            return false;
        if (round == ROUND::LEFT)
            break;
        first = end;
    }
    rest = first;
    return true;
}

KOVA_CRG_BLC_PROPERTIES_WALK::ROUND
KOVA_CRG_BLC_PROPERTIES_WALK::collect_round(KOVA_DB* db, uint32_t first, uint32_t end, WALK& walk) {
    auto& open = walk.open;
    auto& carried = walk.carried;
    // The least and the deepest depth of the round's occurrences.
    constexpr uint32_t NO_DEPTH = ~0u;
    std::atomic<uint32_t> next_depth{NO_DEPTH};
    std::atomic<uint32_t> deepest{0};
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(first, end, GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               uint32_t least = NO_DEPTH, most = 0;
                               for (size_t k = range.begin(); k != range.end(); ++k) {
                                   const uint32_t depth =
                                       db->occurrence_record(static_cast<uint32_t>(k)).depth();
                                   least = std::min(least, depth);
                                   most = std::max(most, depth);
                               }
                               KOVA_PAR::lower_to(next_depth, least);
                               KOVA_PAR::raise_to(deepest, most);
                           });
    if (deepest.load() - next_depth.load() >= MAX_ROUND_DEPTHS)
        return ROUND::LEFT;
    // The arrays by occurrence grow to the end of the round, their new entries filled in
    // parallel.
    const size_t open_from = open.size(), properties_from = m_properties.size();
    open.resize(end);
    carried.resize(end);
    m_properties.resize(end);
    m_present.resize(end);
    const size_t count = end - first;
    // By occurrence of the round on the hierarchy: how many of its children the table holds;
    // later, for those of them whose children are not all there, 1 + where their instances
    // start in `present`, else 0.
    KOVA_WALK_VECTOR<uint32_t> children(count);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(std::min({open_from, properties_from, size_t{first}}), end,
                                        GRAIN),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t occ = range.begin(); occ != range.end(); ++occ) {
                if (occ >= open_from) {
                    open[occ] = nullptr;
                    carried[occ] = PROPERTIES(0, 0, 0);
                }
                if (occ >= properties_from) {
                    m_properties[occ] = m_default_properties;
                    m_present[occ] = 0;
                }
                if (occ >= first)
                    children[occ - first] = 0;
            }
        });
    std::atomic<bool> give_up{false};

    // The round's occurrences by depth, each depth's in table order: a stable counting sort
    // over fixed chunks of the round (counts per chunk and depth, their prefix sums, a scatter),
    // every step in parallel over the chunks.
    const uint32_t least_depth = next_depth.load();
    const size_t num_depths = size_t{deepest.load()} - least_depth + 1;
    const size_t num_chunks = (count + GRAIN - 1) / GRAIN;
    std::vector<uint32_t> slot_of(num_chunks * num_depths, 0); // chunk-major
    const auto for_each_chunk = [&](const auto& body) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_chunks, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   for (size_t c = range.begin(); c != range.end(); ++c)
                                       body(first + c * GRAIN,
                                            std::min<size_t>(end, first + (c + 1) * GRAIN),
                                            slot_of.data() + c * num_depths);
                               });
    };
    for_each_chunk([&](size_t from, size_t to, uint32_t* counts) {
        for (size_t k = from; k != to; ++k)
            ++counts[db->occurrence_record(static_cast<uint32_t>(k)).depth() - least_depth];
    });
    std::vector<uint32_t> depth_begin;
    KOVA_PAR::counting_sort_places(slot_of.data(), num_chunks, num_depths, depth_begin);
    KOVA_WALK_VECTOR<uint32_t> by_depth(count); // every entry written by the scatter
    for_each_chunk([&](size_t from, size_t to, uint32_t* next) {
        for (size_t k = from; k != to; ++k)
            by_depth[next[db->occurrence_record(static_cast<uint32_t>(k)).depth() - least_depth]++] =
                static_cast<uint32_t>(k);
    });

    // Depth by depth, each occurrence after its parent: all of one depth in parallel.
    for (size_t d = 0; d < num_depths && !give_up.load(); ++d) {
        if (depth_begin[d] == depth_begin[d + 1])
            continue;
        const uint32_t depth = least_depth + static_cast<uint32_t>(d);
        // Every occurrence but the top is met at its depth.
        if (depth == 0)
            return ROUND::FAILED;
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(depth_begin[d], depth_begin[d + 1], GRAIN),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                // Siblings mostly lie side by side: a task counts a run of children of one
                // parent and adds the run to the parent's count once.
                uint32_t counted_parent = first, counted = 0;
                const auto flush = [&](uint32_t next_parent) {
                    if (counted)
                        std::atomic_ref<uint32_t>(children[counted_parent - first])
                            .fetch_add(counted, std::memory_order_relaxed);
                    counted_parent = next_parent;
                    counted = 0;
                };
                for (size_t j = range.begin(); j != range.end(); ++j) {
                    const uint32_t occ = by_depth[j];
                    const KOVA_DB_OCCURRENCE record = db->occurrence(occ);
                    // The parent must have been done at the depth before, or in a round before.
                    if (db->occurrence_record(record.parent).depth() + 1 != depth) {
                        give_up.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    KOVA_MODULE* parent_view = open[record.parent];
                    const KOVA_INSTANCE* inst = record.inst;
                    if (!parent_view || !inst || inst->get_parent() != parent_view)
                        continue;
                    if (record.parent >= first) {
                        if (record.parent != counted_parent)
                            flush(record.parent);
                        ++counted;
                    }
                    PROPERTIES xyz = carried[record.parent];
                    try {
                        const STEP step = step_into(inst, xyz);
                        if (step == STEP::CLOSED)
                            continue;
                        if (step == STEP::BLOCK) {
                            m_properties[occ] = xyz;
                            m_present[occ] = 1;
                        }
                        open[occ] = KOVA_UNFOLDED_INSTANCE(db, occ)
                                        .get_module(m_view_type_rank)
                                        .get_module();
                        carried[occ] = xyz;
                    } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
                        give_up.store(true, std::memory_order_relaxed);
                    }
                }
                flush(first);
            });
    }
    if (give_up.load())
        return ROUND::FAILED;

    // Whether any occurrence of the round lacks some of its children in the table (found in
    // parallel; usually none does, once the device's occurrences have all been interned).
    std::atomic<bool> incomplete{false};
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(first, end, GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t occ = range.begin(); occ != range.end(); ++occ) {
                                   const KOVA_MODULE* view = open[occ];
                                   if (view && children[occ - first] !=
                                                   view->get_num_instances()) {
                                       incomplete.store(true, std::memory_order_relaxed);
                                       break;
                                   }
                               }
                           });
    if (!incomplete.load())
        return ROUND::DONE;

    // The occurrences whose children are not all in the table, and where each one's instances
    // start in `present`.
    constexpr uint32_t NONE = ~0u;
    size_t num_slots = 0;
    std::unordered_set<const KOVA_MODULE*> views;
    for (uint32_t occ = first; occ < end; ++occ) {
        uint32_t& entry = children[occ - first];
        const KOVA_MODULE* view = open[occ];
        const size_t held = entry;
        if (!view || held == view->get_num_instances()) {
            entry = 0;
            continue;
        }
        if (held > view->get_num_instances() || num_slots + view->get_num_instances() >= NONE)
            return ROUND::FAILED;
        entry = static_cast<uint32_t>(num_slots + 1);
        num_slots += view->get_num_instances();
        views.insert(view);
    }
    if (num_slots == 0)
        return ROUND::DONE;
    // Each instance's place among its module's instances, for the modules that need it.
    std::vector<uint32_t> place(db->get_num_instances(), NONE);
    for (const KOVA_MODULE* view : views) {
        uint32_t k = 0;
        for (const KOVA_INSTANCE* inst : view->iter_instances()) {
            if (inst->get_parent() != view || inst->get_id() >= place.size() ||
                place[inst->get_id()] != NONE)
                return ROUND::FAILED;
            place[inst->get_id()] = k++;
        }
    }
    // Which of those children the table holds.
    std::vector<uint8_t> present(num_slots, 0);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(first, end, GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t k = range.begin(); k != range.end(); ++k) {
                                   const KOVA_DB_OCCURRENCE record =
                                       db->occurrence(static_cast<uint32_t>(k));
                                   if (record.parent < first || !record.inst)
                                       continue;
                                   const uint32_t slot = children[record.parent - first];
                                   if (slot && record.inst->get_parent() == open[record.parent])
                                       present[slot - 1 + place[record.inst->get_id()]] = 1;
                               }
                           });
    // The others are interned, by occurrence and in instance order, as the pass would intern
    // them: listed in that order (counts by chunk of occurrences, their prefix sums, each chunk
    // listing its own), then interned at once.
    const size_t num_chunks_of_round = (count + GRAIN - 1) / GRAIN;
    std::vector<size_t> missing_begin(num_chunks_of_round + 1, 0);
    const auto for_each_missing = [&](size_t c, const auto& body) {
        const uint32_t from = first + static_cast<uint32_t>(c * GRAIN);
        const uint32_t to = static_cast<uint32_t>(std::min<size_t>(end, from + GRAIN));
        for (uint32_t occ = from; occ != to; ++occ)
            if (const uint32_t slot = children[occ - first]) {
                size_t k = slot - 1;
                for (const KOVA_INSTANCE* inst : open[occ]->iter_instances())
                    if (!present[k++])
                        body(occ, inst);
            }
    };
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_chunks_of_round, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t c = range.begin(); c != range.end(); ++c) {
                                   size_t n = 0;
                                   for_each_missing(c,
                                                    [&](uint32_t, const KOVA_INSTANCE*) { ++n; });
                                   missing_begin[c + 1] = n;
                               }
                           });
    for (size_t c = 0; c < num_chunks_of_round; ++c)
        missing_begin[c + 1] += missing_begin[c];
    KOVA_WALK_VECTOR<KOVA_DB_OCCURRENCE_KEY> missing(missing_begin[num_chunks_of_round]);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_chunks_of_round, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t c = range.begin(); c != range.end(); ++c) {
                                   size_t k = missing_begin[c];
                                   for_each_missing(c,
                                                    [&](uint32_t occ, const KOVA_INSTANCE* inst) {
                                                        missing[k++] = {occ, inst};
                                                    });
                               }
                           });
    KOVA_WALK_VECTOR<uint32_t> interned(missing.size());
    try {
        db->intern_all(missing.data(), missing.size(), interned.data());
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
        return ROUND::FAILED;
    }
    return ROUND::DONE;
}
