// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"
#include "linestore.h"

#include <QByteArray>

namespace rq54 {

// The massaging pass: empties meDest, then gives it the lines of meSource with every
// 'a' dropped and every 'n' turned into "X", every other byte as it is. Leaves sTmp holding the
// last source line read and sTmp2 that line massaged; with no source lines it leaves both alone,
// as the pass never reads a line then. A huge last line is not copied into them: they share the
// stores' buffers (see LineText).
//
// One destination line per source line, with one exception: a source line holding CR, then only
// 'a's, then LF massages to a text holding CR LF, which a line never holds, so the destination
// splits there, as Add does. The destination's bytes are the same either way.
//
// Text without an 'a' or an 'n' massages to itself: the destination then shares the source's
// buffer until either box is edited.
//
// Throws CopyError "Out of memory"; the destination is then empty, and so are the working texts
// if there were source lines (what they held is let go first, so that it is not kept alive while
// the new text is made).
void massageLines(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2);

// The "Do it" action: loads the source file into meSource, runs the pass into meDest,
// saves meDest to the destination file. Throws CopyError:
// - "Unable to open file ..." / "Stream read error": the boxes and the destination are unchanged;
// - "Unable to create file ..." / "Stream write error": the boxes show the loaded and massaged
//   text, the destination file is unchanged and no temporary file is left;
// - "Out of memory", from wherever it happened; the destination file is unchanged.
// The window gives its paths as FilePath::fromString(), the command line as bytes, where they may
// also name the standard streams.
// A source whose text equals the source box's is compared as it is read and leaves the box as it
// is. A destination box that still holds the pass's text from the source box as it is (neither
// was changed since) is then kept as it is, and where the source differs, let go before the new
// source takes memory and made again from the source box if the read fails, so that the old texts
// of both boxes and the new source are never held at once.
void loadMassageSave(LineStore &meSource, LineStore &meDest, const FilePath &sPathNNameSource,
                     const FilePath &sPathNNameDest, LineText &sTmp, LineText &sTmp2);

} // namespace rq54
