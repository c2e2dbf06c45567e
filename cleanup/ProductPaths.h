#pragma once

#include "cleanup/Text.h"

namespace volmarin {

// Where the product keeps its settings, below the registry's root (the
// current user's key): the key of its settings, written once, and the
// product's own key above it. The names on the way are the path's parts.
inline constexpr TextView SettingsPath = u"Software\\Kavrent Apps\\Ombrelith\\Settings";
// The product's key with its separator: every key of a tree begins with it.
inline constexpr TextView BasePath = SettingsPath.substr(0, SettingsPath.rfind(u'\\') + 1);
inline constexpr TextView ProductKeyPath = BasePath.substr(0, BasePath.size() - 1);

}  // namespace volmarin
