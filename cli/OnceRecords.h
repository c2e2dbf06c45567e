#pragma once

#include "cleanup/FileSystem.h"

namespace volmarin::cli {

// Who has been cleaned under a --once tag: one small file per user, named by
// the user's SID, in the tag's folder below "Volmarin Backups\Done". A run
// for other accounts keeps them below the machine's ProgramData, each level
// a guarded folder (no link, SYSTEM's or the Administrators'), so that no
// user can forge or remove one; the caller's own run below its Documents.
class OnceRecords {
 public:
  OnceRecords(FileSystem& files, const Text& tag, bool machine)
      : files_(files), tag_(tag), machine_(machine) {}

  struct Found {
    enum class State { NotRecorded, Recorded, Unknown } state = State::NotRecorded;
    Text date;    // Recorded: when, as the record says
    Text reason;  // Unknown: why the record cannot be told
  };

  // Whether the user is recorded. `create` makes the folders on the way, as
  // a clean-up needs them; without it a missing folder means nobody is.
  Found Find(const Text& sid, bool create);

  // Records the user as cleaned now with `options`, the file written whole
  // or not at all: false, with why, when it is not in place. `path` is
  // where it is.
  bool Record(const Text& sid, TextView options, Text& path, Text& reason);

 private:
  // The tag's folder; false with why, or true with `folder` empty when a
  // level is missing and `create` is not set.
  bool TagFolder(bool create, Text& folder, Text& reason);

  FileSystem& files_;
  Text tag_;
  bool machine_;
};

}  // namespace volmarin::cli
