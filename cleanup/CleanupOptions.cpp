/*
 * Builds a tree option's registry path.
 */
#include "cleanup/CleanupOptions.h"

#include "cleanup/ProductWords.h"

namespace volmarin {

// Meant for tree options: otherwise Tree() is empty, leaving just BasePath.
Text CleanupOptionRow::TreePath() const { return Text(BasePath) + Text(Tree()); }

}  // namespace volmarin
