#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/CleanupPass.h"

namespace volmarin::cli {

enum class CommandKind { Help, Version, Preview, Clean, Restore };

struct Command {
  CommandKind kind = CommandKind::Help;
  std::array<bool, CleanupOptionCount> options{};
  bool json = false;
  bool exitCode = false;  // preview: 1 when something would be deleted
  bool backup = true;     // clean
  Text backupFolder;      // clean; empty: the Documents folder's own
  Text file;              // restore: the backup
  bool check = false;     // restore: change nothing
};

struct ParsedCommandLine {
  std::optional<Command> command;
  std::string error;  // one line, when there is no command
};

// The arguments after the program's name, exactly as given.
ParsedCommandLine ParseCommandLine(const std::vector<Text>& arguments);

// The options' names on the command line, in the pass's order.
inline constexpr std::array<TextView, CleanupOptionCount> OptionNames = {
    u"toolbar", u"preferences", u"state", u"sites", u"sites-folder", u"user-data"};

// What --help prints.
Text HelpText();

}  // namespace volmarin::cli
