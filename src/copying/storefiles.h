// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"

namespace rq54 {

class LineStore;

// A box's text to and from a file. They live here, over both the text and the file handling, so
// that the store knows no file and the file handling knows no store.

// Replaces the whole text with a file's text, decoded as the source format says; a file whose text
// equals the store's leaves it untouched. Throws CopyError (also "Out of memory"); on a failure the
// store is as it was.
void LoadFromFile(LineStore &store, const FilePath &path);

// Writes every line followed by CR LF, replacing the file only once the whole text is written and
// synced. Throws CopyError; on a failure the file is as it was.
void SaveToFile(const LineStore &store, const FilePath &path);

} // namespace rq54
