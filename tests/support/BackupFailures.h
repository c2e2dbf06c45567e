#pragma once

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "memreg/MemoryRegistry.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {

// The backups' folder in the memory file system's Documents.
inline const Text kBackupFolder = Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups";

// A place that refuses a backup: its name, what makes it refuse, and the
// line that says so, ending in what was left alone ("deleted", "written").
struct RefusingPlace {
  const char* name;
  void (*arrange)(MemoryFileSystem& files);
  Text line;
};

inline std::vector<RefusingPlace> RefusingPlaces(TextView leftAlone) {
  const Text nothing = u" Nothing was " + Text(leftAlone) + u".";
  return {
      {"FolderThatCannotBeMade",
       [](MemoryFileSystem& files) {
         files.folders.erase(kBackupFolder);
         files.readOnlyParents.insert(Text(MemoryFileSystem::kDocuments));
       },
       u"Backup failed: the folder \"" + kBackupFolder + u"\" cannot be made (access is denied)." +
           nothing},
      {"FullDisk",
       [](MemoryFileSystem& files) {
         files.beforeOperation = [](FileOperation op) { return op != FileOperation::Write; };
       },
       u"Backup failed: no file can be written in \"" + kBackupFolder + u"\" (the disk is full)." +
           nothing},
  };
}

// Where a backup can fail: a file operation, a registry operation failing
// or throwing, an allocation; each point the index-th of its kind, from 1.
enum class FailureKind { File, Registry, RegistryThrows, Allocation };
struct FailurePoint {
  FailureKind kind;
  long index;
};

// How many points of each kind a run that fails nothing passes.
struct FailureCounts {
  long files = 0;
  long registry = 0;
  long registryThrows = 0;
  long allocations = 0;
};

inline std::vector<FailurePoint> EveryFailurePoint(const FailureCounts& counts) {
  std::vector<FailurePoint> points;
  const auto add = [&](FailureKind kind, long count) {
    for (long i = 1; i <= count; ++i) points.push_back({kind, i});
  };
  add(FailureKind::File, counts.files);
  add(FailureKind::Registry, counts.registry);
  add(FailureKind::RegistryThrows, counts.registryThrows);
  add(FailureKind::Allocation, counts.allocations);
  return points;
}

inline std::string Describe(const FailurePoint& point) {
  return "point " + std::to_string(point.index) + " of kind " +
         std::to_string(static_cast<int>(point.kind));
}

// Registry operations a hook may throw from but not fail.
inline bool CanOnlyThrow(RegistryOperation operation) {
  return operation == RegistryOperation::CreateRegistryObject ||
         operation == RegistryOperation::CreateStringList;
}

// Sets the hooks that fail the run at `point`, counting in `seen`, which
// must outlive the run; an allocation is failed by the caller's
// AllocationFaults.
inline void FailAt(const FailurePoint& point, MemoryFileSystem& files, MemoryRegistry& store,
                   long& seen) {
  seen = 0;
  if (point.kind == FailureKind::File) {
    files.beforeOperation = [&seen, at = point.index](FileOperation) { return ++seen != at; };
  } else if (point.kind != FailureKind::Allocation) {
    store.SetOperationHook([&seen, &store, point](const OperationEvent& e) {
      if (e.listed || (point.kind == FailureKind::Registry && CanOnlyThrow(e.operation))) return;
      if (++seen != point.index) return;
      if (point.kind == FailureKind::RegistryThrows) throw std::bad_alloc();
      store.FailThisOperation();
    });
  }
}

// Runs `act` with the allocation at `point` failing, if that is its kind;
// false, with a failure, when out of memory escaped it.
template <typename Act>
bool RanFailingAt(const FailurePoint& point, const Act& act) {
  const AllocationFaults faults(point.kind == FailureKind::Allocation ? point.index : 0);
  try {
    act();
    return true;
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "out of memory escaped";
    return false;
  }
}

// A backup that failed says so in one line, which ends in what was left alone.
inline void ExpectOneBackupFailedLine(const RecordingLog& log, TextView leftAlone) {
  ASSERT_EQ(log.events.size(), 1u)
      << (log.lines.empty() ? std::string("no line") : EscapedText(log.lines[0]));
  EXPECT_EQ(log.events[0].result, ResultKind::BackupFailed) << EscapedText(log.lines[0]);
  EXPECT_TRUE(log.lines[0].ends_with(u". Nothing was " + Text(leftAlone) + u"."));
}

inline std::string SweepFigures(const char* what, std::size_t tried, long survived) {
  return std::string(what) + " failure points tried: " + std::to_string(tried) +
         ", survived: " + std::to_string(survived);
}

}  // namespace volmarin::testing
