// Relinking: choosing every neighbour list of a built graph anew with the
// diversity rule of neighbor_selection, for a graph that searches can
// navigate even where insertion's closest-first shrinking cut the links
// between tight groups of vectors.
//
// Slots, levels, ids, vectors, tombstones, the entry point and the top layer
// stay as they are; only the lists change. Tombstoned slots are relinked like
// live ones and keep routing. The caller holds graph_lock exclusively.
#pragma once

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "progress_hook.h"

namespace lumora {

// Three steps:
//   1. For every slot and each of its layers, over the unchanged graph: a
//      beam search of width ef_construction for the slot's own vector,
//      joined with its current links and the links into it; from those
//      candidates select_neighbors chooses up to the layer's limit (m_max0
//      on layer 0, m_max above).
//   2. Every list is chosen again by the same rule from its step-1 choice
//      and the slots whose choice holds it, so a chosen neighbour gets the
//      link back wherever the diversity rule keeps it. The new lists replace
//      the old ones; then, in slot order, a slot left with no link into one
//      of its lists gets one from its closest neighbour there whose list has
//      room or can drop a link that is not the only one into its target.
//   3. Per layer, top first: every slot with a list there that cannot be
//      reached from the entry point gets a link from the closest reachable
//      slot a beam search finds (and one back).
// Steps 1 and 2 choose each list from the unchanged graph or the step-1
// choices alone and run as run_tasks tasks on `threads` threads (0 counts
// as 1); the rest runs in one fixed order, so the outcome depends on the
// graph alone, never on `threads`. When memory runs out (std::bad_alloc
// propagates) the old lists are put back.
//
// Progress is counted in slots, each slot once per step 1 and 2 (total
// 2 * count). Steps 1 and 2 change nothing in the graph, so `hook` is asked
// between rounds of slots there and once after them; told to stop, relink
// returns at once with the graph untouched. Step 3 is not interrupted.
Completion relink_graph(const HnswParams& params, GraphState& graph, size_t threads,
                        const ProgressHook& hook = {});

// The end of step 2 and step 3 on the graph's current lists: every slot
// without a link into one of its lists gets one where a list allows, and
// every slot no link reaches from the entry point is linked from a reachable
// one. Only adds or replaces links, in one fixed order; a link is replaced
// only where its target keeps another way in. The caller holds graph_lock
// exclusively.
void reconnect_graph(const HnswParams& params, GraphState& graph);

}  // namespace lumora
