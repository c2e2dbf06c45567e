#include "cleanup/Restore.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "cleanup/ProductKey.h"
#include "cleanup/ValueTypes.h"

namespace volmarin {
namespace {

constexpr KeyRights kRestoreRights = KeyRights::Read | KeyRights::Write;
constexpr std::size_t kWholeListingBytes = 8 << 20;

// Where the walk stands with one key: open, not there (so that a restore
// makes it and everything below it), or out of reach with everything below.
enum class State { Open, Missing, OutOfReach };

struct WalkedKey {
  std::shared_ptr<RegistryObject> key;  // when open
  State state = State::OutOfReach;
  Text storedName;      // when it differs from the file's name
  Text because;         // why it fails, where the registry's rules tell before a write
  bool made = false;    // by the restore, now
  bool held = false;    // by the walk before, which read it
  bool noLink = false;  // an ordinary key the restore opened, asked then whether it is a link
  std::size_t pathLength = 0;
  std::size_t storedPathLength = 0;
};

WalkedKey Opened(std::shared_ptr<RegistryObject> key) {
  return {std::move(key), State::Open, {}, {}, false, false, false, 0, 0};
}
WalkedKey Unopened(State state) { return {nullptr, state, {}, {}, false, false, false, 0, 0}; }

// Why the registry refuses a name whatever is done with it, or nothing.
// Below a key that failed, nothing is tried and no reason is given.
Text TooLong(const WalkedKey& parent, TextView name, std::size_t limit) {
  if (parent.state == State::OutOfReach || name.size() <= limit) return {};
  return u"the name is longer than the " + TextFromUtf8(std::to_string(limit)) +
         u" units the registry takes";
}

WalkedKey ProductWalkedKey(ProductKey product) {
  switch (product.outcome) {
    case ProductKey::Outcome::Opened:
      return Opened(std::move(product.key));
    case ProductKey::Outcome::Missing:
      return Unopened(State::Missing);
    case ProductKey::Outcome::LinkOnTheWay:
    case ProductKey::Outcome::Unreachable:
      break;
  }
  return Unopened(State::OutOfReach);
}

// Walks the file's keys as they nest, as they come, with each key's parent
// still open, one name at a time below the product's key. `enter` opens (or
// makes) one name below an open key, given the file's key when the name is
// its own; below a key that is missing or failed, every key is the same.
// `visitKey` is told every key of the file with its path, its path as the
// registry stores its names (as far as `enter` told them) and where the walk
// stands, `visitValue` each value with where its key stands. A name too long
// for the registry fails before `enter` is asked, with everything below it.
template <typename Enter, typename VisitKey, typename VisitValue>
class Walker final : public BackupSink {
 public:
  Walker(WalkedKey product, std::size_t keyNameLimit, Enter enter, VisitKey visitKey,
         VisitValue visitValue)
      : path_(ProductKeyPath),
        storedPath_(ProductKeyPath),
        keyNameLimit_(keyNameLimit),
        enter_(enter),
        visitKey_(visitKey),
        visitValue_(visitValue) {
    product.pathLength = path_.size();
    product.storedPathLength = storedPath_.size();
    levels_.push_back(std::move(product));
  }

  // Called once a key's values are all given, while it is still open: as
  // the next key begins, and at the end.
  void OnKeyDone(std::function<void()> done) { done_ = std::move(done); }
  void Finish() {
    if (done_) done_();
  }

  void Key(const BackupKey& key) override {
    if (done_) done_();
    const std::size_t keep = std::min(key.keep + 1, levels_.size());
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(keep), levels_.end());
    path_.resize(levels_.back().pathLength);
    storedPath_.resize(levels_.back().storedPathLength);
    for (std::size_t i = 0; i < key.names.size(); ++i) {
      path_ += u'\\';
      path_ += key.names[i];
      const WalkedKey& parent = levels_.back();
      Text because = TooLong(parent, key.names[i], keyNameLimit_);
      WalkedKey next =
          !because.empty() ? Unopened(State::OutOfReach)
          : parent.state == State::Open
              ? enter_(*parent.key, key.names[i], i + 1 == key.names.size() ? &key : nullptr)
              : Unopened(parent.state);
      if (!because.empty()) next.because = std::move(because);
      storedPath_ += u'\\';
      storedPath_ += next.storedName.empty() ? key.names[i] : next.storedName;
      next.pathLength = path_.size();
      next.storedPathLength = storedPath_.size();
      levels_.push_back(std::move(next));
    }
    visitKey_(key, path_, storedPath_, levels_.back());
  }

  void Value(const NamedValue& value) override { visitValue_(value, levels_.back()); }

 private:
  Text path_;
  Text storedPath_;
  std::vector<WalkedKey> levels_;
  std::size_t keyNameLimit_;
  std::function<void()> done_;
  Enter enter_;
  VisitKey visitKey_;
  VisitValue visitValue_;
};

template <typename Enter, typename VisitKey, typename VisitValue>
bool Walk(const BackupFeed& feed, WalkedKey product, std::size_t keyNameLimit, Enter enter,
          VisitKey visitKey, VisitValue visitValue, Text& reason,
          std::function<void()> keyDone = {}) {
  Walker<Enter, VisitKey, VisitValue> walker(std::move(product), keyNameLimit, enter, visitKey,
                                             visitValue);
  walker.OnKeyDone(std::move(keyDone));
  const bool read = feed(walker, reason);
  walker.Finish();
  return read;
}

// A value as written, to compare what a key holds with afterwards without
// holding its data.
struct WrittenValue {
  Text name;
  std::uint32_t type = 0;
  std::size_t size = 0;
  std::uint64_t digest = 0;
  bool written = false;
};

std::uint64_t Digest(const std::vector<std::uint8_t>& data) {
  std::uint64_t digest = 0xcbf29ce484222325u;  // 64-bit FNV-1a
  for (const std::uint8_t byte : data) digest = (digest ^ byte) * 0x100000001b3u;
  return digest;
}

bool Matches(const WrittenValue& written, const NamedValue& now) {
  return now.type == written.type && now.data.size() == written.size &&
         Digest(now.data) == written.digest;
}

void Report(ResultLog& log, ItemKind item, const Text& name, bool restored, Text because = {}) {
  ResultEvent event(restored ? ResultKind::Restored : ResultKind::Failed, item, name);
  event.because = std::move(because);
  log.Report(event);
}

bool Refused(const ProductKey& product, Text& refusal) {
  if (product.outcome != ProductKey::Outcome::LinkOnTheWay) return false;
  refusal = product.Reason();
  return true;
}

}  // namespace

bool RestoreBackup(Registry& registry, const BackupFeed& feed, ResultLog& log, Text& refusal,
                   RestoreDifferences* differs, RestoreGround* ground) {
  try {
    if (log.MustStop()) return true;  // not even the product's key is made
    ProductKey product = ReachProductKey(registry, kRestoreRights, /*create=*/true);
    if (Refused(product, refusal)) return false;
    // The file's keys as they come, and the values of the last, to find
    // what the walk before found of each.
    std::size_t keyIndex = 0;
    // What it found of the last key, if it held it.
    const RestoreGround::FoundKey* heldKey = nullptr;
    std::size_t valueIndex = 0;
    // Once the log must stop, nothing more is written: every key is out of
    // reach, and the file is read to its end. It is asked just before each
    // write and only then, as a log may hold its lines until a change
    // follows them.
    bool stopped = false;
    const auto mayWrite = [&] {
      stopped = stopped || log.MustStop();
      return !stopped;
    };
    const auto enter = [&](const RegistryObject& parent, const Text& name,
                           const BackupKey* key) -> WalkedKey {
      if (stopped) return Unopened(State::OutOfReach);
      if (key && !key->isLink && ground && keyIndex < ground->keys.size() &&
          ground->keys[keyIndex].held) {
        // Checked when it was opened: no link, granted the restore's rights.
        WalkedKey level = Opened(std::move(ground->keys[keyIndex].held));
        level.held = true;
        return level;
      }
      if (!mayWrite()) return Unopened(State::OutOfReach);
      auto child = registry.CreateRegistryObject(kRestoreRights);
      bool made = false;
      const bool reached =
          key && key->isLink
              ? static_cast<bool>(child->CreateLinkSubkey(parent, name, key->linkTarget, made))
              // A key that is a link already is left as it is, and nothing
              // goes into it: that would write wherever it leads.
              : child->CreateSubkey(parent, name, made) && (made || !child->IsLink());
      if (!reached || !child->Granted(kRestoreRights)) return Unopened(State::OutOfReach);
      WalkedKey level = Opened(std::move(child));
      level.made = made;
      level.noLink = !key || !key->isLink;
      return level;
    };
    // Each key is read back through its own handle before it is closed: what
    // it is at once, its values once they are all written (so that a change
    // made meanwhile shows). A key made now holds only what was written.
    RegistryObject* reading = nullptr;
    bool readingMade = false;
    std::vector<WrittenValue> written;
    NamedValue now;
    const auto keyDone = [&] {
      if (!differs) return;
      std::unordered_map<Text, NamedValue> stored;
      // In one pass: every value it lists was there as listed, so a change
      // meanwhile can only make one look missing, never one look as saved.
      if (reading && !readingMade) {
        KeyContents contents;
        if (reading->ReadContents({.values = ValuesRead::WithData, .onePass = true}, contents)) {
          for (NamedValue& value : contents.values) stored.emplace(value.name, std::move(value));
        }
      }
      for (const WrittenValue& value : written) {
        bool asSaved = reading && value.written;
        if (asSaved && readingMade) {
          asSaved = reading->ReadValue(value.name, now) && Matches(value, now);
          std::vector<std::uint8_t>().swap(now.data);
        } else if (asSaved) {
          // By the name's code units: the registry finds a value whatever its case.
          const auto found = stored.find(value.name);
          asSaved = found != stored.end() && Matches(value, found->second);
        }
        if (!asSaved) differs->NotAsSaved(ItemKind::Value, value.name);
      }
      written.clear();
      reading = nullptr;
    };
    const auto visitKey = [&](const BackupKey& key, const Text& path, const Text&,
                              const WalkedKey& level) {
      heldKey = level.held ? &ground->keys[keyIndex] : nullptr;
      ++keyIndex;
      valueIndex = 0;
      Report(log, ItemKind::Key, path, level.state == State::Open, level.because);
      if (!differs) return;
      reading = level.state == State::Open ? level.key.get() : nullptr;
      readingMade = level.made;
      // One made now has the file's casing and kind; a held one was asked,
      // and one opened now was asked whether it is a link.
      Text storedName;
      bool asSaved =
          reading && (readingMade || (heldKey && !heldKey->casingDiffers) ||
                      (!level.held && (level.noLink || reading->IsLink() == key.isLink) &&
                       reading->StoredName(storedName) && storedName == key.names.back()));
      if (asSaved && key.isLink) {
        asSaved = reading->ReadValue(Text(LinkValueName), now) && now.type == LinkType &&
                  now.data == Utf16LeBytes(key.linkTarget);
        std::vector<std::uint8_t>().swap(now.data);
      }
      if (!asSaved) differs->NotAsSaved(ItemKind::Key, path);
    };
    const NameLimits limits = registry.Limits();
    const auto visitValue = [&](const NamedValue& value, const WalkedKey& level) {
      // A name the registry refuses is not tried.
      Text because = TooLong(level, value.name, limits.value);
      // One there already as the file gives it needs no write; the read-back
      // still looks at it.
      const std::size_t index = valueIndex++;
      const bool there =
          heldKey && index < heldKey->valueThere.size() && heldKey->valueThere[index];
      const bool restored = because.empty() && level.state == State::Open && !stopped &&
                            (there || (mayWrite() && level.key->WriteValue(value)));
      Report(log, ItemKind::Value, value.name, restored, std::move(because));
      if (differs) {
        written.push_back(
            {value.name, value.type, value.data.size(), Digest(value.data), restored});
      }
    };
    Text reason;
    if (!Walk(feed, ProductWalkedKey(std::move(product)), limits.key, enter, visitKey, visitValue,
              reason, keyDone)) {
      log.Report({ResultKind::Exception, ItemKind::None, reason});
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
  return true;
}

RestoreCheck CheckBackup(Registry& registry, const BackupFeed& feed, RestorePreview& preview,
                         RestoreGround* ground) {
  if (ground) *ground = {};
  RestoreCheck check;
  ProductKey product = ReachProductKey(registry, kRestoreRights, /*create=*/false);
  if (Refused(product, check.refusal)) {
    check.linkOnTheWay = product.link;
    return check;
  }
  // Opened as the restore would open it, and judged by the same rules.
  const auto enter = [&](const RegistryObject& parent, const Text& name,
                         const BackupKey* key) -> WalkedKey {
    auto child = registry.CreateRegistryObject(kRestoreRights);
    if (const RegistryResult opened = child->OpenExistingSubkey(parent, name); !opened) {
      return Unopened(opened.missing() ? State::Missing : State::OutOfReach);
    }
    const bool wantLink = key && key->isLink;
    if (child->IsLink() != wantLink || !child->Granted(kRestoreRights)) {
      return Unopened(State::OutOfReach);
    }
    Text storedName;
    if (!child->StoredName(storedName)) return Unopened(State::OutOfReach);
    WalkedKey level = Opened(std::move(child));
    if (storedName != name) level.storedName = std::move(storedName);
    return level;
  };
  const auto outcome = [](State state) {
    return state == State::Open      ? RestoreOutcome::Overwrite
           : state == State::Missing ? RestoreOutcome::Create
                                     : RestoreOutcome::WouldFail;
  };
  NamedValue existing;
  // Only a held key's values are looked up again.
  RestoreGround::FoundKey* heldKey = nullptr;
  const auto valueThere = [&](bool there) {
    if (heldKey) heldKey->valueThere.push_back(there);
  };
  const auto visitKey = [&](const BackupKey& key, const Text& path, const Text& storedPath,
                            const WalkedKey& level) {
    preview.Item(ItemKind::Key, path, outcome(level.state), level.because);
    heldKey = nullptr;
    if (ground && ground->keys.size() < RestoreGround::kHeldAtMost) {
      const bool hold = level.state == State::Open && !key.isLink;
      ground->keys.push_back({hold ? level.key : nullptr, !level.storedName.empty(), {}});
      if (hold) heldKey = &ground->keys.back();
    }
    if (level.state != State::Open) return;
    // A link the restore leads elsewhere, and a key it leaves in another
    // casing than the file's, are saved as they are.
    const bool linkMoves =
        key.isLink && !(level.key->ReadValue(Text(LinkValueName), existing) &&
                        existing.type == LinkType && existing.data == Utf16LeBytes(key.linkTarget));
    const Text targetNow =
        linkMoves && existing.type == LinkType
            ? TextFromUtf16LeBytes(existing.data.data(), existing.data.size() / 2 * 2)
            : Text();
    std::vector<std::uint8_t>().swap(existing.data);
    const bool changes = linkMoves || !level.storedName.empty();
    check.toSave += changes;
    preview.KeyNow(storedPath, changes, key.isLink, targetNow);
  };
  const NameLimits limits = registry.Limits();
  const auto visitValue = [&](const NamedValue& value, const WalkedKey& level) {
    if (const Text because = TooLong(level, value.name, limits.value); !because.empty()) {
      valueThere(false);
      return preview.Item(ItemKind::Value, value.name, RestoreOutcome::WouldFail, because);
    }
    RestoreOutcome valueOutcome = outcome(level.state);
    const bool exists = level.state == State::Open && level.key->ReadValue(value.name, existing);
    if (level.state == State::Open && !exists) valueOutcome = RestoreOutcome::Create;
    preview.Item(ItemKind::Value, value.name, valueOutcome, {});
    // One written over with itself changes nothing and needs no saving.
    const bool same = exists && existing.type == value.type && existing.data == value.data;
    if (exists && !same) {
      ++check.toSave;
      preview.Differs(existing);
    }
    valueThere(same);
    std::vector<std::uint8_t>().swap(existing.data);
  };
  // A file that cannot be read again ends the walk, and the restore is refused.
  Walk(feed, ProductWalkedKey(std::move(product)), limits.key, enter, visitKey, visitValue,
       check.refusal);
  return check;
}

bool ReadBackRestore(Registry& registry, const BackupFeed& feed, RestoreDifferences& differs,
                     std::size_t largestKeyBytes) {
  bool same = true;
  const auto differ = [&](ItemKind item, const Text& name) {
    same = false;
    differs.NotAsSaved(item, name);
  };
  // A key's values are listed with their data where that is small enough to
  // hold at once: one round trip each instead of two.
  const bool whole = largestKeyBytes <= kWholeListingBytes;
  const auto enter = [&](const RegistryObject& parent, const Text& name,
                         const BackupKey* key) -> WalkedKey {
    auto child = registry.CreateRegistryObject(KeyRights::Read);
    if (!child->OpenExistingSubkey(parent, name)) return Unopened(State::OutOfReach);
    // Nothing is looked for below a link: it was never written there. The
    // file's own keys are told from links once their values are listed.
    if (!key && child->IsLink()) return Unopened(State::OutOfReach);
    return Opened(std::move(child));
  };
  // The values of the key being read, by their names' code units.
  std::unordered_map<Text, NamedValue> stored;
  const auto visitKey = [&](const BackupKey& key, const Text& path, const Text&, WalkedKey& level) {
    stored.clear();
    RegistryObject* const opened = level.state == State::Open ? level.key.get() : nullptr;
    // Its values' listing tells whether it is a link.
    KeyContents listed;
    if (opened &&
        opened->ReadContents(
            {.values = whole ? ValuesRead::WithData : ValuesRead::NamesAndTypes, .link = true},
            listed)) {
      for (NamedValue& value : listed.values) stored.emplace(value.name, std::move(value));
    }
    const bool isLink = listed.isLink;
    std::vector<NamedValue>().swap(listed.values);
    Text storedName;
    bool asSaved = opened && isLink == key.isLink && opened->StoredName(storedName) &&
                   storedName == key.names.back();
    if (asSaved && key.isLink) {
      NamedValue target;
      asSaved = opened->ReadValue(Text(LinkValueName), target) && target.type == LinkType &&
                target.data == Utf16LeBytes(key.linkTarget);
    }
    if (!asSaved) differ(ItemKind::Key, path);
    if (opened && isLink != key.isLink) {
      level.state = State::OutOfReach;  // nothing below it is looked at
      level.key.reset();
    }
  };
  NamedValue now;
  const auto visitValue = [&](const NamedValue& value, const WalkedKey& level) {
    // By the name's code units: the registry finds a value whatever its case.
    const auto found = stored.find(value.name);
    bool asSaved =
        level.state == State::Open && found != stored.end() && found->second.type == value.type;
    if (asSaved && whole) {
      asSaved = found->second.data == value.data;
    } else if (asSaved) {
      asSaved =
          level.key->ReadValue(value.name, now) && now.type == value.type && now.data == value.data;
      std::vector<std::uint8_t>().swap(now.data);
    }
    if (!asSaved) differ(ItemKind::Value, value.name);
  };
  Text reason;
  if (!Walk(feed, ProductWalkedKey(ReachProductKey(registry, KeyRights::Read, /*create=*/false)),
            registry.Limits().key, enter, visitKey, visitValue, reason)) {
    return false;
  }
  return same;
}

BackupFeed FeedOf(BackupSource& source, const NameRule& names, TextView hive) {
  return [&source, &names, hive](BackupSink& sink, Text& reason) {
    BackupCounts counts;
    BackupRefusal changed;
    if (ReadBackup(source, names, hive, &sink, counts, changed)) return true;
    reason = u"the file changed while it was read: " + changed.Message();
    return false;
  };
}

BackupFeed FeedOf(const BackupContents& contents) {
  return [&contents](BackupSink& sink, Text&) {
    ReplayBackup(contents, sink);
    return true;
  };
}

bool RestoreBackup(Registry& registry, const BackupContents& contents, ResultLog& log,
                   Text& refusal) {
  return RestoreBackup(registry, FeedOf(contents), log, refusal, nullptr);
}

bool CheckBackup(Registry& registry, const BackupContents& contents, RestorePreview& preview,
                 Text& refusal) {
  refusal = CheckBackup(registry, FeedOf(contents), preview).refusal;
  return refusal.empty();
}

bool ReadBackRestore(Registry& registry, const BackupContents& contents,
                     RestoreDifferences& differs) {
  std::size_t largest = 0;
  for (const BackupKey& key : contents.keys) {
    std::size_t bytes = 0;
    for (const NamedValue& value : key.values) bytes += value.data.size();
    largest = std::max(largest, bytes);
  }
  return ReadBackRestore(registry, FeedOf(contents), differs, largest);
}

RestoreCheck CheckBackup(Registry& registry, const BackupFeed& feed) {
  class Unshown final : public RestorePreview {
   public:
    void Item(ItemKind, const Text&, RestoreOutcome, const Text&) override {}
  } unshown;
  return CheckBackup(registry, feed, unshown);
}

std::size_t ValuesToSave(Registry& registry, const BackupFeed& feed) {
  return CheckBackup(registry, feed).toSave;
}

}  // namespace volmarin
