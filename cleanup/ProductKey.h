#pragma once

#include <memory>

#include "cleanup/ProductWords.h"
#include "cleanup/Registry.h"

namespace volmarin {

// The product's key as it was reached from the root.
struct ProductKey {
  enum class Outcome {
    Opened,
    Missing,       // opening only: a key on the way, or the product's, is not there
    LinkOnTheWay,  // a key on the way, or the product's own, is a symbolic link
    Unreachable,   // one of them could not be opened or made, or told from a link
  };
  Outcome outcome = Outcome::Unreachable;
  std::unique_ptr<RegistryObject> key;  // open with the rights asked for, when Opened
  Text link;                            // the link's path from the root, for LinkOnTheWay
  // Why nothing is done there, for a message, when it is not opened.
  Text Reason() const;

  static constexpr TextView LinkReason = LinkOnTheWayReason;
};

// Reaches the product's key from the root one name at a time (Software,
// Kavrent Apps, Ombrelith), each opened as itself relative to the one above
// and told from a link, never followed: whatever a link there leads to is
// not the product's. Opens it with `rights`, or, with `create`, makes what
// is missing.
ProductKey ReachProductKey(Registry& registry, KeyRights rights, bool create);

}  // namespace volmarin
