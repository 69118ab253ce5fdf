// Scapegoat tree insertion, erasure and Day-Stout-Warren rebuilds.
#include "fs/framework/scapegoat_tree.h"

#include <vector>

namespace resizer {

namespace {

// ceil((3/2)^d) for d = 0 .. 109.
constexpr uint64_t kDepthLimits[110] = {1ull,
                                        2ull,
                                        3ull,
                                        4ull,
                                        6ull,
                                        8ull,
                                        12ull,
                                        18ull,
                                        26ull,
                                        39ull,
                                        58ull,
                                        87ull,
                                        130ull,
                                        195ull,
                                        292ull,
                                        438ull,
                                        657ull,
                                        986ull,
                                        1478ull,
                                        2217ull,
                                        3326ull,
                                        4988ull,
                                        7482ull,
                                        11223ull,
                                        16835ull,
                                        25252ull,
                                        37877ull,
                                        56816ull,
                                        85223ull,
                                        127835ull,
                                        191752ull,
                                        287627ull,
                                        431440ull,
                                        647160ull,
                                        970740ull,
                                        1456110ull,
                                        2184165ull,
                                        3276247ull,
                                        4914370ull,
                                        7371555ull,
                                        11057333ull,
                                        16585999ull,
                                        24878998ull,
                                        37318497ull,
                                        55977745ull,
                                        83966618ull,
                                        125949926ull,
                                        188924889ull,
                                        283387334ull,
                                        425081001ull,
                                        637621501ull,
                                        956432251ull,
                                        1434648376ull,
                                        2151972564ull,
                                        3227958845ull,
                                        4841938268ull,
                                        7262907401ull,
                                        10894361102ull,
                                        16341541652ull,
                                        24512312478ull,
                                        36768468717ull,
                                        55152703076ull,
                                        82729054614ull,
                                        124093581920ull,
                                        186140372880ull,
                                        279210559320ull,
                                        418815838979ull,
                                        628223758469ull,
                                        942335637703ull,
                                        1413503456554ull,
                                        2120255184831ull,
                                        3180382777246ull,
                                        4770574165869ull,
                                        7155861248803ull,
                                        10733791873204ull,
                                        16100687809805ull,
                                        24151031714708ull,
                                        36226547572061ull,
                                        54339821358091ull,
                                        81509732037137ull,
                                        122264598055705ull,
                                        183396897083557ull,
                                        275095345625336ull,
                                        412643018438004ull,
                                        618964527657005ull,
                                        928446791485508ull,
                                        1392670187228261ull,
                                        2089005280842391ull,
                                        3133507921263587ull,
                                        4700261881895380ull,
                                        7050392822843070ull,
                                        10575589234264605ull,
                                        15863383851396907ull,
                                        23795075777095360ull,
                                        35692613665643039ull,
                                        53538920498464559ull,
                                        80308380747696838ull,
                                        120462571121545256ull,
                                        180693856682317884ull,
                                        271040785023476825ull,
                                        406561177535215238ull,
                                        609841766302822857ull,
                                        914762649454234285ull,
                                        1372143974181351427ull,
                                        2058215961272027140ull,
                                        3087323941908040709ull,
                                        4630985912862061064ull,
                                        6946478869293091596ull,
                                        10419718303939637393ull,
                                        15629577455909456090ull};

// Turns the subtree under pseudo.left into a chain along left links,
// largest key first.
void TreeToVine(ScapegoatNode* pseudo) {
  // tail is the last node settled in the chain and rest heads the part still to unfold; at each
  // test of the loop tail->left is rest. Starting at the pseudo node lets the root be replaced
  // like any other node.
  ScapegoatNode* tail = pseudo;
  ScapegoatNode* rest = tail->left;
  while (rest != nullptr) {
    // Without a right child, rest holds the largest key of what remains, so it is settled and the
    // walk goes down to the smaller keys.
    if (rest->right == nullptr) {
      tail = rest;
      rest = rest->left;
    } else {
      // A left rotation: the larger right child moves above rest and hands its left subtree over,
      // which keeps the key order. The walk stays on the lifted node because that may have a right
      // child too. A node 1 with right child 2 becomes 2 with left child 1.
      ScapegoatNode* temp = rest->right;
      rest->right = temp->left;
      temp->left = rest;
      rest = temp;
      tail->left = temp;
    }
  }
}

// k rotations down the left chain, each lifting every second node.
void Compress(ScapegoatNode* pseudo, uint64_t k) {
  // The left chain must hold at least 2k nodes, since each round follows two of them without a
  // null test.
  ScapegoatNode* scanner = pseudo;
  for (uint64_t i = 0; i < k; ++i) {
    ScapegoatNode* child = scanner->left;
    // The next smaller node takes child's place and gets child on its right; its former right
    // subtree, whose keys lie between the two, moves to child's left. With the chain 5-4-3-2-1 and
    // k = 2, the chain becomes 4-2-1, with 5 to the right of 4 and 3 to the right of 2.
    scanner->left = child->left;
    scanner = scanner->left;
    child->left = scanner->right;
    scanner->right = child;
  }
}

}  // namespace

uint64_t ScapegoatTree::DepthLimit(uint32_t d) {
  // (3/2)^110 no longer fits in 64 bits, so deeper levels get the largest value, which no real
  // size reaches; an insertion that deep therefore leads to a rebuild.
  return d < 110 ? kDepthLimits[d] : ~uint64_t{0};
}

uint64_t ScapegoatTree::CountNodes(Link link) {
  // An in-order walk with its own stack, so a deep subtree costs no recursion. The cost grows with
  // the number of nodes, as no node stores the size of its subtree.
  uint64_t n = 0;
  std::vector<ScapegoatNode*> stack;
  ScapegoatNode* p = *link;
  while (p != nullptr || !stack.empty()) {
    while (p != nullptr) {
      stack.push_back(p);
      p = p->left;
    }
    p = stack.back();
    stack.pop_back();
    ++n;
    p = p->right;
  }
  return n;
}

// Returns the field that holds the node rather than the node, so that Erase can unlink it by
// overwriting that field.
ScapegoatTree::Link ScapegoatTree::FindMinLink(Link link) {
  if (*link == nullptr) return nullptr;
  while ((*link)->left != nullptr) link = &(*link)->left;
  return link;
}

void ScapegoatTree::Rebuild(Link link, uint64_t n) {
  // Stands in as the parent of the subtree's root, so the rotations need no special case for it;
  // its key is not read. n must be the exact node count, because the shape is worked out from n
  // alone.
  ScapegoatNode pseudo;
  pseudo.left = *link;
  TreeToVine(&pseudo);
  uint64_t m = 1;
  while (m <= (n + 1) / 2) m *= 2;
  m -= 1;  // 2^floor(log2(n + 1)) - 1
  // Folds the n - m surplus nodes away so that m remain on the chain; the loop then folds about
  // half the chain per round. For n = 5, m ends as 3: two rotations leave 4-2-1, and one more
  // makes 2 the root, with 1 on its left and 4 above 3 and 5 on its right. For n = 0, m is 0 and
  // nothing moves.
  Compress(&pseudo, n - m);
  while (m > 1) {
    m /= 2;
    Compress(&pseudo, m);
  }
  *link = pseudo.left;
}

// For a key not in the tree, this ends at the empty link where that key would belong.
ScapegoatTree::Link ScapegoatTree::FindLink(uint32_t key) {
  Link link = &root_;
  while (*link != nullptr && (*link)->key != key)
    link = key < (*link)->key ? &(*link)->left : &(*link)->right;
  return link;
}

ScapegoatTree::Link ScapegoatTree::Insert(ScapegoatNode* node, bool* isNew) {
  // Cleared before the search, even when the key turns out to be taken, so node must not be linked
  // in a tree already: its subtrees would be lost.
  node->left = node->right = nullptr;
  std::vector<Link> path;  // links from the root down to the new node's
  Link link = &root_;
  while (*link != nullptr) {
    if (node->key == (*link)->key) {
      *isNew = false;
      return link;
    }
    // Only the ancestors' links are stored, so the length of path is the depth of the new node, 0
    // for the root.
    path.push_back(link);
    link = node->key < (*link)->key ? &(*link)->left : &(*link)->right;
  }
  *isNew = true;
  *link = node;
  ++size_;
  // maxSize_ is the largest size since the last rebuild of the whole tree; Erase measures the
  // shrinkage against it.
  if (size_ > maxSize_) maxSize_ = size_;
  const uint64_t depth = path.size();
  // Inserting 1 to 5 in rising order passes here up to key 4 (depth 3 needs size 4); key 5 lands
  // at depth 4, which needs size 6, and so starts the walk.
  if (size_ >= DepthLimit(static_cast<uint32_t>(depth))) return link;
  // Walk up to the lowest ancestor that is too deep for its size.
  uint64_t below = 1;  // size of the subtree on the path below the ancestor
  ScapegoatNode* child = node;
  for (uint64_t h = 1; h <= depth; ++h) {
    Link ancestorLink = path[depth - h];
    ScapegoatNode* ancestor = *ancestorLink;
    ScapegoatNode* other = ancestor->left == child ? ancestor->right : ancestor->left;
    // The part below is known from the previous step, so only the sibling's subtree has to be
    // counted.
    const uint64_t subtree = below + CountNodes(&other) + 1;
    // The root is left to the code after the loop, because a rebuild of the whole tree must reset
    // maxSize_ as well.
    if (subtree < DepthLimit(static_cast<uint32_t>(h)) && ancestorLink != &root_) {
      Rebuild(ancestorLink, subtree);
      // The rebuild has rewired the fields that link and path point to, so the node's place is
      // looked up afresh.
      return FindLink(node->key);
    }
    below = subtree;
    child = ancestor;
  }
  Rebuild(&root_, size_);
  maxSize_ = size_;
  return FindLink(node->key);
}

void ScapegoatTree::Erase(Link link) {
  ScapegoatNode* gone = *link;
  if (gone == nullptr) return;
  if (gone->right != nullptr && gone->right->left != nullptr) {
    // The smallest node of the right subtree replaces the erased one. Its own right child closes
    // the gap it leaves before its links are overwritten.
    Link minLink = FindMinLink(&gone->right);
    ScapegoatNode* successor = *minLink;
    *minLink = successor->right;
    successor->left = gone->left;
    successor->right = gone->right;
    *link = successor;
  } else if (gone->right != nullptr) {
    // The right child has no left child, so it is itself the successor: it takes over the left
    // subtree and keeps its right one.
    gone->right->left = gone->left;
    *link = gone->right;
  } else {
    *link = gone->left;
  }
  const bool wasOne = size_ == 1;
  --size_;
  // With maxSize_ 8, erasing down to 4 rebuilds and sets maxSize_ to 4. The links move, so a link
  // obtained earlier may then hold another node. Erasing the last node leaves nothing to rebuild.
  if (!wasOne && size_ <= maxSize_ / 2) {
    Rebuild(&root_, size_);
    maxSize_ = size_;
  }
}

}  // namespace resizer
