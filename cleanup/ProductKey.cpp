/*
 * Walks from the registry's root to the product's key one name at a time, and puts into words why
 * it could not get there. Each key that opens becomes the parent the next name is opened from, and
 * the walk ends at the first one that fails. The result starts as Unreachable, so a return that
 * sets no outcome reports that.
 */
#include "cleanup/ProductKey.h"

namespace volmarin {

Text ProductKey::Reason() const {
  switch (outcome) {
    case Outcome::Opened:
      break;
    case Outcome::Missing:
      return u"the key \"" + Text(ProductKeyPath) + u"\" is not there";
    case Outcome::LinkOnTheWay:
      return u"\"" + link + u"\" is " + Text(LinkReason);
    case Outcome::Unreachable:
      return u"the key \"" + Text(ProductKeyPath) + u"\" cannot be opened";
  }
  return {};
}

ProductKey ReachProductKey(Registry& registry, KeyRights rights, bool create) {
  ProductKey reached;
  // Each key on the way is read, to be told from a link; the rights asked
  // for the product's key are enough to make the next one.
  const KeyRights wayRights = rights | KeyRights::Read;
  std::unique_ptr<RegistryObject> parent;
  Text path;
  for (TextView rest = ProductKeyPath; !rest.empty();) {
    const std::size_t separator = rest.find(u'\\');
    const Text name(rest.substr(0, separator));
    rest = separator == TextView::npos ? TextView() : rest.substr(separator + 1);
    if (!path.empty()) path += u'\\';
    path += name;
    auto key = registry.CreateRegistryObject(wayRights);
    bool created = false;
    const RegistryResult opened =
        create
            ? (parent ? key->CreateSubkey(*parent, name, created) : key->CreateKey(name, created))
            : (parent ? key->OpenExistingSubkey(*parent, name) : key->OpenExistingKey(name));
    if (!opened) {
      // With create, a failure is never reported as Missing, since a key that is not there would
      // have been made.
      const bool missing = !create && opened.missing();
      reached.outcome = missing ? ProductKey::Outcome::Missing : ProductKey::Outcome::Unreachable;
      return reached;
    }
    // A key made just now skips the test for a link; when only opening, created stays false, so
    // each key is tested.
    if (!created) {
      if (key->IsLink()) {
        reached.outcome = ProductKey::Outcome::LinkOnTheWay;
        reached.link = path;
        return reached;
      }
      if (!key->Granted(KeyRights::Read)) return reached;  // cannot be told from a link
    }
    parent = std::move(key);
  }
  // A key can be open without every right asked for, so they are checked before it is handed over.
  if (!parent->Granted(rights)) return reached;
  reached.outcome = ProductKey::Outcome::Opened;
  reached.key = std::move(parent);
  return reached;
}

}  // namespace volmarin
