// SPDX-License-Identifier: MIT
#include "storefiles.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "linestore.h"
#include "sourcefile.h"

namespace rq54 {

void LoadFromFile(LineStore &store, const FilePath &path)
{
    withOutOfMemoryReported([&] { store.setFileBytes(readSource(path)); });
}

void SaveToFile(const LineStore &store, const FilePath &path)
{
    // Piece by piece, the last one kept by the store until the commit, so that no piece is
    // copied where the text must be held until then.
    withOutOfMemoryReported([&] {
        DestinationWriter writer(path);
        QByteArrayView held;
        store.forEachPiece([&](QByteArrayView piece) {
            if (!held.isEmpty())
                writer.write(held);
            held = piece;
        });
        writer.commitWith(held);
    });
}

} // namespace rq54
