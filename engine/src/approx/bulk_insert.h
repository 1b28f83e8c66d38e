// The bulk build: many new vectors linked a batch at a time, the vectors of
// a batch side by side on several threads (batch-synchronous insertion with
// batches that double as the graph grows), then the layer-0 lists of every
// slot it inserted chosen again over the whole graph.
//
// A batch is a run of the input, in input order. Its vectors get their slots
// and levels first, exactly as one insertion after another would give them
// (the same generator draws). Then:
//   1. every vector of the batch walks the graph as it stood before the
//      batch, down the layers as an insertion does with a beam of half of
//      ef_construction, and on each of its layers select_neighbors chooses
//      up to m links from what the walk found, ordered by (distance, slot),
//      topped up with passed-over slots on layer 0 only;
//   2. every list that a new vector chose gets the new slot back: its old
//      slots and the new ones (in slot order) are kept as they are while
//      they fit the layer's limit (m_max0 on layer 0, m_max above), else
//      cut back by the diversity rule (shrink_list): on layer 0 to three
//      quarters of the limit, topped up, above it to the rule's choices.
// Once every vector is in, the refinement chooses the layer-0 lists of the
// slots inserted (and of those a stopped call left unrefined) as relink()
// does:
//   3. each such slot walks the graph as insertion left it with a beam of
//      m_max0 (at most ef_construction), and select_neighbors chooses up to
//      m_max0 links, topped up, from what it found and its current links;
//      the choices replace those lists;
//   4. every list of a refined slot, and every other list one of them
//      chose, is chosen again by the same rule from its links and the
//      refined slots that chose it.
// Then the graph's reachability is repaired (reconnect_graph).
// No vector sees another of its own batch, every order is total and the
// batches and rounds are cut from the graph's size, the parameters and the
// drawn levels alone, so the graph never depends on the number of threads.
//
// A vector drawn above the graph's top layer (the first vector of an empty
// graph among them) is a batch of its own and becomes the entry point, so
// every layer a batch links into already holds slots. Otherwise a batch
// holds up to half as many vectors as the graph has slots (a batch that
// outnumbered the graph would mostly link blind), and no more than a
// bound that keeps one batch's work short, since the caller hears of
// progress, and may stop the build, only between batches (and between the
// refinement's rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "progress_hook.h"

namespace lumora {

// Inserts (ids[i], the i-th vector stored ahead of its slot, after the
// last slot's: GraphState::append_stored_slot) in batches on up to
// `threads` threads (0 counts as 1), then refines, calling `progress` (if
// set) after each batch and between refinement rounds with (done, total):
// each vector counts once inserted and each slot twice refined (steps 3
// and 4), after what a merge a stopped call left still has to do. When it
// answers false the build stops there: while inserting, the graph holds
// exactly the vectors of the whole batches inserted, a prefix of the input;
// while refining, every vector, and lists of which some may be refined.
// Either way it is as valid as after any insertion, though some slots may
// be out of every search's reach until the repair, and graph.unrefined
// says where the next call goes on, so that the two calls build what one
// uninterrupted call builds (a pending merge is finished before any new
// vector goes in). The vectors stored ahead for the rest stay for the
// caller to drop. The caller holds graph_lock exclusively and has stored
// and checked the vectors, checked that no id is live or repeated, and the
// slot limit. Returns the vectors inserted and whether it stopped. When
// memory runs out (std::bad_alloc propagates) the graph stays valid but may
// hold part of a batch, some of it with few or no links.
Completion bulk_insert(const HnswParams& params, GraphState& graph,
                       std::span<const uint64_t> ids, size_t threads,
                       const ProgressHook& progress);

}  // namespace lumora
