#include "cleanup/KeyTreeRemoval.h"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

namespace volmarin {
namespace {

// The last name of a key's path: its name within its parent.
Text NameOf(const Text& path) { return Text(TextView(path).substr(path.rfind(u'\\') + 1)); }

// A tree read beforehand, parents first: the keys below a key are the ones
// read right after it, as many as its subtree's size tells.
struct ReadTree {
  ReadTree(std::vector<SnapshotKey>& readKeys, std::vector<Text>& changedKeys)
      : keys(readKeys), changed(changedKeys), subtreeSizes(readKeys.size(), 1) {
    for (std::size_t i = keys.size(); i-- > 1;) subtreeSizes[keys[i].parent] += subtreeSizes[i];
  }

  std::vector<SnapshotKey>& keys;
  std::vector<Text>& changed;
  std::vector<std::size_t> subtreeSizes;
};

// A key removed by name: opened and listed when its turn comes, its
// subkeys removed relative to it while it stays open.
struct ByName {
  Text name;  // within the parent
  StringList subkeys;
  bool entered = false;
  bool isOpen = false;  // before it is entered, when its failed removal left it open
  std::size_t nextSubkey = 0;
};

// A key read beforehand, through the object the reading left open: its
// subkeys are the read keys from `next` up to `end`.
struct AsRead {
  std::size_t index;
  std::size_t next;
  std::size_t end;
  bool subkeyWent = false;  // a read subkey went meanwhile
};

// The work on one key that has subkeys. It owns its list of subkey names,
// if any, and its registry object (declared in this order, so the object
// goes first).
struct KeyFrame {
  Text path;
  const RegistryObject* parent;  // null at the top, which is opened by its path
  std::variant<ByName, AsRead> work;
  std::unique_ptr<RegistryObject> reg;
  std::size_t keptBelow = 0;  // subkeys that stay
};

// Frames live on a stack of their own rather than the call stack, so that
// no depth the registry accepts can exhaust it. Unwinding pops the deepest
// first, as returning from nested calls would.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    while (!frames_.empty()) frames_.pop_back();
  }

  // Creates the frame's list, then its registry object, unless `opened`
  // has the key open already. A failure here belongs to whoever asked for
  // the frame.
  void Push(Registry& registry, Text path, Text name, const RegistryObject* parent,
            std::unique_ptr<RegistryObject> opened = nullptr) {
    StringList subkeys = registry.CreateStringList();
    const bool isOpen = opened != nullptr;
    // A removal lists keys and deletes them; their values go with them.
    std::unique_ptr<RegistryObject> reg =
        isOpen ? std::move(opened)
               : registry.CreateRegistryObject(KeyRights::Read | KeyRights::RemoveKeys);
    frames_.push_back(KeyFrame{std::move(path), parent,
                               ByName{std::move(name), std::move(subkeys), false, isOpen},
                               std::move(reg)});
  }
  // The read key `index`, through the object the reading left open; a key
  // it left no object for is removed as if it had not been read, and the
  // objects of the keys below it are closed unused.
  void PushRead(Registry& registry, ReadTree& tree, std::size_t index, const RegistryObject* parent,
                std::unique_ptr<RegistryObject> opened = nullptr) {
    const Text& path = tree.keys[index].path;
    std::unique_ptr<RegistryObject>& held = tree.keys[index].held;
    if (!held) {
      for (std::size_t below = index + 1; below < index + tree.subtreeSizes[index]; ++below) {
        tree.keys[below].held.reset();
      }
      Push(registry, path, NameOf(path), parent, std::move(opened));
      return;
    }
    frames_.push_back(KeyFrame{
        path, parent, AsRead{index, index + 1, index + tree.subtreeSizes[index]}, std::move(held)});
  }
  void Pop() { frames_.pop_back(); }
  bool Empty() const { return frames_.empty(); }
  KeyFrame& Top() { return frames_.back(); }
  // The frame of the top frame's parent, or null at the top.
  KeyFrame* BelowTop() { return frames_.size() > 1 ? &frames_[frames_.size() - 2] : nullptr; }

 private:
  std::vector<KeyFrame> frames_;
};

// Every key a removal deletes goes through here: the subkey `leaf` of the
// frame's key when it has no subkeys of its own, relative to its open
// parent; else the frame's own key, a read one through its object and
// nothing below it, one by name with whatever is left below it (created
// meanwhile, or left by a failure), silently. A key by name that could not
// be opened is still tried, through its parent: a path from the root could
// be too long. A leaf that stays may come back open in `stays`.
RegistryResult DeleteKey(KeyFrame& frame, const Text* leaf = nullptr,
                         std::unique_ptr<RegistryObject>* stays = nullptr) {
  if (leaf) return frame.reg->RemoveEmptySubkey(*leaf, stays);
  const ByName* byName = std::get_if<ByName>(&frame.work);
  if (!byName) return frame.reg->RemoveCurrentKey();
  if (byName->isOpen) return frame.reg->RemoveKey(Text());
  if (frame.parent) return frame.reg->RemoveSubkey(*frame.parent, byName->name);
  return frame.reg->RemoveKey(frame.path);
}

// A subkey is deleted first, at once, relative to its parent, under a
// guard of its own as if it were removed by a call of its own; false when
// it has subkeys (or could not go) and is to be entered, then through
// `stays` where that came back with it open.
bool RemovedAsEmptySubkey(KeyFrame& frame, const Text& name, ResultLog& log,
                          std::unique_ptr<RegistryObject>& stays) {
  try {
    const RegistryResult removed = DeleteKey(frame, &name, &stays);
    if (!removed) return false;
    LogResult(log, ItemKind::Key, SubkeyPath(frame.path, name), removed);
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
  return true;
}

// The end of a frame: its key closed, its parent told when it stays, and
// its line.
void Finish(FrameStack& stack, ResultLog& log, RegistryResult removed) {
  KeyFrame& frame = stack.Top();
  frame.reg->CloseCurrentKey();
  if (KeyFrame* parent = stack.BelowTop(); parent && !removed) ++parent->keptBelow;
  LogResult(log, ItemKind::Key, frame.path, removed);
}

enum class Verdict { Unchanged, KeptBelow, Changed };

// Whether a read key still holds exactly what was read of it: nothing
// added, nothing changed. Its own subkeys' deletion moved its last-write
// time, so a key that had subkeys is told, without a look before they
// went, by what happened to them and by its counts and values: a subkey
// that went meanwhile, one added (it outnumbers those that stayed), a value
// that differs from the one saved.
Verdict Compare(RegistryObject& reg, const SnapshotKey& key, const KeyState& now,
                const AsRead& read, std::size_t keptBelow) {
  if (!key.stateKnown || read.subkeyWent) return Verdict::Changed;
  if (key.state.subkeys == 0) return now == key.state ? Verdict::Unchanged : Verdict::Changed;
  if (now.values != key.state.values || now.subkeys > keptBelow) return Verdict::Changed;
  if (now.subkeys > 0) return Verdict::KeptBelow;
  if (now.values == 0) return Verdict::Unchanged;
  // Bracketed by the state just asked, in one pass as the reading was.
  KeyContents contents;
  return reg.ReadContents({.values = ValuesRead::WithData, .onePass = true, .stateNow = now},
                          contents) &&
                 contents.values == key.savedValues
             ? Verdict::Unchanged
             : Verdict::Changed;
}

// The end of a read key: it goes only while it is still the key read (the
// registry asked through it just before, as a deletion through a key that
// went meanwhile may answer that it went) and holds exactly what was read.
void FinishRead(Registry& registry, ResultLog& log, FrameStack& stack, ReadTree& tree,
                const AsRead& read) {
  KeyFrame& frame = stack.Top();
  const SnapshotKey& key = tree.keys[read.index];
  RegistryObject& reg = *frame.reg;
  RegistryResult deleted = NotAsRead;
  bool stays = true;
  bool changed = false;
  KeyState now;
  if (const RegistryResult queried = reg.QueryState(now); !queried) {
    deleted = queried;
    if (queried.missing()) {
      // Another program deleted it, which changed its parent; one of its
      // name made since is not the key read.
      if (KeyFrame* parent = stack.BelowTop()) {
        if (AsRead* above = std::get_if<AsRead>(&parent->work)) above->subkeyWent = true;
      }
      auto asked = registry.CreateRegistryObject(KeyRights{});
      const Text name = NameOf(key.path);
      stays = static_cast<bool>(frame.parent ? asked->OpenExistingSubkey(*frame.parent, name)
                                             : asked->OpenExistingKey(key.path));
      changed = stays;
      if (stays) deleted = NotAsRead;
    }
  } else {
    switch (Compare(reg, key, now, read, frame.keptBelow)) {
      case Verdict::Unchanged:
        deleted = DeleteKey(frame);
        stays = !deleted;
        break;
      case Verdict::KeptBelow:
        break;
      case Verdict::Changed:
        changed = true;
        break;
    }
  }
  reg.CloseCurrentKey();
  if (stays) {
    if (KeyFrame* parent = stack.BelowTop()) ++parent->keptBelow;
  }
  if (changed) tree.changed.push_back(key.path);
  LogResult(log, ItemKind::Key, frame.path, deleted);
}

// One step of the work on a read key: at most one deletion, its last act.
// Returns false when the key is not finished yet.
bool AdvanceAsRead(Registry& registry, ResultLog& log, FrameStack& stack, ReadTree& tree) {
  KeyFrame& frame = stack.Top();
  AsRead& read = std::get<AsRead>(frame.work);
  while (read.next < read.end) {
    const std::size_t subkey = read.next;
    read.next += tree.subtreeSizes[subkey];
    // One without an object goes by name, at once when it has no subkeys.
    std::unique_ptr<RegistryObject> stays;
    if (!tree.keys[subkey].held && tree.subtreeSizes[subkey] == 1 &&
        RemovedAsEmptySubkey(frame, NameOf(tree.keys[subkey].path), log, stays)) {
      return false;
    }
    stack.PushRead(registry, tree, subkey, frame.reg.get(), std::move(stays));
    return false;
  }
  FinishRead(registry, log, stack, tree, read);
  return true;
}

// One step of the work on a key removed by name, as AdvanceAsRead.
bool AdvanceByName(Registry& registry, ResultLog& log, FrameStack& stack) {
  KeyFrame& frame = stack.Top();
  ByName& byName = std::get<ByName>(frame.work);
  if (!byName.entered) {
    byName.entered = true;
    if (!byName.isOpen) {
      byName.isOpen =
          static_cast<bool>(frame.parent ? frame.reg->OpenExistingSubkey(*frame.parent, byName.name)
                                         : frame.reg->OpenExistingKey(frame.path));
    }
    frame.reg->ListSubkeyNames(byName.subkeys);
  }
  // The list is the snapshot taken on entering; it does not change. It is
  // empty unless the key is open.
  while (byName.nextSubkey < byName.subkeys.size()) {
    const Text& name = byName.subkeys[byName.nextSubkey++];
    std::unique_ptr<RegistryObject> stays;
    if (RemovedAsEmptySubkey(frame, name, log, stays)) return false;
    // The arguments are copies made before the stack grows.
    stack.Push(registry, SubkeyPath(frame.path, name), name, frame.reg.get(), std::move(stays));
    return false;
  }
  Finish(stack, log, DeleteKey(frame));
  return true;
}

// One step of the work on the top frame, under its guard.
bool Advance(Registry& registry, ResultLog& log, FrameStack& stack, ReadTree* tree) {
  if (std::holds_alternative<AsRead>(stack.Top().work)) {
    return AdvanceAsRead(registry, log, stack, *tree);
  }
  return AdvanceByName(registry, log, stack);
}

// Works the stack down to its last frame, each step under the guard of the
// key it is for, until the log must stop.
void RemoveAll(Registry& registry, ResultLog& log, FrameStack& stack, ReadTree* tree) {
  // A failure while a guard reports an exception belongs to the guard below.
  std::exception_ptr escaping;
  while (!stack.Empty() && !log.MustStop()) {
    bool finished = true;
    try {
      if (escaping) std::rethrow_exception(std::exchange(escaping, nullptr));
      finished = Advance(registry, log, stack, tree);
    } catch (const std::exception& caught) {
      try {
        LogException(log, caught);
      } catch (...) {
        escaping = std::current_exception();
      }
    }
    if (finished) stack.Pop();
  }
  if (escaping) std::rethrow_exception(escaping);
}

}  // namespace

bool DeleteKeyTree(Registry& registry, ResultLog& log, const Text& path) {
  FrameStack stack;
  // Outside any guard of this removal: the caller's to report.
  stack.Push(registry, path, Text(), nullptr);
  RemoveAll(registry, log, stack, nullptr);
  return true;
}

bool DeleteKeyTree(Registry& registry, ResultLog& log, std::vector<SnapshotKey>& keys,
                   std::vector<Text>& changed) {
  if (keys.empty()) return true;
  ReadTree tree(keys, changed);
  FrameStack stack;
  stack.PushRead(registry, tree, 0, nullptr);
  RemoveAll(registry, log, stack, &tree);
  return true;
}

}  // namespace volmarin
