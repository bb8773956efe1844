// The structural check of an index: the leaf chain, then the whole tree,
// each page visited at most once per pass and every node validated before
// its entries are read, so a damaged index never loops or leaves its page.
#include <algorithm>
#include <new>
#include <vector>

#include "engine/index_node.h"

namespace kv {

namespace {

// Structural check faults.
constexpr int FAULT_NOT_LEAF = 1;          // an inner node on the leaf chain
constexpr int FAULT_LEAF_DEPTH = 2;        // a leaf off the leaves' depth, a node reached twice
constexpr int FAULT_INNER_AT_LEAVES = 3;   // an inner node where leaves must lie
constexpr int FAULT_LEAF_LENGTH = 4;       // a leaf's used length or entry area
constexpr int FAULT_INNER_LENGTH = 5;      // an inner node's used length or entry area
constexpr int FAULT_PREVIOUS_LINK = 6;     // previous-leaf link not the leaf before
constexpr int FAULT_CHAIN_ORDER = 7;       // a leaf's first key not after the last one before
constexpr int FAULT_EQUAL_KEYS = 9;        // equal neighbours in a node
constexpr int FAULT_DESCENDING_KEYS = 10;  // neighbours in descending order

class IndexCheck {
 public:
  IndexCheck(const IndexContext& context, IndexFaultObserver observer, void* observer_context)
      : context_(context), d_(*context.descriptor), observer_(observer), observer_context_(observer_context) {}

  int run() {
    bool first_leaf_empty = false;
    int status = leafChainPass(first_leaf_empty);
    if (status != 0 || faulty_) return -1;
    if (first_leaf_empty) return 1;
    status = treePass();
    if (status != 0 || faulty_) return -1;
    return 0;
  }

 private:
  void fault(int number, uint32_t page, uint32_t offset) {
    faulty_ = true;
    if (observer_ != nullptr) observer_(number, page, offset, observer_context_);
  }

  // Marks a page as seen in one pass; false when it was seen before. Pages
  // past the end are left to the read, which fails.
  bool firstVisit(std::vector<bool>& seen, uint32_t page) {
    if (page == 0 || page > context_.page_count) return true;
    if (seen[page]) return false;
    seen[page] = true;
    return true;
  }

  // Node check of a leaf: used length and neighbour order. Sets `end` to
  // the end of its whole keys; false when its keys cannot be used.
  bool checkLeaf(const Node& node, uint32_t page, uint32_t& end) {
    end = LEAF_HEADER;
    uint32_t key_length = d_.key_length;
    if (node.used < LEAF_HEADER || node.used > context_.usable_size) {
      fault(FAULT_LEAF_LENGTH, page, 2);
      return false;
    }
    if (node.used < EMPTY_LEAF_LIMIT) {
      // No room for a key: only the root may be an empty leaf.
      if (page != context_.root) fault(FAULT_LEAF_LENGTH, page, 2);
      return true;
    }
    if ((node.used - LEAF_HEADER) % key_length != 0) {
      fault(FAULT_LEAF_LENGTH, page, 2);
      return false;
    }
    end = node.used;
    checkNeighbourOrder(node, page, LEAF_HEADER, key_length, context_.rules.key_order);
    return true;
  }

  // Neighbour order of the entries from `first` in steps of `step`: equal
  // neighbours are fault 9, a descending pair fault 10; the first ends the
  // node's check.
  void checkNeighbourOrder(const Node& node, uint32_t page, uint32_t first, uint32_t step,
                           int (*order_of)(const uint8_t*, const uint8_t*)) {
    for (uint32_t offset = first + step; offset < node.used; offset += step) {
      int order = order_of(node.bytes.data() + offset - step, node.bytes.data() + offset);
      if (order == 0) {
        fault(FAULT_EQUAL_KEYS, page, offset);
        return;
      }
      if (order > 0) {
        fault(FAULT_DESCENDING_KEYS, page, offset);
        return;
      }
    }
  }

  // Node check of an inner node; false when its entries cannot be used.
  bool checkInner(const Node& node, uint32_t page) {
    uint32_t step = innerEntrySize(context_);
    if (node.used < INNER_HEADER || node.used > context_.usable_size ||
        (node.used - INNER_HEADER) % step != 0) {
      fault(FAULT_INNER_LENGTH, page, 2);
      return false;
    }
    checkNeighbourOrder(node, page, INNER_HEADER, step, context_.rules.inner_key_order);
    return true;
  }

  // Pass 1: along the leaf chain from the first leaf. Faults 1, 6 and 7 end
  // the check at once (-1 returned after reporting them).
  int leafChainPass(bool& first_leaf_empty) {
    std::vector<bool> seen(size_t(context_.page_count) + 1, false);
    std::vector<uint8_t> last_key(d_.key_length);
    bool have_last = false;
    uint32_t previous = 0;
    uint32_t page = context_.first_leaf;
    bool first = true;
    while (page != 0) {
      Node node;
      if (readNode(context_, page, node) != 0) return -1;
      if (node.inner) {
        fault(FAULT_NOT_LEAF, page, 0);
        return -1;
      }
      // The chain comes back to a leaf it has passed: its previous-leaf link
      // cannot name both leaves that lead to it.
      if (node.link4 != previous || !firstVisit(seen, page)) {
        fault(FAULT_PREVIOUS_LINK, page, 4);
        return -1;
      }
      uint32_t end = LEAF_HEADER;
      bool usable = checkLeaf(node, page, end);
      if (first) first_leaf_empty = usable && end == LEAF_HEADER;
      if (usable && end > LEAF_HEADER) {
        const uint8_t* first_key = node.bytes.data() + LEAF_HEADER;
        if (have_last && context_.rules.key_order(first_key, last_key.data()) <= 0) {
          fault(FAULT_CHAIN_ORDER, page, LEAF_HEADER);
          return -1;
        }
        const uint8_t* last = node.bytes.data() + end - d_.key_length;
        std::copy(last, last + d_.key_length, last_key.begin());
        have_last = true;
      }
      previous = page;
      page = node.link8;
      first = false;
    }
    return 0;
  }

  // An inner node on the walk's path: a copy of its entries and the next
  // child to visit.
  struct Frame {
    uint32_t page = 0;
    std::vector<uint8_t> node;
    uint32_t child_count = 0;
    uint32_t next_child = 0;
  };

  uint32_t childOf(const Frame& frame, uint32_t index) const {
    if (index == 0) return u32At(frame.node.data() + 4);
    uint32_t offset = INNER_HEADER + (index - 1) * innerEntrySize(context_) + d_.inner_key_length;
    return u32At(frame.node.data() + offset);
  }

  // Pass 2: the whole tree, depth first and left to right, each page at
  // most once. The path never holds more inner nodes than the leftmost
  // descent found, which is at most ten.
  int treePass() {
    uint32_t leaf_depth = 0;
    uint32_t page = context_.root;
    for (;;) {
      Node node;
      if (readNode(context_, page, node) != 0) return -1;
      if (!node.inner) break;
      if (++leaf_depth > MAX_INNER_LEVELS) {
        fault(FAULT_LEAF_DEPTH, page, 0);
        return -1;
      }
      page = node.link4;
    }

    std::vector<bool> seen(size_t(context_.page_count) + 1, false);
    std::vector<Frame> path;
    int status = visit(context_.root, 0, leaf_depth, seen, path);
    while (status == 0 && !path.empty()) {
      Frame& frame = path.back();
      if (frame.next_child > frame.child_count) {
        path.pop_back();
        continue;
      }
      uint32_t child = childOf(frame, frame.next_child++);
      status = visit(child, uint32_t(path.size()), leaf_depth, seen, path);
    }
    return status;
  }

  // Checks one node reached at `depth`; an inner node is put on the path so
  // that its children are visited next.
  int visit(uint32_t page, uint32_t depth, uint32_t leaf_depth, std::vector<bool>& seen,
            std::vector<Frame>& path) {
    if (!firstVisit(seen, page)) {
      // Shared children or a node that names its own ancestor.
      fault(FAULT_LEAF_DEPTH, page, 0);
      return -1;
    }
    Node node;
    if (readNode(context_, page, node) != 0) return -1;
    if (!node.inner) {
      if (depth != leaf_depth) {
        fault(FAULT_LEAF_DEPTH, page, 0);
        return -1;
      }
      uint32_t end = 0;
      checkLeaf(node, page, end);
      return 0;
    }
    if (depth >= leaf_depth) {
      fault(FAULT_INNER_AT_LEAVES, page, 0);
      return -1;
    }
    if (!checkInner(node, page)) return 0;
    Frame frame;
    frame.page = page;
    frame.node.assign(node.bytes.begin(), node.bytes.begin() + node.used);
    frame.child_count = (node.used - INNER_HEADER) / innerEntrySize(context_);
    path.push_back(std::move(frame));
    return 0;
  }

  const IndexContext& context_;
  const IndexDescriptor& d_;
  IndexFaultObserver observer_;
  void* observer_context_;
  bool faulty_ = false;
};

}  // namespace

int checkIndex(IndexCursor& cursor, IndexFaultObserver observer, void* context) {
  try {
    return IndexCheck(indexContext(cursor), observer, context).run();
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int checkIndex(IndexCursor& cursor) { return checkIndex(cursor, nullptr, nullptr); }

}  // namespace kv
